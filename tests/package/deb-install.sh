#!/usr/bin/env bash
# The Debian package as a user meets it, in a clean minimal Debian 12 root
# that the test makes (mmdebstrap, variant minbase) in a throwaway folder:
#  - "apt-get install ./PACKAGE.deb" resolves every dependency from the
#    archive, and installs the program as the package's default leaves it:
#    mode 0755, owned by root, no capability;
#  - the installed program starts under Xvfb (xvfb-run), Start Server is
#    pressed in its window (xdotool), and it serves a curl download
#    byte-exact from its default share ~/TFTP-Root on port 69, as root;
#  - after "dpkg-reconfigure" answers yes to the port 69 question, a member
#    of the package's group serves on port 69 the same way, and a user
#    outside the group may not run the program; answering no undoes it;
#  - "apt-get purge", with the privilege on again, leaves no file of the package, no stat override and no
#    debconf answer behind.
# The program runs in a network namespace of its own, so its port 69 is
# nobody else's.
#
#   deb-install.sh DEB CACHE_DIR WORK_DIR
#
# CACHE_DIR (in the build tree) keeps the bare root as a tarball and apt's
# downloaded archives between runs; WORK_DIR is made anew and removed after a
# pass (kept after a failure, for a look).
set -euo pipefail
deb=$1
cache=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "deb-install: SKIPPED: $*"; exit 77; }
fail() { echo "deb-install: FAILED: $*" >&2; exit 1; }
step() { echo "deb-install: $*"; }

root="$work/root"
package=$(dpkg-deb -f "$deb" Package 2>/dev/null || true)

# Inside a mount and PID namespace of its own (the second half, below): the
# mounts into the root and every process started there end with it.
if [ "${DEB_INSTALL_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root: it makes a Debian root and works in it with chroot"
  [ -f "$deb" ] || skip "$deb is not built: run scripts/package.sh"
  for tool in mmdebstrap unshare chroot ip; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh)"
  done
  unshare --net --mount --pid --fork true 2>/dev/null || skip "cannot make namespaces here"

  mkdir -p "$cache/archives/partial"
  base="$cache/debian-12-minbase.tar"
  if [ ! -s "$base" ]; then
    step "making a minimal Debian 12 root, kept as $base"
    mmdebstrap --quiet --variant=minbase --format=tar --aptopt='Acquire::Check-Valid-Until "false"' bookworm "$base.part"
    mv "$base.part" "$base"
  fi
  rm -rf --one-file-system "$work"
  mkdir -p "$root"
  tar -C "$root" -xf "$cache/debian-12-minbase.tar"
  DEB_INSTALL_INSIDE=1 unshare --mount --pid --fork --propagation private "$0" "$@"
  rm -rf --one-file-system "$work"
  step "passed"
  exit 0
fi

mount --bind /dev "$root/dev"
mount -t proc proc "$root/proc"
mount --bind "$cache/archives" "$root/var/cache/apt/archives"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
# The program's file mode, owner and capabilities.
program_state() { in_root sh -c 'echo "$(stat -c "%a %U:%G" /usr/bin/tftpserver) caps=[$(getcap /usr/bin/tftpserver)]"'; }

step "apt-get install ./${deb##*/} into the bare root"
in_root apt-get -q update >/dev/null
cp "$deb" "$root/tmp/"
in_root apt-get -q install -y "/tmp/${deb##*/}" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "apt-get install"; }
grep -E '^(Setting up|Unpacking)' "$work/install.log" | wc -l | xargs printf 'deb-install: %s steps; the new packages:\n'
sed -n '/NEW packages will be installed/,/^[0-9]* upgraded/p' "$work/install.log" | sed 1d | sed '$d' | fmt -w 100
in_root dpkg-query -L "$package" >"$work/files.txt"
state=$(program_state)
step "the program as installed: $state"
[ "$state" = "755 root:root caps=[]" ] || fail "port 69 is open to every user by default: $state"

# What drives the window, from outside the package: a display, a click, a client.
in_root apt-get -q install -y --no-install-recommends xvfb xauth xdotool curl >"$work/tools.log" 2>&1 ||
  { cat "$work/tools.log" >&2; fail "installing the test's tools"; }
cp "$here/drive-window.sh" "$root/tmp/drive-window.sh"

# Serves one download as USER from the default share on port 69.
serve_as() {  # USER
  local user=$1 home
  home=$(in_root sh -c "getent passwd $user | cut -d: -f6")
  in_root runuser -u "$user" -- sh -c 'mkdir -p ~/TFTP-Root && head -c 300000 /dev/urandom >~/TFTP-Root/boot.img'
  step "as $user: tftpserver under xvfb-run, Start Server, curl tftp://127.0.0.1/boot.img"
  unshare --net sh -c 'ip link set lo up && exec "$@"' sh \
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME="$home" \
    runuser -u "$user" -- xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" sh /tmp/drive-window.sh ||
    fail "as $user, the installed program did not serve the download"
}
serve_as root

step "dpkg-reconfigure: members of the group may serve on port 69"
in_root sh -c "echo '$package $package/port-69-group boolean true' | debconf-set-selections"
in_root dpkg-reconfigure -f noninteractive "$package"
group=$(in_root stat -c %G /usr/bin/tftpserver)
state=$(program_state)
step "the program now: $state"
[ "$state" = "754 root:$group caps=[/usr/bin/tftpserver cap_net_bind_service=ep]" ] || fail "after yes: $state"
in_root useradd --create-home --groups "$group" member
in_root useradd --create-home outsider
serve_as member
if in_root runuser -u outsider -- test -x /usr/bin/tftpserver; then fail "a user outside $group may run the program"; fi
step "a user outside $group may not run it"

step "dpkg-reconfigure: no"
in_root sh -c "echo '$package $package/port-69-group boolean false' | debconf-set-selections"
in_root dpkg-reconfigure -f noninteractive "$package"
state=$(program_state)
[ "$state" = "755 root:root caps=[]" ] || fail "after no: $state"
[ -z "$(in_root dpkg-statoverride --list /usr/bin/tftpserver)" ] || fail "a stat override stayed after no"

# Purged with the privilege on, the harder case: the stat override goes too.
in_root sh -c "echo '$package $package/port-69-group boolean true' | debconf-set-selections"
in_root dpkg-reconfigure -f noninteractive "$package"
step "apt-get purge $package (with port 69 on for the group)"
in_root apt-get -q purge -y "$package" >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "apt-get purge"; }
left=()
while read -r path; do
  # A folder stays where another package still owns it.
  if [ -d "$root$path" ] && [ ! -L "$root$path" ]; then
    in_root dpkg-query -S "$path" >/dev/null 2>&1 || left+=("$path/")
  elif [ -e "$root$path" ] || [ -L "$root$path" ]; then
    left+=("$path")
  fi
done <"$work/files.txt"
[ "${#left[@]}" -eq 0 ] || fail "purge left: ${left[*]}"
[ -z "$(in_root dpkg-statoverride --list /usr/bin/tftpserver)" ] || fail "purge left a stat override"
[ -z "$(in_root debconf-show "$package")" ] || fail "purge left debconf answers"
status=$(in_root dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)
case "$status" in ""|"un "*|"pn "*) ;; *) fail "after purge dpkg still knows the package: $status" ;; esac
step "purge left none of its $(wc -l <"$work/files.txt") paths"
