#!/usr/bin/env bash
# Installs every Debian package that qvsd's build, tests and benchmarks need.
# Idempotent: only missing packages are installed, after one `apt-get update`.
set -euo pipefail

pkgs=(
  # build tools
  build-essential g++ cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  # test and benchmark frameworks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # libraries the system links
  libmbedtls-dev liblz4-dev libjson-c-dev librsync-dev libxxhash-dev zlib1g-dev
  libcurl4-openssl-dev libewf-dev libvmdk-dev libvhdi-dev libqcow-dev libsmraw-dev
  # outside tools used as oracles by the tests
  python3 python3-lz4 coreutils openssl xxd xxhash rhash curl attr e2fsprogs util-linux tshark rsyslog socat grep
  iproute2 ca-certificates microsocks tinyproxy dante-server
  # partition-table writers and listers (sfdisk, sgdisk, parted), the independent XTS decrypter and
  # the plain dm-crypt mapping of encrypted volumes (used where device-mapper exists)
  fdisk gdisk parted python3-cryptography cryptsetup-bin
  # a terminal for the line editor's tests (send-keys in, capture-pane out)
  tmux
  # a headless browser for the web tool's page (driven over WebDriver)
  chromium chromium-driver
  # host programs the daemon runs (pgrep ends a process's children)
  procps findutils
  # reference implementations the benchmarks and digest tests compare against
  libssl-dev
  # addr2line reads the call stacks the checks log back to their functions
  binutils
  # peers the client library's benchmarks are measured against (block export and copy, the
  # export's client library, an SSH file-transfer server and client; socat above is the TLS peer)
  nbdkit libnbd-bin libnbd-dev openssh-server openssh-client
  # profilers of the benchmarks' figures (perf's cpu-clock where a virtual machine has no cycle
  # counter; callgrind)
  linux-perf valgrind
  # the disk-image tool: VMDK streams we write are checked with it, VDI fixtures made with it,
  # and the VMDK, VHD, VHDX and QCOW images the library-backed readers are checked against
  qemu-utils
  # EWF images made and checked by the forensic tools; an FTP server for the URL reader's tests
  ewf-tools python3-pyftpdlib
  # the rsync-delta command-line tool: signatures, deltas and patches are checked against it
  rdiff
  # trees copied by the file-list jobs are compared with it (a dry run must find nothing to do),
  # and its daemon is the peer of their benchmark
  rsync
  # the md superblock checker: RAID sets we create are examined with it; xz unpacks the member
  # images of arrays that Linux's md driver built
  mdadm xz-utils
  # the disk-health tool the service runs for its clients (its output is compared byte for byte)
  smartmontools
  # the md driver as the judge of the md superblocks we write (scripts/md_vm.py): Debian's kernel
  # booted in an emulated PC (qemu-system-x86 brings its firmware, seabios, as a dependency) with
  # an initramfs of busybox-static, mdadm and the md modules (kmod resolves their dependencies,
  # cpio packs it). INITRD=No at the install: the kernel package then skips making an initramfs for this
  # host, which nothing boots, and that saves about three minutes of the install.
  qemu-system-x86 linux-image-amd64 busybox-static kmod cpio
)

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
# env: sudo passes none of the caller's variables on
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive INITRD=No \
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
