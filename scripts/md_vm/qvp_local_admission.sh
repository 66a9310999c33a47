# The service's admission before login of connections from the machine itself, in the emulated
# machine (run by md_vm.py --exec with the programs qvsd and qvp_local_peer and the module
# tcp_diag). Two rounds, each against a daemon of its own with max_prelogin_per_ip=3: "tables",
# with the kernel's loading of modules off, so that the daemon finds socket owners in
# /proc/net/tcp; then "diag", with it on, so that the daemon's first query loads the
# socket-diagnostics modules as on a host and is answered by them.
#
# In each round nobody (65534) makes four connections over loopback, each sending a challenge
# request and kept open, then root the same; the fourth of each is past its account's places.
# Then, with both accounts at their places and the daemon stopped (SIGSTOP), nobody makes TRIES
# connections that send a challenge request and close behind bytes the daemon has not taken, so
# that every one of them is closed by its owner before the daemon accepts it; the daemon goes on
# (SIGCONT), and once it has ended each of them the kept connections say whether they still are.
# Output, one fact a line, each led by the round's name:
#   NAME nobody conn I answered|closed   nobody's kept connections, in order
#   NAME root conn I answered|closed     root's
#   NAME attack try PORT full|sent       the closed connections ("full": the close waited
#                                        behind unsent bytes)
#   NAME attack_ended yes|no             whether the daemon ended every one of them in the wait
#   NAME nobody conn I open yes|no       after the attack, whether the daemon kept each answered
#   NAME root conn I open yes|no         connection
#   NAME refused_nobody N                refusal lines naming "local account 65534 at
#                                        max_prelogin_per_ip=3"
#   NAME refused_root N                  refusal lines naming "local account 0 at ..."
#   NAME accept_lines N                  the daemon's lines about connections refused at the
#                                        accept or taking places, all told
#   NAME served N                        connections the daemon gave a thread to serve them,
#                                        all told (one line each at debug level: the lines of
#                                        a connection before its login are limited, ten a second
#                                        below warn level)
#   NAME diag yes|no                     whether socket diagnostics answer after the round
#   NAME modules LIST                    the diagnostics modules loaded after the round ("-" for
#                                        none)
set -u
PORT=6688
PLACES=3
TRIES=5
D=/tmp/adm
mkdir -p $D
chmod 1777 $D
cat > $D/qvsd.ini <<EOF2
[qvsd]
qvp_server_port=$PORT
qvps_server_port=0
max_prelogin_per_ip=$PLACES
EOF2
export ASAN_OPTIONS=detect_leaks=0

# Waits up to $2 seconds for the command $1 to hold.
wait_for() {
  i=0
  while ! eval "$1"; do
    i=$((i + 1))
    [ $i -gt $(($2 * 10)) ] && return 1
    sleep 0.1
  done
}

count() { grep -c "$1" "$2" 2>/dev/null; }

# Whether a socket of this machine has the local port $1 (decimal) on 127.0.0.1.
has_port() { grep -q "^ *[0-9]*: 0100007F:$(printf '%04X' "$1") " /proc/net/tcp; }

# Whether every connection of the attack is gone: the daemon ended each (its reply or its close
# ends a socket its owner has closed).
attack_ended() {
  for p in $(sed -n 's/^try \([0-9]*\) .*/\1/p' $D/$name.attack); do
    has_port "$p" && return 1
  done
  return 0
}

# Kept connections of the account $2 (nobody or root, uid $3): $PLACES + 1, reported as $1.
hold() {
  qvp_local_peer hold $PORT $3 $((PLACES + 1)) $D/$name.done > $D/$name.$2 2>&1 &
  holders="$holders $!"
  wait_for "[ \$(count '^conn [0-9]* [ac]' $D/$name.$2) -ge $((PLACES + 1)) ]" 120 ||
    echo "$name: $2's connections were not all answered or closed" >&2
}

round() {
  name=$1
  log=$D/$name.log
  rm -f $D/$name.done
  holders=
  qvsd -q -c $D/qvsd.ini -o $log -l dbg -s http_server_port=0 < /dev/null \
    > $D/$name.console 2>&1 &
  pid=$!
  wait_for "grep -q 'name=\[qvp\] bind=' $log 2>/dev/null" 120 ||
    echo "$name: the daemon's service did not start" >&2

  hold $name nobody 65534
  hold $name root 0
  # The daemon stopped, the attack's connections wait in its listener's queue until each has
  # been closed by its owner. It goes on past a second after its last accept, so that the
  # tables' reads before (at most ten a second) leave room for the attack's.
  kill -STOP $pid
  qvp_local_peer attack $PORT 65534 $TRIES > $D/$name.attack 2>&1
  sleep 1.1
  kill -CONT $pid
  if wait_for attack_ended 120; then
    echo "$name attack_ended yes"
  else
    echo "$name attack_ended no"
  fi
  touch $D/$name.done
  wait $holders
  sed "s/^/$name attack /" $D/$name.attack
  sed "s/^/$name nobody /" $D/$name.nobody
  sed "s/^/$name root /" $D/$name.root
  echo "$name refused_nobody $(count "\[local account 65534 at max_prelogin_per_ip=$PLACES\]" $log)"
  echo "$name refused_root $(count "\[local account 0 at max_prelogin_per_ip=$PLACES\]" $log)"
  echo "$name accept_lines $(count 'cli_ip=\[' $log)"
  echo "$name served $(count 'sd_srv_thread(): ctx=.* ip=\[.*\]==>' $log)"

  qvp_local_peer diag | sed "s/^/$name /"
  echo "$name modules $(grep -o '^[a-z_]*diag' /proc/modules | tr '\n' ' ')-"
  kill -TERM $pid
  wait_for "! kill -0 $pid 2>/dev/null" 30 || kill -KILL $pid
  wait $pid 2>/dev/null
  grep -E 'cli_ip=|sdsrv' $log | head -40 >&2
}

echo > /proc/sys/kernel/modprobe
round tables
echo /sbin/modprobe > /proc/sys/kernel/modprobe
round diag
