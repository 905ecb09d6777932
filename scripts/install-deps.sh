#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks
# need. Idempotent; runs as root, or through sudo otherwise.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools libgl-dev
  libqt6opengl6-dev  # Qt6UiTools needs Qt6OpenGLWidgets; only a Recommends of qt6-base-dev
  libasio-dev
  # the window: Qt's display plugins, and faces for its fonts (Liberation Sans
  # stands in for MS Sans Serif, with the same widths as Arial)
  qt6-qpa-plugins fonts-liberation2 fonts-dejavu-core
  # tests
  googletest libgtest-dev
  curl tftp-hpa atftp busybox erlang-tftp
  clang libclang-rt-14-dev
  xvfb xauth
  # boot tests: QEMU with SeaBIOS and iPXE's option ROMs, OVMF, iPXE's EFI
  # binaries, dnsmasq for DHCP, ip for the namespace
  qemu-system-x86 ipxe-qemu ovmf ipxe dnsmasq-base iproute2
  # U-Boot for QEMU x86_64 (tftpboot with windowsize), nftables to count
  # its datagrams
  u-boot-qemu nftables
  # GRUB's network images for UEFI and BIOS (grub-mknetdir, from grub-common)
  grub-efi-amd64-bin grub-pc-bin
)

if [ "$(id -u)" -eq 0 ]; then as_root=(); else as_root=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  "${as_root[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The npm registry's TFTP client, a test peer with windowsize.
"$(dirname "$0")/install-node-tftp.sh"
