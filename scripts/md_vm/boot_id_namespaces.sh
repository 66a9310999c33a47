# The kernel's boot id, read as qvsd reads it to name its machine, from the machine's first
# namespaces and from new ones of every kind a server may run in (run by md_vm.py --exec). One
# line each: NAME ID, NAME one of first, net, mount, uts, ipc, pid, user, all; then "again ID",
# read once more from the first namespaces.
set -u
f=/proc/sys/kernel/random/boot_id
echo "first $(cat $f)"
echo "net $(unshare -n cat $f)"
echo "mount $(unshare -m cat $f)"
echo "uts $(unshare -u cat $f)"
echo "ipc $(unshare -i cat $f)"
echo "pid $(unshare -p -f --mount-proc cat $f)"
echo "user $(unshare -r cat $f)"
echo "all $(unshare -r -n -m -u -i -p -f --mount-proc cat $f)"
echo "again $(cat $f)"
