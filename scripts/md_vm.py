#!/usr/bin/env python3
"""Assembles md sets with Linux's own md driver and reports what it made of them.

The md driver runs in an emulated machine: Debian's kernel package (linux-image-amd64) booted by
qemu-system-x86_64 (software emulation) with a small initramfs of busybox, mdadm and the md
modules. The member images are attached as disks of a virtio SCSI controller with snapshot=on,
so whatever the guest writes (md updates superblocks on assembly) never reaches the files on the
host. One boot handles every set of the job, one after the other; each member line of the job is
its own disk, so two sets may name the same image and each sees it as it is on the host.

For each set, in the job's order, the guest runs `mdadm --assemble /dev/mdN --run MEMBERS`, then
reads from /sys/block/mdN/md the level, the degraded count (levels with redundancy only) and each
member's slot and state, reads the asked byte ranges of /dev/mdN with O_DIRECT and takes their
SHA-256, runs md's `check` (after any resync or recovery md started by itself has ended) and
reads mismatch_cnt, lists /proc/mdstat and stops the set. md_mod is loaded with start_ro=1, as
Debian's mdadm package configures it: a set starts auto-read-only and md writes nothing until
the check. The results come back on a small raw disk that the guest writes.

Job (one block per set):
    set NAME            (letters, digits and _.:+-)
    member PATH         (one line per member, any order)
    read OFFSET LENGTH  (bytes of the assembled device, any number of lines)
    check 1             (0 skips md's check)
    end

Output on standard output, one fact a line:
    kernel VERSION
    set NAME assemble_rc N
    set NAME assemble_out LINE          (mdadm's output, each line in order)
    set NAME level raid5
    set NAME degraded N                 (not for raid0 and linear, which have no such count)
    set NAME member PATH slot N state S (S as sysfs has it; slot -1 for "none"; a member md did
                                         not take: slot -1 state missing)
    set NAME read OFFSET LENGTH SHA256  ("error" where the read failed)
    set NAME mismatch_cnt N             (when the check ran)
    set NAME mdstat LINE
    done

Usage:
    md_vm.py --work DIR [--cache DIR] [--timeout S] JOB
    md_vm.py --work DIR [--cache DIR] [--timeout S] --exec SCRIPT [--program PATH]...
             [--static SOURCE.c]... [--module NAME]...
    md_vm.py --available    (prints nothing and ends 0 where it can run, else the reason, 1)

With --exec the same machine runs a busybox sh SCRIPT as root in place of a job, after it has
set up what a small host has: /proc, /sys, /dev (with pts and shm), a world-writable /tmp, the
loopback interface up, /etc/passwd and /etc/group with root and nobody (65534, group nogroup),
and /sbin/modprobe, through which the kernel loads the modules named with --module when it asks
for them (as a host autoloads them; the script may also run modprobe itself, or switch the
kernel's loading off by writing an empty line to /proc/sys/kernel/modprobe). Each --program is
copied to /bin with the shared libraries ldd lists for it (its debug sections left out); each
--static C source is compiled static on the host into /bin under its name without ".c". The
script's standard error goes to the console; its standard output comes back:
    kernel VERSION
    LINE                                (each line the script wrote, in order)
    status N                            (the script's exit status)
These files go into a second initramfs beside the cached one, made anew for each run.

The initramfs and the unpacked kernel are made once per kernel version (and version of this
tool, mdadm and busybox) into the cache folder (default: build/md-vm in the source tree). A
machine that does not finish within --timeout seconds (default 600) is killed; then, and when
the machine ends without a whole result, the tool prints the reason and the machine's console to
standard error and ends 1 (2 for a job it refuses). The console is kept in WORK/console.log and
the reason in WORK/error.txt.
"""
import argparse
import hashlib
import lzma
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
READER_SRC = os.path.join(HERE, "md_vm", "odread.c")
QEMU = "qemu-system-x86_64"
BUSYBOX = "/bin/busybox"
MDADM = "/sbin/mdadm"
MODULES = ["virtio_pci", "virtio_blk", "virtio_scsi", "sd_mod", "md_mod", "linear", "raid0",
           "raid1", "raid10", "raid456"]
MAX_MEMBERS = 256          # virtio SCSI targets 0..255, one member each
IO_RESULT_AT = 1 << 20     # the job is at the start of the result disk, the result from here
IO_SIZE = 33 << 20
DEFAULT_TIMEOUT = 600     # a boot with a few dozen sets takes one or two minutes on a busy core
NAME_RE = re.compile(r"^[A-Za-z0-9_.:+-]+$")

INIT = r"""#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys /dev /tmp /bin
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
set -o pipefail
say() { echo "MDVM: $*"; }
mkdir -p /run/mdadm
# A CPU-specific variant the emulated processor lacks (crc32c-intel, crct10dif-pclmul) fails to
# load; the generic one serves.
while read -r m args; do
  insmod "/mod/$m" $args
done < /mod/order
echo 2000000 > /proc/sys/dev/raid/speed_limit_min
echo 2000000 > /proc/sys/dev/raid/speed_limit_max
dd if=/dev/vda bs=4096 count=256 2>/dev/null | tr -d '\000' > /tmp/job
want=$(grep -c '^member ' /tmp/job)
# The disks of the SCSI controller show up as its scan finds them; a machine that does not see
# them all within two minutes stops without a result.
tries=0
while :; do
  n=0
  for d in /sys/block/sd*; do [ -e "$d" ] && n=$((n + 1)); done
  [ "$n" -ge "$want" ] && break
  tries=$((tries + 1))
  if [ $tries -gt 1200 ]; then
    say "only $n of $want disks"
    poweroff -f
  fi
  sleep 0.1
done
for d in /sys/block/sd*; do
  [ -e "$d" ] || continue
  a=$(basename "$(readlink "$d/device")")
  t=$(echo "$a" | cut -d: -f3)
  basename "$d" > "/tmp/dev.$t"
done
say "disks ready"
out=/tmp/out
: > $out
emit() { printf '%s\n' "$*" >> $out; }
idle() {
  while [ -e "$1/sync_action" ] && [ "$(cat "$1/sync_action")" != idle ]; do sleep 0.1; done
}
num=0
run_set() {
  md=/dev/md$num
  sys=/sys/block/md$num/md
  devs=""
  for g in $members; do devs="$devs /dev/$(cat /tmp/dev.$g)"; done
  say "set $name: mdadm --assemble $md --run$devs"
  res=$(mdadm --assemble $md --run $devs 2>&1 < /dev/null)
  rc=$?
  emit "set $name assemble_rc $rc"
  printf '%s\n' "$res" | while IFS= read -r l; do
    [ -n "$l" ] && emit "set $name assemble_out $l"
  done
  if [ -d $sys ]; then
    l=$(cat $sys/level 2>/dev/null)
    [ -n "$l" ] && emit "set $name level $l"
    [ -e $sys/degraded ] && emit "set $name degraded $(cat $sys/degraded)"
  fi
  for g in $members; do
    d=$(cat /tmp/dev.$g)
    if [ -d "$sys/dev-$d" ]; then
      s=$(cat "$sys/dev-$d/slot")
      [ "$s" = none ] && s=-1
      emit "set $name member $g slot $s state $(cat "$sys/dev-$d/state")"
    else
      emit "set $name member $g slot -1 state missing"
    fi
  done
  size=$(cat /sys/block/md$num/size 2>/dev/null)
  for r in $reads; do
    o=${r%:*}
    n=${r#*:}
    h=error
    if [ -n "$size" ] && [ "$size" != 0 ]; then
      h=$(/bin/odread $md $o $n | sha256sum) && h=${h%% *} || h=error
    fi
    emit "set $name read $o $n $h"
  done
  if [ "$check" = 1 ] && [ -e $sys/sync_action ]; then
    idle $sys
    if echo check > $sys/sync_action; then
      idle $sys
      emit "set $name mismatch_cnt $(cat $sys/mismatch_cnt)"
    else
      say "set $name: md refused the check"
    fi
  fi
  while IFS= read -r l; do
    case "$l" in *[![:space:]]*) emit "set $name mdstat $l" ;; esac
  done < /proc/mdstat
  mdadm --stop $md < /dev/null 2>&1 | while IFS= read -r l; do say "$l"; done
  num=$((num + 1))
}
while read -r kw a b <&3; do
  case "$kw" in
    set) name=$a members="" reads="" check=1 ;;
    member) members="$members $a" ;;
    read) reads="$reads $a:$b" ;;
    check) check=$a ;;
    end) run_set ;;
  esac
done 3< /tmp/job
emit done
dd if=$out of=/dev/vda bs=4096 seek=$((IO_RESULT_AT / 4096)) conv=fsync 2>/dev/null
sync
say "all sets done"
poweroff -f
"""

# The start of an --exec machine (its rdinit): the same initramfs, a second one beside it with
# the script and what it runs, and a small host's set-up before the script.
EXEC_INIT = r"""#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys /dev /tmp /bin /sbin /root /run
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs shm /dev/shm
chmod 1777 /tmp /dev/shm
while read -r m args; do
  insmod "/mod/$m" $args
done < /mod/order
ln -sf /bin/busybox /sbin/modprobe
[ -d "/lib/modules/$(uname -r)" ] && depmod
ip link set lo up
echo "VMEXEC: script starts"
cd /tmp
HOME=/root PATH=/bin:/sbin sh /exec/script > /tmp/exec.out 2> /dev/console < /dev/null
echo "status $?" >> /tmp/exec.out
dd if=/tmp/exec.out of=/dev/vda bs=4096 seek=$((IO_RESULT_AT / 4096)) conv=fsync 2>/dev/null
sync
echo "VMEXEC: script done"
poweroff -f
"""
EXEC_MEMORY = 1024        # MB: programs built with sanitizers run in the machine
EXEC_FILES = {
    "etc/passwd": "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:"
                  "/bin/false\n",
    "etc/group": "root:x:0:\nnogroup:x:65534:\n",
    "etc/hosts": "127.0.0.1 localhost\n::1 localhost\n",
}


def version_key(v):
    return [int(x) if x.isdigit() else x for x in re.split(r"(\d+)", v)]


def find_kernel():
    """The newest kernel with its image in /boot and the md modules."""
    try:
        versions = sorted(os.listdir("/lib/modules"), key=version_key, reverse=True)
    except OSError:
        versions = []
    for v in versions:
        if (os.path.exists("/boot/vmlinuz-" + v) and
                os.path.exists("/lib/modules/%s/kernel/drivers/md/raid456.ko" % v)):
            return v
    return None


def is_static(path):
    """True when the ELF file has no program interpreter (a static program)."""
    with open(path, "rb") as f:
        head = f.read(64)
        if head[:4] != b"\x7fELF" or head[4] != 2:
            return False
        phoff, = struct.unpack_from("<Q", head, 32)
        phentsize, phnum = struct.unpack_from("<HH", head, 54)
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    return all(struct.unpack_from("<I", table, i * phentsize)[0] != 3 for i in range(phnum))


def unavailable():
    """Why the tool cannot run here, or None."""
    if shutil.which(QEMU) is None:
        return QEMU + " is not installed (qemu-system-x86)"
    if find_kernel() is None:
        return "no kernel with md modules in /boot and /lib/modules (linux-image-amd64)"
    for prog, pkg in ((MDADM, "mdadm"), (BUSYBOX, "busybox-static")):
        if not os.access(prog, os.X_OK):
            return "%s is not installed (%s)" % (prog, pkg)
    if not is_static(BUSYBOX):
        return BUSYBOX + " is not the static build (busybox-static)"
    for prog, pkg in (("cpio", "cpio"), ("modprobe", "kmod"), ("gcc", "gcc")):
        if shutil.which(prog) is None:
            return "%s is not installed (%s)" % (prog, pkg)
    return None


def module_files(kver, modules=MODULES):
    """(path, options) of the modules to load, each once, dependencies first."""
    seen = set()
    out = []
    for m in modules:
        r = subprocess.run(["modprobe", "-S", kver, "--show-depends", "--ignore-install",
                            "-C", "/dev/null", m],
                           capture_output=True, text=True, check=False)
        if r.returncode != 0:
            raise RuntimeError("modprobe --show-depends %s: %s" % (m, r.stderr.strip()))
        for line in r.stdout.splitlines():
            w = line.split()
            if len(w) >= 2 and w[0] == "insmod" and w[1] not in seen:
                seen.add(w[1])
                out.append((w[1], "start_ro=1" if m == "md_mod" or
                            os.path.basename(w[1]).startswith("md-mod.") else ""))
    return out


def cache_key(kver):
    h = hashlib.sha256()
    h.update(kver.encode())
    with open(os.path.abspath(__file__), "rb") as f:
        h.update(f.read())
    with open(READER_SRC, "rb") as f:
        h.update(f.read())
    for p in (MDADM, BUSYBOX, "/boot/vmlinuz-" + kver):
        st = os.stat(p)
        h.update(("%s %d %d" % (p, st.st_size, st.st_mtime_ns)).encode())
    return h.hexdigest()[:16]


def boot_image(kver, cache):
    """The kernel to boot: its ELF image unpacked from the XZ-compressed bzImage, which qemu starts
    through the PVH entry (unpacking it in the emulated machine costs about ten seconds), or the
    bzImage itself where it is compressed otherwise."""
    bz = "/boot/vmlinuz-" + kver
    path = os.path.join(cache, "vmlinux-%s-%s" % (kver, cache_key(kver)))
    if os.path.exists(path):
        return path
    with open(bz, "rb") as f:
        data = f.read()
    at = data.find(b"\xfd7zXZ\x00")
    if at < 0:
        return bz
    try:
        elf = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[at:])
    except lzma.LZMAError:
        return bz
    if elf[:4] != b"\x7fELF":
        return bz
    fd, tmp = tempfile.mkstemp(prefix="vmlinux.", dir=cache)
    with os.fdopen(fd, "wb") as out:
        out.write(elf)
    os.replace(tmp, path)
    drop_older(path)
    return path


def drop_older(path):
    """Removes the cache's files of the same kind that an earlier version of the tool built."""
    d, name = os.path.split(path)
    kind = name.split("-", 1)[0] + "-"
    for other in os.listdir(d):
        if other.startswith(kind) and other != name:
            try:
                os.unlink(os.path.join(d, other))
            except OSError:
                pass


def compile_static(src, dst):
    """Compiles the C source src into the static program dst, on the host."""
    r = subprocess.run(["gcc", "-static", "-O2", "-o", dst, src], capture_output=True,
                       text=True, check=False)
    if r.returncode != 0:
        raise RuntimeError("gcc %s: %s" % (os.path.basename(src), r.stderr))


def copy_libraries(prog, root):
    """Copies the shared libraries ldd lists for prog (its loader included) into root, each at
    its own path."""
    r = subprocess.run(["ldd", prog], capture_output=True, text=True, check=False)
    if r.returncode != 0:
        if "not a dynamic executable" in r.stdout + r.stderr:
            return
        raise RuntimeError("ldd %s: %s" % (prog, r.stderr.strip()))
    for line in r.stdout.splitlines():
        w = line.split()
        lib = w[2] if len(w) >= 3 and w[1] == "=>" else w[0] if w and w[0].startswith("/") \
            else None
        if lib is None:
            continue
        dst = os.path.join(root, lib.lstrip("/"))
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy(lib, dst)


def build_initramfs(kver, cache):
    """The initramfs for kver, built unless the cache holds it; returns its path."""
    os.makedirs(cache, exist_ok=True)
    path = os.path.join(cache, "initrd-%s-%s.cpio" % (kver, cache_key(kver)))
    if os.path.exists(path):
        return path
    root = tempfile.mkdtemp(prefix="root.", dir=cache)
    try:
        for d in ("bin", "sbin", "mod", "proc", "sys", "dev", "tmp"):
            os.makedirs(os.path.join(root, d))
        shutil.copy2(BUSYBOX, os.path.join(root, "bin/busybox"))
        shutil.copy2(MDADM, os.path.join(root, "sbin/mdadm"))
        copy_libraries(MDADM, root)
        compile_static(READER_SRC, os.path.join(root, "bin/odread"))
        order = []
        for i, (f, opts) in enumerate(module_files(kver)):
            name = "%02d-%s" % (i, os.path.basename(f))
            shutil.copy(f, os.path.join(root, "mod", name))
            order.append(("%s %s" % (name, opts)).rstrip())
        with open(os.path.join(root, "mod/order"), "w") as f:
            f.write("\n".join(order) + "\n")
        with open(os.path.join(root, "init"), "w") as f:
            f.write(INIT.replace("$((IO_RESULT_AT / 4096))", str(IO_RESULT_AT // 4096)))
        os.chmod(os.path.join(root, "init"), 0o755)
        files = subprocess.run(["find", "."], cwd=root, capture_output=True, check=True).stdout
        fd, tmp = tempfile.mkstemp(prefix="initrd.", dir=cache)
        with os.fdopen(fd, "wb") as out:
            subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root, input=files,
                           stdout=out, check=True)
        os.replace(tmp, path)
        drop_older(path)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return path


def parse_job(text):
    sets = []
    cur = None
    for n, line in enumerate(text.splitlines(), 1):
        w = line.split(None, 1)
        if not w or w[0].startswith("#"):
            continue
        kw, rest = w[0], (w[1].strip() if len(w) > 1 else "")
        bad = "job line %d: %s" % (n, line)
        if kw == "set":
            if cur is not None or not NAME_RE.match(rest):
                raise ValueError(bad)
            cur = {"name": rest, "members": [], "reads": [], "check": 1}
        elif cur is None:
            raise ValueError(bad)
        elif kw == "member" and rest:
            cur["members"].append(rest)
        elif kw == "read":
            r = rest.split()
            if len(r) != 2 or not all(x.isdigit() for x in r):
                raise ValueError(bad)
            cur["reads"].append((int(r[0]), int(r[1])))
        elif kw == "check" and rest in ("0", "1"):
            cur["check"] = int(rest)
        elif kw == "end" and not rest:
            if not cur["members"]:
                raise ValueError(bad + " (a set without members)")
            sets.append(cur)
            cur = None
        else:
            raise ValueError(bad)
    if cur is not None:
        raise ValueError("job: set %s has no end" % cur["name"])
    if len({s["name"] for s in sets}) != len(sets):
        raise ValueError("job: two sets of one name")
    return sets


def fail(work, reason):
    console = ""
    try:
        with open(os.path.join(work, "console.log"), errors="replace") as f:
            console = f.read()
    except OSError:
        pass
    with open(os.path.join(work, "error.txt"), "w") as f:
        f.write(reason + "\n")
    sys.stderr.write("md_vm: %s\n--- console ---\n%s" % (reason, console))
    return 1


def machine(args):
    """(kernel version, kernel image, initramfs) of the machine, made unless the cache holds
    them."""
    why = unavailable()
    if why is not None:
        raise RuntimeError(why)
    kver = find_kernel()
    cache = os.path.abspath(args.cache or os.path.join(SOURCE_DIR, "build", "md-vm"))
    initrd = build_initramfs(kver, cache)
    return kver, boot_image(kver, cache), initrd


def boot(work, kernel, initrd, start, extra, timeout, memory=384, append=""):
    """Boots the machine with the raw disk that carries start in and the result out (/dev/vda)
    and the extra qemu arguments; waits for it to power off. (the result's lines, None), or
    (None, the reason the machine gave no result)."""
    io = os.path.join(work, "io.img")
    with open(io, "wb") as f:
        f.write(start)
        f.truncate(IO_SIZE)
    console = os.path.join(work, "console.log")
    cmd = [QEMU, "-machine", "pc", "-accel", "tcg", "-m", str(memory), "-smp", "1",
           "-nodefaults", "-nographic", "-no-reboot", "-serial", "file:" + console,
           "-kernel", kernel, "-initrd", initrd,
           "-append", "console=ttyS0 panic=-1 quiet" + append,
           "-drive", "file=%s,format=raw,if=virtio,cache=unsafe" % io.replace(",", ",,")] + extra
    env = dict(os.environ, TMPDIR=work)   # snapshot overlays go to the work folder
    with open(os.path.join(work, "qemu.out"), "wb") as out:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=out, env=env)
        try:
            rc = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            return None, "the machine did not finish in %d s (killed)" % timeout
    if rc != 0:
        with open(os.path.join(work, "qemu.out"), errors="replace") as f:
            return None, "qemu ended with status %d: %s" % (rc, f.read().strip())
    with open(io, "rb") as f:
        f.seek(IO_RESULT_AT)
        text = f.read(IO_SIZE - IO_RESULT_AT).split(b"\0", 1)[0].decode(errors="replace")
    return text.splitlines(), None


def run(args):
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    with open(args.job) as f:
        sets = parse_job(f.read())
    members = []        # host path of each guest disk, by SCSI target
    guest = []
    for s in sets:
        guest.append("set " + s["name"])
        for m in s["members"]:
            if not os.path.exists(m):
                raise ValueError("member %s does not exist" % m)
            guest.append("member %d" % len(members))
            members.append(m)
        guest += ["read %d %d" % r for r in s["reads"]]
        guest += ["check %d" % s["check"], "end"]
    if len(members) > MAX_MEMBERS:
        raise ValueError("a job holds at most %d members" % MAX_MEMBERS)
    job = ("\n".join(guest) + "\n").encode()
    if len(job) > IO_RESULT_AT:
        raise ValueError("job too long")
    kver, kernel, initrd = machine(args)
    extra = ["-device", "virtio-scsi-pci,id=scsi0"]
    for i, m in enumerate(members):
        extra += ["-drive", "file=%s,format=raw,if=none,id=m%d,snapshot=on,file.locking=off"
                  % (os.path.abspath(m).replace(",", ",,"), i),
                  "-device", "scsi-hd,drive=m%d,bus=scsi0.0,channel=0,scsi-id=%d,lun=0" % (i, i)]
    lines, why = boot(work, kernel, initrd, job, extra, args.timeout or DEFAULT_TIMEOUT)
    if why is not None:
        return fail(work, why)
    if not lines or lines[-1] != "done":
        return fail(work, "the machine wrote no complete result")
    print("kernel " + kver)
    for line in lines:
        w = line.split(" ", 4)
        if len(w) >= 4 and w[0] == "set" and w[2] == "member":
            line = "set %s member %s %s" % (w[1], members[int(w[3])], w[4])
        print(line)
    return 0


def exec_initramfs(kver, args, path):
    """The second initramfs of an --exec machine: its start, the script, the programs with their
    libraries, the static programs, the modules and the account files."""
    root = tempfile.mkdtemp(prefix="exec.", dir=os.path.dirname(path))
    try:
        for d in ("bin", "etc", "exec"):
            os.makedirs(os.path.join(root, d))
        for name, text in EXEC_FILES.items():
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        with open(os.path.join(root, "init-exec"), "w") as f:
            f.write(EXEC_INIT.replace("$((IO_RESULT_AT / 4096))", str(IO_RESULT_AT // 4096)))
        os.chmod(os.path.join(root, "init-exec"), 0o755)
        shutil.copy(args.exec, os.path.join(root, "exec/script"))
        os.chmod(root, 0o755)   # the machine's "/", which every account must pass through
        for prog in args.program:
            dst = os.path.join(root, "bin", os.path.basename(prog))
            r = subprocess.run(["objcopy", "--strip-debug", prog, dst], capture_output=True,
                               check=False)
            if r.returncode != 0:
                shutil.copy(prog, dst)
            os.chmod(dst, 0o755)
            copy_libraries(prog, root)
        for src in args.static:
            name = os.path.basename(src)
            compile_static(src, os.path.join(root, "bin", name[:-2] if name.endswith(".c")
                                             else name))
        mods = "/lib/modules/%s/" % kver
        for f, _ in module_files(kver, args.module):
            if not f.startswith(mods):
                raise RuntimeError("module %s is not below %s" % (f, mods))
            dst = os.path.join(root, f.lstrip("/"))
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copy(f, dst)
        files = subprocess.run(["find", "."], cwd=root, capture_output=True, check=True).stdout
        with open(path, "wb") as out:
            subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root, input=files,
                           stdout=out, check=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def run_exec(args):
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    for p in [args.exec] + args.program + args.static:
        if not os.path.isfile(p):
            raise ValueError("%s does not exist" % p)
    kver, kernel, base = machine(args)
    # The kernel unpacks one initramfs after the other: the cached one, then this run's.
    extra = os.path.join(work, "exec.cpio")
    exec_initramfs(kver, args, extra)
    initrd = os.path.join(work, "initrd.cpio")
    with open(initrd, "wb") as out:
        for part in (base, extra):
            with open(part, "rb") as f:
                shutil.copyfileobj(f, out)
    os.unlink(extra)
    lines, why = boot(work, kernel, initrd, b"", [], args.timeout or DEFAULT_TIMEOUT,
                      memory=EXEC_MEMORY, append=" rdinit=/init-exec")
    os.unlink(initrd)
    if why is not None:
        return fail(work, why)
    if not lines or not re.match(r"^status \d+$", lines[-1]):
        return fail(work, "the machine wrote no complete result")
    print("kernel " + kver)
    for line in lines:
        print(line)
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--available", action="store_true")
    p.add_argument("--work")
    p.add_argument("--cache")
    p.add_argument("--timeout", type=int, default=0)
    p.add_argument("--exec", metavar="SCRIPT")
    p.add_argument("--program", action="append", default=[])
    p.add_argument("--static", action="append", default=[])
    p.add_argument("--module", action="append", default=[])
    p.add_argument("job", nargs="?")
    args = p.parse_args()
    if args.available:
        why = unavailable()
        if why is None:
            return 0
        print(why)
        return 1
    if not args.work or (args.job is None) == (args.exec is None):
        p.error("--work DIR and either JOB or --exec SCRIPT are needed")
    try:
        return run_exec(args) if args.exec else run(args)
    except (ValueError, RuntimeError, OSError, subprocess.CalledProcessError) as e:
        print("md_vm: %s" % e, file=sys.stderr)
        try:
            os.makedirs(args.work, exist_ok=True)
            with open(os.path.join(args.work, "error.txt"), "w") as f:
                f.write("%s\n" % e)
        except OSError:
            pass
        return 2


if __name__ == "__main__":
    sys.exit(main())
