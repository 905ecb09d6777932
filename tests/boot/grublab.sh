# grublab.sh: GRUB's network boot in the lab of scripts/lib/bootlab.sh (sourced after it
# by boot_test.sh).
#
# The share holds what Debian's grub-mknetdir makes for one platform, as an
# operator would set it up: grub/x86_64-efi/core.efi (UEFI) or
# grub/i386-pc/core.0 (BIOS, loaded as a PXE program by the NIC's iPXE
# option ROM), every module beside it, and grub/grub.cfg. GRUB's prefix is
# "(tftp,SERVER)/grub", so it asks for absolute names, one read per module
# (/grub/x86_64-efi/normal.mod, ...), with blksize 1024 and tsize 0.
#
# grub.cfg sources chain.cfg, a chain of checks like stage2.ipxe's: each
# line compares a variable with the token the line before set and sets the
# next, so a lost, repeated, reordered or altered block breaks the chain.
# It then checks the SHA-256 of a random binary file with GRUB's sha256sum
# (loaded on demand, like every command). When that sum is right, GRUB for
# UEFI echoes BOOT-MARKER with the chain's last token; GRUB for BIOS boots a
# kernel with an initrd (linux16, initrd16): iPXE's ipxe.lkrn, with a script
# named after that token, which echoes the marker.

# grub_missing PLATFORM: why GRUB for PLATFORM (x86_64-efi or i386-pc)
# cannot be set up here; nothing when it can.
grub_missing() {
  command -v grub-mknetdir >/dev/null || { echo "grub-mknetdir is not installed (package grub-common)"; return; }
  local pkg=grub-efi-amd64-bin
  [ "$1" = i386-pc ] && pkg=grub-pc-bin
  [ -r "/usr/lib/grub/$1/moddep.lst" ] || { echo "/usr/lib/grub/$1 is missing (package $pkg)"; return; }
  [ "$1" != i386-pc ] || [ -r /usr/lib/ipxe/ipxe.lkrn ] || echo "/usr/lib/ipxe/ipxe.lkrn is missing (package ipxe)"
}

# grub_make_share PLATFORM LINES: GRUB's net directory for PLATFORM in the
# share, grub.cfg with a chain of LINES checks and the file it sums; DHCP
# names GRUB's core image to the firmware. Sets LAB_TOKEN.
GRUB_BLOB_BYTES=$((512 * 1024 + 123))
grub_make_share() {
  local platform=$1 lines=$2 out
  out=$(grub-mknetdir --net-directory="$LAB_SHARE" --subdir=grub -d "/usr/lib/grub/$platform" 2>&1) || {
    echo "grub-mknetdir failed: $out" >&2; return 1; }
  case "$platform" in
    x86_64-efi) LAB_BOOT_EFI=grub/x86_64-efi/core.efi ;;
    i386-pc) LAB_BOOT_IPXE=grub/i386-pc/core.0 ;;
  esac
  local g=$LAB_SHARE/grub
  {
    od -An -v -tx4 -N $((4 * lines)) /dev/urandom | tr -s ' ' '\n' | grep . |
      awk 'BEGIN { p = "start" }
           { printf "if [ \"$v\" = %s ]; then set v=%s; fi\n", p, $1; p = $1 }
           END { print p > token }' token="$LAB_DIR/token"
  } > "$g/chain.cfg"
  LAB_TOKEN=$(cat "$LAB_DIR/token")
  head -c "$GRUB_BLOB_BYTES" /dev/urandom > "$g/blob.bin"
  echo "$(sha256sum < "$g/blob.bin" | cut -d' ' -f1)  blob.bin" > "$g/blob.sha256"
  # BIOS: the kernel GRUB loads is iPXE's (ipxe.lkrn, a Linux bzImage);
  # iPXE runs its initrd, a script named after the chain's last token, which
  # prints the marker.
  cp /usr/lib/ipxe/ipxe.lkrn "$LAB_SHARE/"
  printf '#!ipxe\necho BOOT-MARKER %s end\nshell\n' "$LAB_TOKEN" > "$g/$LAB_TOKEN.ipxe"
  cat > "$g/grub.cfg" <<'EOF'
set timeout=0
echo BOOT-STAGE2 GRUB $grub_platform prefix $prefix
set v=start
source $prefix/chain.cfg
if sha256sum -c $prefix/blob.sha256 -p $prefix; then
  if [ $grub_platform = pc ]; then
    linux16 /ipxe.lkrn
    initrd16 $prefix/$v.ipxe
    boot
    echo BOOT-FAILED linux16 after $v
  else
    echo BOOT-MARKER $v end
  fi
else
  echo BOOT-CORRUPT blob.bin after $v
fi
EOF
  chmod -R a+rX "$LAB_SHARE"
}

# grub_check_log LOG PLATFORM: the server's account of GRUB's boot. Every
# read it granted was sent whole (the file's size, to the same client port),
# GRUB's modules were asked for by absolute name, and no request was refused
# as an access violation. Prints "FILES BYTES" (the reads granted and the
# bytes sent); false with the reason on standard error.
grub_check_log() {
  local log=$1 platform=$2 key name sent want files=0 bytes=0
  if grep -q 'ERROR 2' "$log"; then
    echo "the server refused a request with ERROR 2: $(grep -m1 'ERROR 2' "$log")" >&2; return 1
  fi
  grep -qF "Sent \"/grub/$platform/normal.mod\" to " "$log" || {
    echo "the server's log has no absolute read of /grub/$platform/normal.mod" >&2; return 1; }
  # "KEY NAME" for each granted read, "KEY NAME BYTES" for each sent file.
  declare -A sent_bytes=()
  while read -r key name sent; do sent_bytes["$key $name"]=$sent; done < <(
    sed -n 's/.*Sent "\([^"]*\)" to \([0-9.:]*\): \([0-9]*\) bytes in .*/\2 \1 \3/p' "$log")
  # A size probe (UEFI's, of the core image) ends after the size: no file sent.
  while read -r key name; do sent_bytes["$key $name"]=probe; done < <(
    sed -n 's/.*Size probe of "\([^"]*\)" by \([0-9.:]*\): .*/\2 \1/p' "$log")
  while read -r key name; do
    [ "${sent_bytes["$key $name"]:-}" != probe ] || continue
    want=$(stat -c %s "$LAB_SHARE/${name#/}") || return 1
    sent=${sent_bytes["$key $name"]:-}
    [ "$sent" = "$want" ] || { echo "$name to $key: ${sent:-nothing} sent of $want bytes" >&2; return 1; }
    files=$((files + 1)); bytes=$((bytes + sent))
  done < <(sed -n 's/.*Read request from \([0-9.:]*\) for "\([^"]*\)" .*; granted .*/\1 \2/p' "$log")
  echo "$files $bytes"
}
