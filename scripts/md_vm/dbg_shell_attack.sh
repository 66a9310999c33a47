# The TCP debug shell of qvsd under a local account's attack, in the emulated machine (run by
# md_vm.py --exec with the programs qvsd and dbg_shell_peer and the module tcp_diag). Two rounds,
# each against a daemon of its own: "tables", with the kernel's loading of modules off, so that
# the daemon finds socket owners in /proc/net/tcp; then "diag", with it on, so that the daemon's
# first query loads the socket-diagnostics modules as on a host and is answered by them.
#
# In each round nobody (65534) makes TRIES connections that each send a command writing the
# uid it runs as to a file, then more bytes than the daemon takes, and close at once (again, in
# batches of TRIES, until one was closed before the daemon looked at it); then the
# controls: nobody and root each with a connection kept open until the shell answers, and the
# "-e" client run by root and by nobody. Output, one fact a line, each led by the round's name:
#   NAME diag yes|no           whether socket diagnostics answer after the round
#   NAME modules LIST          the diagnostics modules loaded after the round ("-" for none)
#   NAME tries N               connections of the attack
#   NAME handled N             of them, those the daemon took a decision on within the wait
#   NAME ran_as UID            one line for each command of the attack that ran, with its uid
#   NAME refused_closed N      refusals of a socket closed by its owner
#   NAME refused_uid N         refusals of a socket of uid 65534
#   NAME nobody_open REPLY     the reply to nobody's connection held open
#   NAME nobody_ran UID        for each command of nobody's controls that ran
#   NAME root_open REPLY       the reply to root's connection held open
#   NAME root_e RC OUTPUT      "-e" run by root: its status and output
#   NAME nobody_e RC           "-e" run by nobody: its status
#   NAME trap_e RC             "-e" run by root against a port nobody listens on without
#                              taking connections
#   NAME trap_got BYTES        what nobody's listener read from each connection once the
#                              client was done ("trap_got" alone for nothing)
set -u
PORT=6681
TRAP=6682
TRIES=12
ATTACK_BATCHES=20
D=/tmp/dbg
mkdir -p $D
chmod 1777 $D
cat > $D/qvsd.ini <<EOF
[qvsd]
qvp_server_port=0
qvps_server_port=0
[debug]
shell_server_port=$PORT
EOF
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

# Connections the daemon of the round has taken a decision on: refused, or given a session.
decided() {
  echo $(($(count 'debug shell refused:' $log) + $(count 'too many sessions' $log) +
    $(count 'netsh_srv_thread(): ==>' $log)))
}

round() {
  name=$1
  log=$D/$name.log
  qvsd -q -c $D/qvsd.ini -o $log -l verb -s http_server_port=0 < /dev/null \
    > $D/$name.console 2>&1 &
  pid=$!
  wait_for "grep -q 'name=\[netsh\] bind=tcp://127.0.0.1:$PORT' $log 2>/dev/null" 120 ||
    echo "$name: the daemon's debug shell did not start" >&2

  # Batches of TRIES until the daemon has met a connection its owner had already closed (the
  # attack's close beating the daemon's look is the case the round is for; a batch may not show
  # it on a busy machine), at most ATTACK_BATCHES of them.
  tries=0
  batch=0
  while [ $batch -lt $ATTACK_BATCHES ]; do
    batch=$((batch + 1))
    dbg_shell_peer attack $PORT 65534 $TRIES $D/$name.try >> $D/$name.attack
    tries=$((tries + TRIES))
    wait_for '[ $(decided) -ge $tries ]' 120
    [ "$(count 'has been closed by its owner' $log)" -gt 0 ] && break
  done
  echo "$name tries $tries"
  echo "$name handled $(decided)"
  for f in $D/$name.try.*; do
    [ -e "$f" ] && echo "$name ran_as $(cat "$f")"
  done
  echo "$name refused_closed $(count 'has been closed by its owner' $log)"
  echo "$name refused_uid $(count 'belongs to uid 65534' $log)"

  echo "$name nobody_open $(dbg_shell_peer hold $PORT 65534 "system2 \"id -u > $D/$name.nobody\"")"
  echo "$name root_open $(dbg_shell_peer hold $PORT 0 "echo root_served")"
  out=$(qvsd -q -s debug_server_port=$PORT -e "echo by_e" 2> $D/$name.root_e)
  echo "$name root_e $? $out"
  dbg_shell_peer as 65534 /bin/qvsd -q -s debug_server_port=$PORT \
    -e "system2 \"id -u > $D/$name.nobody_e\"" > $D/$name.nobody_e.out 2>&1
  echo "$name nobody_e $?"
  for f in $D/$name.nobody $D/$name.nobody_e; do
    [ -e "$f" ] && echo "$name nobody_ran $(cat "$f")"
  done

  rm -f $D/$name.trap_done
  dbg_shell_peer trap $TRAP 65534 $D/$name.trap_done > $D/$name.trap &
  trap_pid=$!
  wait_for "grep -q listening $D/$name.trap" 60
  qvsd -q -s debug_server_port=$TRAP -e "system2 \"id -u > $D/$name.trapped\"" \
    > /dev/null 2> $D/$name.trap_e
  echo "$name trap_e $?"
  touch $D/$name.trap_done
  wait $trap_pid
  sed -n "s/^got/$name trap_got/p" $D/$name.trap

  dbg_shell_peer diag | sed "s/^/$name /"
  echo "$name modules $(grep -o '^[a-z_]*diag' /proc/modules | tr '\n' ' ')-"
  kill -TERM $pid
  wait_for "! kill -0 $pid 2>/dev/null" 30 || kill -KILL $pid
  wait $pid 2>/dev/null
  cat $D/$name.root_e $D/$name.nobody_e.out $D/$name.trap_e >&2
  grep -E 'debug shell refused|too many sessions' $log | head -40 >&2
}

echo > /proc/sys/kernel/modprobe
round tables
echo /sbin/modprobe > /proc/sys/kernel/modprobe
round diag
