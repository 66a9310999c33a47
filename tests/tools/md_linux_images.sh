#!/usr/bin/env bash
# Makes member images of md arrays built by Linux's own md driver, for the RAID tests to read:
# boots Debian's kernel under qemu-system-x86_64 (software emulation) with a small initramfs of
# busybox and mdadm, creates each array on loop devices over files in the machine's memory
# (mdadm --create --run --assume-clean), writes a known pattern through /dev/md0 (512-byte block
# k holds the text of k right-aligned in 511 characters and a newline), stops the array and
# hands every member file back in a tar archive on a second virtual disk. The manifest lists
# each case: name, md level, layout, metadata, the array's size in bytes as the kernel reports
# it, and its members in role order.
#
# usage: md_linux_images.sh OUT.tar.xz [CASES]
# CASES: "main" (the default: md_linux.tar.xz) or "mirrors" (md_linux_mirrors.tar.xz: levels 1 and
# 10 in the superblock versions the main archive lacks, and a raid1 of three).
# needs: qemu-system-x86 linux-image-amd64 busybox-static cpio mdadm kmod xz-utils
# The test suite uses the committed archives and never runs this script.
set -euo pipefail

out=$(realpath -m "$1")
which=${2:-main}
kver=$(ls /lib/modules | sort -V | tail -1)
kernel=/boot/vmlinuz-$kver
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,mnt,lib,lib64}

cp /bin/busybox "$root/bin/busybox"
for a in sh mount umount mkdir awk dd losetup blockdev tar sync cat echo ls rm sleep poweroff \
         modprobe insmod head wc sed seq truncate cut tr yes; do
  ln -sf busybox "$root/bin/$a"
done
cp /sbin/mdadm "$root/sbin/mdadm"
# mdadm's shared libraries, at the paths it asks for.
for lib in $(ldd /sbin/mdadm | awk '/=>/ {print $3} /ld-linux/ {print $1}'); do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done

# The modules md and the virtual disks need, with their dependencies, and a modules.dep for them.
mods=(crc32c_generic virtio_pci virtio_blk loop raid0 raid1 raid10 raid456 linear)
mkdir -p "$root/lib/modules/$kver"
for m in "${mods[@]}"; do
  for f in $(modprobe -S "$kver" --show-depends "$m" 2>/dev/null | awk '/^insmod/ {print $2}'); do
    dst=$root$f
    mkdir -p "$(dirname "$dst")"
    cp "$f" "$dst"
  done
done
cp /lib/modules/"$kver"/modules.{order,builtin,builtin.modinfo} "$root/lib/modules/$kver/" 2>/dev/null || true
depmod -b "$root" "$kver"

cat > "$root/init" <<'EOF'
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs -o size=1200m tmp /tmp
for m in crc32c_generic virtio_pci virtio_blk loop raid0 raid1 raid10 raid456 linear; do modprobe $m; done
cd /tmp
mkdir cases
man=/tmp/cases/MANIFEST
pattern() {  # blocks
  awk -v n="$1" 'BEGIN { for (k = 0; k < n; k++) printf "%511d\n", k }'
}
# make NAME LEVEL LAYOUT METADATA CHUNK_KIB SIZES_MIB... : one array, pattern written, stopped.
make() {
  name=$1 level=$2 layout=$3 meta=$4 chunk=$5
  shift 5
  devs="" files="" i=0
  for s in "$@"; do
    f=cases/$name.$i.img
    dd if=/dev/zero of=$f bs=1M count=$s 2>/dev/null
    d=$(losetup -f)
    losetup $d $f
    devs="$devs $d"
    files="$files $name.$i.img"
    i=$((i + 1))
  done
  opts="--level=$level --metadata=$meta --raid-devices=$#"
  [ "$layout" != "-" ] && opts="$opts --layout=$layout"
  [ "$chunk" != "-" ] && opts="$opts --chunk=$chunk"
  echo "mdadm --create /dev/md0 --run --assume-clean $opts$devs"
  yes | mdadm --create /dev/md0 --run --assume-clean $opts $devs || echo "FAILED $name"
  size=$(blockdev --getsize64 /dev/md0)
  pattern $((size / 512)) | dd of=/dev/md0 bs=64k 2>/dev/null
  sync
  if [ "$name" = "r5_stale" ]; then
    # Member 1 misses the second pattern: it leaves the array, which goes on degraded.
    mdadm /dev/md0 --fail $(echo $devs | cut -d' ' -f2)
    mdadm /dev/md0 --remove $(echo $devs | cut -d' ' -f2)
    awk -v n=$((size / 512)) 'BEGIN { for (k = 0; k < n; k++) printf "%510d!\n", k }' \
      | dd of=/dev/md0 bs=64k 2>/dev/null
    sync
  fi
  mdadm --examine $(echo $devs | cut -d' ' -f1) > cases/$name.examine
  mdadm --stop /dev/md0
  for d in $devs; do losetup -d $d; done
  echo "$name $level $layout $meta $size$files" >> $man
}
while read -r _ args; do make $args; done < /cases.list
cd cases
tar -cf /dev/vda .
sync
echo MD_IMAGES_DONE
poweroff -f
EOF
chmod +x "$root/init"
case "$which" in
  main) cat > "$root/cases.list" <<'CASES'
make r0 0 - 1.2 64 3 3 3
make r0_unequal 0 - 1.2 64 3 5 4
make r1 1 - 1.2 - 3 3
make r4 4 - 1.2 64 3 3 3 3
make r5_la 5 left-asymmetric 1.2 64 3 3 3 3
make r5_ra 5 right-asymmetric 1.2 64 3 3 3 3
make r5_ls 5 left-symmetric 1.2 64 3 3 3 3
make r5_rs 5 right-symmetric 1.2 64 3 3 3 3
make r6_ls 6 left-symmetric 1.2 64 3 3 3 3 3
make r6_la6 6 left-asymmetric-6 1.2 64 3 3 3 3 3
make r6_ra6 6 right-asymmetric-6 1.2 64 3 3 3 3 3
make r6_ls6 6 left-symmetric-6 1.2 64 3 3 3 3 3
make r6_rs6 6 right-symmetric-6 1.2 64 3 3 3 3 3
make r10 10 n2 1.2 64 3 3 3 3
make linear linear - 1.2 - 3 4 3
make r5_090 5 left-symmetric 0.90 64 3 3 3 3
make r5_10 5 left-symmetric 1.0 64 3 3 3 3
make r5_11 5 left-symmetric 1.1 64 3 3 3 3
make r1_090 1 - 0.90 - 3 3
make r10_090 10 n2 0.90 64 3 3 3 3
make r5_stale 5 left-symmetric 1.2 64 3 3 3 3
CASES
    ;;
  mirrors) cat > "$root/cases.list" <<'CASES'
make r1_10 1 - 1.0 - 3 3
make r1_11 1 - 1.1 - 3 3
make r10_10 10 n2 1.0 64 3 3 3 3
make r10_11 10 n2 1.1 64 3 3 3 3
make r1x3 1 - 1.2 - 3 3 3
CASES
    ;;
  *) echo "unknown cases: $which (main or mirrors)" >&2; exit 2 ;;
esac
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initrd.gz"

truncate -s 600M "$work/out.img"
timeout 3000 qemu-system-x86_64 -machine q35 -m 1600 -smp 1 -nographic -no-reboot \
  -kernel "$kernel" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 panic=1 quiet" \
  -drive file="$work/out.img",format=raw,if=virtio > "$work/console.log" 2>&1 || true
cp "$work/console.log" "$out.console.log"
if ! grep -q MD_IMAGES_DONE "$work/console.log"; then
  cat "$work/console.log" >&2
  exit 1
fi
mkdir "$work/cases"
tar -xf "$work/out.img" -C "$work/cases"
grep "FAILED" "$work/console.log" >&2 && exit 1
# Zeros become holes, which a sparse tar leaves out: the compressor sees the written bytes only.
find "$work/cases" -name '*.img' -exec fallocate --dig-holes {} \;
(cd "$work/cases" && tar --sparse -cf - --sort=name . | xz -6 -T2 > "$out")
ls -l "$out"
