# Package steps the benchmark scripts share; sourced, not run.
#
# bench_install LOG PACKAGE...: installs the packages that are missing, LOG
# (a function) saying which. tftpd-hpa's postinst starts its service on
# port 69 where services may start: a service the install started is
# stopped again (that one only, by its pid file), so the benchmark's own
# servers and dnsmasq find the port free.
bench_install() {
  local say=$1; shift
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ "${#missing[@]}" -gt 0 ] || return 0
  "$say" "installing ${missing[*]}"
  local had_tftpd=0
  if [ -e /var/run/tftpd-hpa.pid ]; then had_tftpd=1; fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if [ "$had_tftpd" -eq 0 ] && [ -e /var/run/tftpd-hpa.pid ]; then
    local spid; spid=$(cat /var/run/tftpd-hpa.pid)
    "$say" "stopping the tftpd-hpa service the install started (pid $spid)"
    if [ -d /run/systemd/system ]; then
      systemctl stop tftpd-hpa.service || true
      systemctl disable tftpd-hpa.service || true
    else
      kill "$spid" 2>/dev/null || true
    fi
  fi
}

# bench_unpack_atftpd DIR: atftpd under DIR/peers (DIR/peers/usr/sbin/atftpd).
# It conflicts with tftpd-hpa in Debian, so it is fetched with apt-get
# download and unpacked, not installed.
bench_unpack_atftpd() {
  local dir=$1
  [ -x "$dir/peers/usr/sbin/atftpd" ] && return 0
  mkdir -p "$dir/debs"
  (cd "$dir/debs" && apt-get download -qq atftpd 2>/dev/null)
  dpkg-deb -x "$dir"/debs/atftpd_*.deb "$dir/peers"
}
