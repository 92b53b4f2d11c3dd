#!/usr/bin/env bash
# The VM scenarios on an emulated 32-bit ARM machine: the camera's own build
# of `update` (Cortex-A7, hard float, static), taken from its armhf Debian
# package (scripts/package.sh armhf), against Debian's armhf kernel
# (armmp) under qemu-system-arm (-M virt -cpu cortex-a7, TCG), with the
# armhf nandsim, UBI, UBIFS, mtd-utils, busybox, dash and lsof.
#
#   tests/vm/run.sh --arch armhf [SCENARIO-GLOB]
#
# The armhf packages cannot be installed on the PC; they are fetched with
# `apt-get download` into BUILD/debs (kept between runs) and unpacked into
# BUILD/root. The initramfs holds the same init, runner, helpers and
# scenarios as the PC run (tests/vm/), and the same host-made assets.
#
# Environment: VM_ARM_BUILD_DIR (default ROOT/build-vmarm), UPDATE_PKG_BUILD_DIR
# (the package builds, default ROOT/build-pkg), VM_TIMEOUT
# (seconds per boot, default 1500), VM_MEM (MiB, default 1024),
# VM_ARM_CPU (default cortex-a7), VMTEST_TIMEOUT (seconds per scenario).
set -euo pipefail

ARM=$(cd "$(dirname "$0")" && pwd)
HERE=$(cd "$ARM/.." && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${VM_ARM_BUILD_DIR:-$ROOT/build-vmarm}
SCENARIOS=$HERE/scenarios
WORK=$BUILD/vm
MEM=${VM_MEM:-1024}
CPU=${VM_ARM_CPU:-cortex-a7}
ONLY=${1:-}
BOOT_TIMEOUT=${VM_TIMEOUT:-1500}
T0=$(date +%s)

say() { echo "vm-armhf: $*"; }
die() { echo "vm-armhf: FAILED: $*" >&2; exit 1; }

# --- packages ---------------------------------------------------------------
say "packages"
timeout 900 "$ROOT/scripts/install-deps.sh" qemu-system-arm g++-arm-linux-gnueabihf mtd-utils \
  busybox-static cpio kmod cmake ninja-build g++ pkg-config >/dev/null \
  || die "installing the packages"
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO dpkg --add-architecture armhf
  timeout 600 $SUDO apt-get update -qq || die "apt-get update for armhf"
fi
# libsodium is linked into the camera program (and the host tools).
timeout 900 "$ROOT/scripts/install-deps.sh" libsodium-dev libsodium-dev:armhf >/dev/null \
  || die "installing libsodium"
# The armhf kernel (its flavour package names the versioned image) and the
# user space of the VM with the shared libraries its programs need.
ARM_PKGS="busybox-static dash lsof mtd-utils libc6 libselinux1 libpcre2-8-0 libtirpc3
  libgssapi-krb5-2 libkrb5-3 libk5crypto3 libcom-err2 libkrb5support0 libkeyutils1
  libiniparser1 liblzo2-2 libssl3 libuuid1 libzstd1 zlib1g"
KPKG=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null \
         | sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*\).*/\1/p' | head -n 1)
[ -n "$KPKG" ] || die "no linux-image-armmp:armhf in the package lists"
say "armhf packages ($KPKG)"
mkdir -p "$BUILD/debs"
for p in $KPKG $ARM_PKGS; do
  ls "$BUILD/debs/${p}_"*_armhf.deb >/dev/null 2>&1 && continue
  (cd "$BUILD/debs" && timeout 600 apt-get download -q "$p:armhf" >/dev/null 2>&1) \
    || die "downloading $p:armhf"
done
SYSROOT=$BUILD/root
rm -rf "$SYSROOT"
mkdir -p "$SYSROOT"
for d in "$BUILD"/debs/*.deb; do dpkg-deb -x "$d" "$SYSROOT"; done
KVER=$(cd "$SYSROOT/lib/modules" && ls | sort -V | tail -n 1)
KERNEL=$SYSROOT/boot/vmlinuz-$KVER
[ -r "$KERNEL" ] || die "no $KERNEL in $KPKG"
depmod -b "$SYSROOT" "$KVER" || die "depmod for $KVER"

# --- the camera's package (cross) and the host tools -------------------------
# The program under test is the one in the armhf package, unpacked into the
# initramfs as on a camera; envtool is built from its own sources and the
# virtual camera's boot loader code.
say "armhf package of update (scripts/package.sh armhf)"
PKG_DIR=${UPDATE_PKG_BUILD_DIR:-$ROOT/build-pkg}
UPDATE_PKG_BUILD_DIR=$PKG_DIR timeout 1800 "$ROOT/scripts/package.sh" armhf >"$BUILD/package.log" 2>&1 \
  || { cat "$BUILD/package.log"; die "building and checking the armhf package"; }
tail -n 1 "$BUILD/package.log"
DEB=$(ls "$PKG_DIR"/armhf/packages/update_*_armhf.deb | head -n 1)
timeout 900 cmake -S "$ROOT" -B "$BUILD/host" -G Ninja -DUPDATE_BUILD_TESTS=OFF -DUPDATE_WERROR=ON \
  -DCMAKE_BUILD_TYPE=Release >/dev/null || die "configuring the host build"
timeout 900 ninja -C "$BUILD/host" -j2 mkupfw >"$BUILD/host-build.log" 2>&1 \
  || { tail -n 40 "$BUILD/host-build.log"; die "building mkupfw"; }
cp "$BUILD/host/mkupfw" "$BUILD/mkupfw"
CXXFLAGS=(-std=c++20 -O2 -Wall -Wextra -Werror -D_FILE_OFFSET_BITS=64 -I"$ROOT/src")
timeout 300 arm-linux-gnueabihf-g++ -mcpu=cortex-a7 -mfpu=neon-vfpv4 -mfloat-abi=hard -Wno-psabi \
  "${CXXFLAGS[@]}" -static -o "$BUILD/envtool" "$HERE/tools/envtool.cc" \
  "$ROOT/src/platform/sim/boot_loader_env.cpp" \
  || die "building envtool for armhf"
timeout 300 arm-linux-gnueabihf-g++ -mcpu=cortex-a7 -mfpu=neon-vfpv4 -mfloat-abi=hard -Wno-psabi \
  "${CXXFLAGS[@]}" -static -o "$BUILD/jsonq" "$HERE/tools/jsonq.cc" \
  || die "building jsonq for armhf"
timeout 300 arm-linux-gnueabihf-g++ -mcpu=cortex-a7 -mfpu=neon-vfpv4 -mfloat-abi=hard -Wno-psabi \
  "${CXXFLAGS[@]}" -static -o "$BUILD/sigchld-ignored" "$HERE/tools/sigchld-ignored.cc" \
  || die "building sigchld-ignored for armhf"

# --- images and file systems (host side, as for the PC run) -----------------
say "update images"
rm -rf "$WORK"
mkdir -p "$WORK/assets" "$WORK/tmp"
# shellcheck source=../assets.sh
. "$HERE/assets.sh"
# shellcheck source=../host.sh
. "$HERE/host.sh"
make_assets "$WORK/assets" "$WORK/tmp" "$BUILD/mkupfw" >/dev/null || die "making the test assets"

# --- initramfs ----------------------------------------------------------------
say "initramfs"
IR=$WORK/initramfs
mkdir -p "$IR"/{bin,sbin,usr/bin,usr/sbin,lib,usr/lib,proc,sys,dev,tmp,mnt,state,vm/bin,vm/stub,vm/modules}
cp "$SYSROOT/bin/busybox" "$IR/bin/busybox"
# The applet list of the armhf busybox, read by the PC's busybox of the same
# package version (the ARM one cannot run here).
for a in $(/bin/busybox --list); do
  case "$a" in sh|reboot|busybox) continue ;; esac
  [ -e "$IR/bin/$a" ] || ln -s busybox "$IR/bin/$a"
done
cp "$SYSROOT/bin/dash" "$IR/bin/dash"
ln -s dash "$IR/bin/sh"
cp "$HERE/stub-reboot" "$IR/vm/stub/reboot"
cp "$SYSROOT/bin/dash" "$IR/vm/bin/anprd"
MTD_TOOLS="flash_erase nandwrite nanddump mtdinfo ubiattach ubidetach ubimkvol ubinfo ubiformat"
for t in $MTD_TOOLS; do cp "$SYSROOT/usr/sbin/$t" "$IR/usr/sbin/$t"; done
cp "$SYSROOT/usr/bin/lsof" "$IR/usr/bin/lsof"
# The dynamic loader and the shared libraries (the armhf ones, as unpacked).
cp -a "$SYSROOT/lib/ld-linux-armhf.so.3" "$IR/lib/"
cp -a "$SYSROOT/lib/arm-linux-gnueabihf" "$IR/lib/"
mkdir -p "$IR/usr/lib/arm-linux-gnueabihf"
cp -a "$SYSROOT"/usr/lib/arm-linux-gnueabihf/*.so* "$IR/usr/lib/arm-linux-gnueabihf/"
# Kernel modules, in dependency order. armmp builds the zlib compressor as a
# module (UBIFS refuses to load without it) and has virtio over MMIO on the
# virt machine.
vm_pack_modules -d "$SYSROOT" -- nandsim ubi zstd deflate ubifs virtio_mmio virtio_blk
# The camera program: the package unpacked into the root (/usr/sbin/update).
dpkg-deb -x "$DEB" "$IR" || die "unpacking $DEB"
file -b "$IR/usr/sbin/update" | grep -q 'ARM.*statically linked' || die "the packaged update is not a static ARM program"
vm_pack_tool_and_scenarios

# --- boots --------------------------------------------------------------------
say "prepared in $(( $(date +%s) - T0 ))s"
qemu_boot() { # BOOT APPEND
  timeout "$BOOT_TIMEOUT" qemu-system-arm -machine virt -cpu "$CPU" -accel tcg -m "$MEM" -smp 1 \
    -no-reboot -display none -monitor none -serial "file:$WORK/console-$1.log" \
    -kernel "$KERNEL" -initrd "$WORK/initramfs.gz" -append "$2" \
    -drive "file=$WORK/state.img,format=raw,if=none,id=state" -device virtio-blk-device,drive=state
}
vm_boot_all ttyAMA0 qemu_boot "virt, $CPU, tcg"

# --- report -------------------------------------------------------------------
vm_report vm-armhf
