# How Debian 12's kernel names the machine and the files a qvsd serves (run by md_vm.py --exec).
# The kernel's boot id, read as qvsd reads it to name its machine, from the machine's first
# namespaces and from new ones of every kind a server may run in, one line each: NAME ID, NAME one
# of first, net, mount, uts, ipc, pid, user, all; then "again ID", read once more from the first
# namespaces. Then "bound ID": read in a mount namespace whose boot id is a file bound over it
# (as the RAID tests' servers of another kernel run), and "after ID" from the first namespaces
# again. Then "marks STATUS": the status of the test program's run of the marks that tell a new
# file or disk from an old one under the same numbers, "skipped" when it did not run (its output
# goes to the console).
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
echo "0f0f0f0f-0f0f-0f0f-0f0f-0f0f0f0f0f0f" > /tmp/other_boot_id
echo "bound $(unshare -m sh -c "mount -o bind /tmp/other_boot_id $f && cat $f")"
echo "after $(cat $f)"
modprobe loop >&2
modprobe ext4 >&2
out=$(libpal_os_test --gtest_filter=OsStat.AMarkTellsANewFileOrDiskUnderOldNumbers 2>&1)
rc=$?
echo "$out" >&2
case "$out" in *"[  SKIPPED ]"*) rc=skipped ;; esac
echo "marks $rc"
