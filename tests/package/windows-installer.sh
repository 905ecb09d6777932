#!/usr/bin/env bash
# The Windows installer as a user meets it, under wine in a fresh prefix on a
# virtual display of its own:
#  - "setup.exe /S" installs the program under Program Files, a Start menu
#    folder with its shortcut and the uninstaller's, and the entry in
#    Windows' list of programs; the installed program is the one of the
#    portable zip, byte for byte;
#  - the program started through its Start menu shortcut opens its window
#    and, driven by WindowDriver.exe (Start Server on a free port, share on
#    a folder of drive Z:), serves a curl download byte-exact;
#  - "Uninstall.exe /S" removes the program, its folder, the shortcuts and
#    the list entry.
#
#   windows-installer.sh SETUP_EXE ZIP WINDOW_DRIVER_EXE WORK_DIR
set -euo pipefail
setup=$1
zip=$2
driver_exe=$3
work=$4
here=$(cd "$(dirname "$0")" && pwd)
win32_tests="$here/../win32"
skip() { echo "windows-installer: SKIPPED: $*"; exit 77; }
fail() { echo "windows-installer: FAILED: $*" >&2; exit 1; }
step() { echo "windows-installer: $*"; }

product="VedezuvOVO Duzezu"
export TFTP_WINEPREFIX="$work/wineprefix" WINEPREFIX="$work/wineprefix"

if [ "${WINDOWS_INSTALLER_ON_DISPLAY:-}" != 1 ]; then
  [ -f "$setup" ] || skip "$setup is not built: run scripts/package.sh"
  [ -f "$zip" ] || skip "$zip is not built: run scripts/package.sh"
  for tool in wine Xvfb unzip curl; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-windows-deps.sh)"
  done
  rm -rf "$work"
  mkdir -p "$work"
  WINDOWS_INSTALLER_ON_DISPLAY=1 exec "$win32_tests/with-display.sh" "$0" "$@"
fi

wine_run() { "$win32_tests/wine-run.sh" "$@"; }
drv() { wine_run "$driver_exe" "$@" | tr -d '\r'; }
drive_c="$WINEPREFIX/drive_c"
install_dir="$drive_c/Program Files/$product"
menu_dir="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/$product"
uninstall_key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$product"

step "${setup##*/} /S"
wine_run "$setup" /S || fail "the installer failed"
wineserver -w
for file in "$install_dir/tftpserver.exe" "$install_dir/Uninstall.exe" "$install_dir/README.txt" \
            "$menu_dir/$product.lnk" "$menu_dir/Uninstall $product.lnk"; do
  [ -f "$file" ] || fail "not installed: ${file#"$drive_c/"}"
done
wine_run reg query "$uninstall_key" /v DisplayVersion | tr -d '\r' | grep -q DisplayVersion ||
  fail "no entry in the list of programs"
unzip -q -d "$work/zip" "$zip"
cmp "$install_dir/tftpserver.exe" "$work/zip/$(basename "$zip" .zip)/tftpserver.exe" ||
  fail "the installed program differs from the zip's"
step "installed: $(cd "$drive_c" && find "Program Files/$product" "ProgramData/Microsoft/Windows/Start Menu/Programs/$product" -type f | tr '\n' ' ')"

step "the program through its Start menu shortcut"
wine_run start /wait "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\$product\\$product.lnk" \
  >"$work/tftpserver.log" 2>&1 &
app_pid=$!
drv wait-window >/dev/null || fail "no window appeared"
share="$work/share"
mkdir -p "$share" "$work/client"
head -c 300000 /dev/urandom >"$share/boot.img"
port=$(drv free-port)
drv set-port "$port"
drv set-path "Z:${share//\//\\}"
drv click-start
drv wait-status "TFTP Server Active" >/dev/null || fail "the server did not start"
curl --silent --show-error --max-time 60 -o "$work/client/boot.img" "tftp://127.0.0.1:$port/boot.img" ||
  fail "curl failed"
cmp "$share/boot.img" "$work/client/boot.img" || fail "the download differs"
step "served $(wc -c <"$share/boot.img") bytes byte-exact on port $port"
drv close
wait "$app_pid" || fail "the program did not end cleanly"

step "Uninstall.exe /S"
wine_run "C:\\Program Files\\$product\\Uninstall.exe" /S || fail "the uninstaller failed"
# The uninstaller runs from a copy in TEMP, which it starts and leaves; the
# wine server ends once every process of the prefix has.
wineserver -w
[ ! -e "$install_dir" ] || fail "left: $(cd "$drive_c" && find "Program Files/$product" | tr '\n' ' ')"
[ ! -e "$menu_dir" ] || fail "left: the Start menu folder $(ls "$menu_dir" | tr '\n' ' ')"
if wine_run reg query "$uninstall_key" >/dev/null 2>&1; then fail "the list of programs still has it"; fi
step "passed"
