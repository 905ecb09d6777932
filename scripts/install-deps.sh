#!/usr/bin/env bash
# Installs every Debian package that the tests and the benchmarks need, after
# those of the build (install-build-deps.sh). Idempotent; runs as root, or
# through sudo otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-build-deps.sh

packages=(
  # tests
  googletest libgtest-dev
  curl tftp-hpa atftp busybox erlang-tftp
  clang libclang-rt-14-dev
  xvfb xauth
  # package tests: a clean Debian root for the .deb, and the validators
  mmdebstrap lintian appstream desktop-file-utils
  # boot tests: QEMU with SeaBIOS and iPXE's option ROMs, OVMF, iPXE's EFI
  # binaries, dnsmasq for DHCP, ip for the namespace
  qemu-system-x86 ipxe-qemu ovmf ipxe dnsmasq-base iproute2
  # U-Boot for QEMU x86_64 (tftpboot with windowsize), nftables to count
  # its datagrams
  u-boot-qemu nftables
  # GRUB's network images for UEFI and BIOS (grub-mknetdir, from grub-common)
  grub-efi-amd64-bin grub-pc-bin
)

scripts/apt-install.sh "${packages[@]}"

# The npm registry's TFTP client, a test peer with windowsize.
scripts/install-node-tftp.sh
