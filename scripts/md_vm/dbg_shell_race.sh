# The TCP debug shell's owner check against a local account that closes its connections at
# random moments, in the emulated machine, run by hand (it takes about half an hour there):
#
#   python3 scripts/md_vm.py --work DIR --timeout 5400 --exec scripts/md_vm/dbg_shell_race.sh \
#     --program build/release/src/opt/qvsd/qvsd --static scripts/md_vm/dbg_shell_peer.c \
#     --module tcp_diag
#
# Two rounds as in dbg_shell_attack.sh: "tables", with the kernel's loading of modules off, so
# that the daemon reads socket owners from /proc/net/tcp, which this kernel prints field by
# field (a socket closed between its inode and its uid is listed with uid 0); then "diag", where
# socket diagnostics answer. In each, three processes of nobody (65534) make RACE_TRIES
# connections each that send a command writing the uid it runs as and close within RACE_US
# microseconds. Output, one fact a line, each led by the round's name:
#   NAME diag yes|no         whether socket diagnostics answer after the round
#   NAME race TRIES CONNECTED  for each of the three processes
#   NAME seconds N           how long the round's connections took
#   NAME refused N           refusals in the daemon's log (which keeps only its newest part once
#                            it reaches its size: fewer than the connections of a long round)
#   NAME ran_as UID          one line for each command of the round that ran, with its uid
set -u
PORT=6681
RACE_TRIES=34000
RACE_US=3000
D=/tmp/dbg
mkdir -p $D
chmod 1777 $D
cat > $D/qvsd.ini <<INI
[qvsd]
qvp_server_port=0
qvps_server_port=0
[debug]
shell_server_port=$PORT
INI
export ASAN_OPTIONS=detect_leaks=0

wait_for() {
  i=0
  while ! eval "$1"; do
    i=$((i + 1))
    [ $i -gt $(($2 * 10)) ] && return 1
    sleep 0.1
  done
}

round() {
  name=$1
  log=$D/$name.log
  qvsd -q -c $D/qvsd.ini -o $log -l warn -s http_server_port=0 < /dev/null \
    > $D/$name.console 2>&1 &
  pid=$!
  sleep 1
  # The shell is up once root's connection held open is served.
  wait_for "[ \"\$(dbg_shell_peer hold $PORT 0 'echo up' 2> /dev/null)\" = 'up\\r\\n' ]" 120 ||
    echo "$name: the daemon's debug shell did not start" >&2
  : > $D/$name.ran
  chmod 666 $D/$name.ran
  start=$(date +%s)
  racers=""
  for k in 1 2 3; do
    dbg_shell_peer race $PORT 65534 $RACE_TRIES $D/$name.ran $RACE_US > $D/$name.race.$k &
    racers="$racers $!"
  done
  wait $racers
  echo "$name seconds $(($(date +%s) - start))"
  sed "s/^/$name /" $D/$name.race.*
  sleep 5
  echo "$name refused $(grep -c 'debug shell refused:' $log)"
  while read -r uid; do echo "$name ran_as $uid"; done < $D/$name.ran
  dbg_shell_peer diag | sed "s/^/$name /"
  kill -TERM $pid
  wait_for "! kill -0 $pid 2>/dev/null" 30 || kill -KILL $pid
  grep -v 'debug shell refused' $log | head -20 >&2
}

# The connections end in TIME_WAIT on the racers' side once the daemon has closed its end, after
# its decision; kept for a minute, they would fill the tables the daemon reads on every try.
echo 256 > /proc/sys/net/ipv4/tcp_max_tw_buckets
echo > /proc/sys/kernel/modprobe
round tables
echo /sbin/modprobe > /proc/sys/kernel/modprobe
round diag
