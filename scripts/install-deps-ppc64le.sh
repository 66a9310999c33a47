#!/usr/bin/env bash
# Installs what the ppc64le cross build and its test run under qemu-user need, on top of what
# scripts/install-deps.sh installs for the native build: the cross compilers, the user-mode
# emulator and the target's libraries through Debian multiarch (architecture ppc64el).
# Idempotent: only what is missing is installed, after at most one `apt-get update`.
#
# The libewf packages (and libbfio's development files) cannot be installed for two architectures
# at once: installing them as :ppc64el would remove the native ones. They are unpacked instead
# into build/ppc64le-deps/, with their pkg-config prefix pointing there; the toolchain file
# (cmake/toolchains/ppc64le.cmake) adds that folder to the target's pkg-config path.
#
# The emulator is installed without its binfmt handler: the machine's kernel settings stay as they
# are, and the build runs test programs through qemu-ppc64le explicitly.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=ppc64el
triplet=powerpc64le-linux-gnu
unpack_dir="$PWD/build/ppc64le-deps"

host_pkgs=(g++-$triplet qemu-user pkg-config)
# What the build links, plus the libraries of the modules still to come; benchmarks stay native.
target_pkgs=(
  libc6 libstdc++6 libgcc-s1
  libgtest-dev libgmock-dev
  libxxhash-dev zlib1g-dev libmbedtls-dev liblz4-dev libjson-c-dev librsync-dev
  libcurl4-openssl-dev libbfio1 libvmdk-dev libvhdi-dev libqcow-dev libsmraw-dev
)
unpacked_pkgs=(libewf-dev libewf2 libbfio-dev libbfio1)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-o DPkg::Lock::Timeout=600)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

updated=0
apt_update() {
  if [ "$updated" -eq 0 ]; then
    "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" update -qq
    updated=1
  fi
}

if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  echo "install-deps-ppc64le: adding architecture $arch"
  "${sudo_cmd[@]}" dpkg --add-architecture "$arch"
  apt_update
fi

missing=()
for p in "${host_pkgs[@]}"; do
  installed "$p" || missing+=("$p")
done
for p in "${target_pkgs[@]}"; do
  installed "$p:$arch" || missing+=("$p:$arch")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps-ppc64le: installing ${missing[*]}"
  apt_update
  "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi

# One marker per unpacked package, named after the version unpacked.
to_unpack=()
for p in "${unpacked_pkgs[@]}"; do
  [ -e "$unpack_dir/.unpacked/$p" ] || to_unpack+=("$p")
done
if [ ${#to_unpack[@]} -gt 0 ]; then
  echo "install-deps-ppc64le: unpacking ${to_unpack[*]} ($arch) into $unpack_dir"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # apt fetches as its own unprivileged user where it can write the folder.
  if id _apt >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then chown _apt "$work"; fi
  debs=("${to_unpack[@]/%/:$arch}")
  # The package lists on the machine usually name the current versions; refresh them only if not.
  if ! (cd "$work" && apt-get download -qq "${debs[@]}" 2>/dev/null); then
    apt_update
    (cd "$work" && apt-get download -qq "${debs[@]}")
  fi
  mkdir -p "$unpack_dir/.unpacked"
  for p in "${to_unpack[@]}"; do
    deb=$(ls "$work/${p}_"*"_$arch.deb")
    dpkg-deb -x "$deb" "$unpack_dir"
    basename "$deb" >"$unpack_dir/.unpacked/$p"
  done
  # The packages' pkg-config files name /usr as their prefix.
  for pc in "$unpack_dir/usr/lib/$triplet/pkgconfig/"*.pc; do
    sed -i "s|^prefix=/usr\$|prefix=$unpack_dir/usr|" "$pc"
  done
fi
