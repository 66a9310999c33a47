#!/bin/bash
# Starts the release build of qvsd in the foreground on loopback with a local configuration under
# build/run/. The first run makes it: a qvsd.ini (mode 0600) with loopback addresses and the default
# ports (a free port where a default one is taken), a login user with a new random password, and a
# TLS key and certificate, so that both "qvp" and "qvps" serve. Further arguments go to qvsd.
# Ctrl-C stops the daemon.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/release/src/opt/qvsd/qvsd"
dir="$root/build/run"
ini="$dir/qvsd.ini"

[ -x "$bin" ] || { echo "run: $bin is missing; build it with 'make build-daemon'" >&2; exit 1; }

# The port when nothing listens on it on the loopback address, else one the system picks.
pick_port() {
  python3 - "$1" <<'PY'
import socket, sys
for want in (int(sys.argv[1]), 0):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", want))
        print(s.getsockname()[1])
        break
    except OSError:
        pass
    finally:
        s.close()
PY
}

if [ ! -f "$ini" ]; then
  mkdir -p "$dir"
  chmod 0700 "$dir"
  qvp=$(pick_port 6688)
  qvps=$(pick_port 6686)
  if [ "$qvps" = "$qvp" ]; then qvps=$(pick_port 0); fi
  tmp="$dir/qvsd-new.ini"  # the ini back-end goes by the name's ending
  rm -f "$tmp"
  (
    umask 077
    cat >"$tmp" <<INI
[qvsd]
qvp_server_addr=127.0.0.1
qvp_server_port=$qvp
qvps_server_addr=127.0.0.1
qvps_server_port=$qvps
qvps_crt_file=$dir/qvsd.crt
qvps_key_file=$dir/qvsd.key
INI
  )
  # The login and the key are the daemon's own one-shot actions; a failure leaves no ini behind,
  # so the next run starts over.
  if ! "$bin" -q -l err -c "$tmp" -s create_user_pwd=1 ||
     ! "$bin" -q -l err -c "$tmp" -s new_key_x509_file=1; then
    rm -f "$tmp"
    echo "run: could not make the configuration under $dir" >&2
    exit 1
  fi
  chmod 0600 "$tmp"
  mv "$tmp" "$ini"
fi

# The ports, the user and the file as the daemon takes them: its own dump ("-p") with the same
# arguments, so that a "-s" or "-c" given through ARGS shows as it applies. Arguments that end the
# start on their own ("-v", "-h") print no dump, and then no banner either.
dump=$("$bin" -q -l err -c "$ini" "$@" -p 2>/dev/null || true)
conf_value() { printf '%s\n' "$dump" | sed -n "s/^$1=//p" | head -n 1; }
if [ -n "$dump" ]; then
  qvp=$(conf_value qvp_server_port)
  qvps=$(conf_value qvps_server_port)
  user=$(conf_value qvsd_login_user)
  conf=$(conf_value qvsd_conf_file)
  port_text() { if [ "$1" = 0 ]; then echo off; else echo "port $1"; fi; }
  if [ "$qvp" != 0 ]; then
    try="python3 tests/tools/qvp_peer.py 127.0.0.1 $qvp"
  else
    try="python3 tests/tools/qvp_peer.py 127.0.0.1 $qvps --tls"
  fi
  cat <<TXT
qvsd on 127.0.0.1: qvp $(port_text "$qvp"), qvps (TLS) $(port_text "$qvps")
login user "$user"; its password is the "passwd" line of $conf (mode 0600)
try: $try login $user "\$(sed -n 's/^passwd=//p' $conf)"
Ctrl-C stops it.
TXT
fi
exec "$bin" -q -c "$ini" "$@"
