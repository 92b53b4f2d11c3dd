#!/usr/bin/env bash
# Runs the camera build of `update` against the real Linux MTD stack in a
# QEMU VM: nandsim with the camera's geometry and partitions, the real MTD
# character devices, bad-block marks, flash_erase, UBI and UBIFS.
#
#   tests/vm/run.sh [SCENARIO-GLOB]
#   tests/vm/run.sh --bench [SCENARIO-GLOB]   # the benchmarks of bench/
#   tests/vm/run.sh --arch armhf [SCENARIO-GLOB]   # opt-in: emulated ARM, arm/run.sh
#
# Builds `update` statically (build-vm/static), builds the update images and
# root filesystems, packs an initramfs (busybox, the kernel's MTD/UBI
# modules, mtd-utils, the scenarios), boots the VM once per boot number that
# the scenarios name, and reads the VMTEST lines back from the serial
# console. Exit status 0 only when every scenario passed.
#
# Environment: VM_BUILD_DIR (default ROOT/build-vm), VM_TIMEOUT (seconds per
# boot, default 900), VM_ACCEL (tcg, the default, or kvm), VM_MEM (MiB,
# default 1024; 2048 with --bench), VMTEST_TIMEOUT (seconds per scenario,
# default 300; 2100 with --bench; VM_TIMEOUT 2400), VMBENCH_ROUNDS (passed to the benchmarks),
# VMBENCH_BOOTS (--bench: boots of the same benchmarks, default 3),
# VMBENCH_TREE_MIB (--bench: MiB of files in the root filesystem, default 48).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${VM_BUILD_DIR:-$ROOT/build-vm}
# --arch armhf (opt-in, not part of the default run): the same scenarios on an
# emulated 32-bit ARM machine with Debian's armhf kernel, by arm/run.sh.
if [ "${1:-}" = --arch ]; then
  [ "${2:-}" = armhf ] || { echo "vm: unknown architecture '${2:-}' (known: armhf)" >&2; exit 2; }
  shift 2
  exec "$HERE/arm/run.sh" "$@"
fi
# --bench: the scenarios of bench/ (not part of the test run) instead.
BENCH=0
[ "${1:-}" = --bench ] && { BENCH=1; shift; }
SCENARIOS=$HERE/scenarios
WORK=$BUILD/vm
MEM=${VM_MEM:-1024}
if [ $BENCH = 1 ]; then SCENARIOS=$HERE/bench; WORK=$BUILD/vm-bench; MEM=${VM_MEM:-2048}; fi
ONLY=${1:-}
BOOT_TIMEOUT=${VM_TIMEOUT:-900}
if [ $BENCH = 1 ]; then
  BOOT_TIMEOUT=${VM_TIMEOUT:-2400}; VMTEST_TIMEOUT=${VMTEST_TIMEOUT:-2100}
  # Ratios need several boots: absolute times move between boots.
  export VM_BOOT_REPEAT=${VMBENCH_BOOTS:-3}
fi
T0=$(date +%s)

say() { echo "vm: $*"; }
die() { echo "vm: FAILED: $*" >&2; exit 1; }

# --- packages ---------------------------------------------------------------
say "packages"
timeout 900 "$ROOT/scripts/install-deps.sh" qemu-system-x86 linux-image-amd64 mtd-utils \
  busybox-static cpio dash lsof cmake ninja-build g++ pkg-config python3 nlohmann-json3-dev libsodium-dev >/dev/null \
  || die "installing the packages"

KVER=$(cd /lib/modules && ls -d *-amd64 2>/dev/null | sort -V | tail -n 1)
[ -n "$KVER" ] || die "no linux-image-amd64 modules under /lib/modules"
KERNEL=/boot/vmlinuz-$KVER
[ -r "$KERNEL" ] || die "no readable $KERNEL"

# --- the static camera build ------------------------------------------------
say "static build of update"
mkdir -p "$BUILD"
timeout 900 cmake -S "$ROOT" -B "$BUILD/static" -G Ninja -DUPDATE_BUILD_TESTS=OFF -DUPDATE_WERROR=ON \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null \
  || die "configuring the static build"
timeout 900 ninja -C "$BUILD/static" -j2 update update_core platform_linux mkupfw >"$BUILD/static-build.log" 2>&1 \
  || { tail -n 40 "$BUILD/static-build.log"; die "building update statically"; }
LIBS=(-Wl,--start-group "$BUILD/static/libupdate_core.a" "$BUILD/static/libplatform_linux.a" -Wl,--end-group)
CXXFLAGS=(-std=c++20 -O2 -Wall -Wextra -Werror -D_FILE_OFFSET_BITS=64 -I"$ROOT/src")
timeout 300 g++ "${CXXFLAGS[@]}" -static -o "$BUILD/envtool" "$HERE/tools/envtool.cc" \
  "$ROOT/src/platform/sim/boot_loader_env.cpp" \
  || die "building envtool"
timeout 300 g++ "${CXXFLAGS[@]}" -static -o "$BUILD/jsonq" "$HERE/tools/jsonq.cc" || die "building jsonq"
timeout 300 g++ "${CXXFLAGS[@]}" -static -o "$BUILD/sigchld-ignored" "$HERE/tools/sigchld-ignored.cc" \
  || die "building sigchld-ignored"
cp "$BUILD/static/mkupfw" "$BUILD/mkupfw"
{ ldd "$BUILD/static/update" 2>&1 || true; } | grep -q 'not a dynamic' || die "build-vm/static/update is not static"

# --- images and file systems (host side) ------------------------------------
say "update images"
rm -rf "$WORK"
mkdir -p "$WORK/assets" "$WORK/tmp"
# shellcheck source=assets.sh
. "$HERE/assets.sh"
# shellcheck source=host.sh
. "$HERE/host.sh"
if [ $BENCH = 1 ]; then
  # A real bootloader for the benchmark's image (assets.sh falls back without it).
  timeout 900 "$ROOT/scripts/install-deps.sh" u-boot-qemu >/dev/null || say "no u-boot-qemu"
  # shellcheck source=bench/assets.sh
  . "$HERE/bench/assets.sh"
  make_bench_assets "$WORK/assets" "$WORK/tmp" "$BUILD/mkupfw" || die "making the benchmark assets"
else
  make_assets "$WORK/assets" "$WORK/tmp" "$BUILD/mkupfw" || die "making the test assets"
fi

# --- initramfs ----------------------------------------------------------------
say "initramfs"
IR=$WORK/initramfs
mkdir -p "$IR"/{bin,sbin,usr/bin,usr/sbin,lib,lib64,proc,sys,dev,tmp,mnt,state,vm/bin,vm/stub,vm/modules}
cp /bin/busybox "$IR/bin/busybox"
for a in $(/bin/busybox --list); do
  case "$a" in sh|reboot|busybox) continue ;; esac
  [ -e "$IR/bin/$a" ] || ln -s busybox "$IR/bin/$a"
done
# The system shell is dash: busybox's shell would run its own "reboot".
cp /bin/dash "$IR/bin/dash"
ln -s dash "$IR/bin/sh"
cp "$HERE/stub-reboot" "$IR/vm/stub/reboot"
# A copy of the shell named like the camera's application, for the busy test.
cp /bin/dash "$IR/vm/bin/anprd"
# mtd-utils and their libraries.
MTD_TOOLS="flash_erase nandwrite nanddump mtdinfo ubiattach ubidetach ubimkvol ubinfo ubiformat"
for t in $MTD_TOOLS; do cp "/usr/sbin/$t" "$IR/usr/sbin/$t"; done
cp /usr/bin/lsof "$IR/usr/bin/lsof"
for bin in /bin/dash /usr/bin/lsof $(for t in $MTD_TOOLS; do echo /usr/sbin/$t; done); do
  ldd "$bin" | awk '/=>/ { print $3 } /^\t\/lib/ { print $1 }' | while read -r lib; do
    [ -n "$lib" ] && [ -e "$lib" ] || continue
    mkdir -p "$IR$(dirname "$lib")"
    cp -L "$lib" "$IR$lib"
  done
done
# Kernel modules, in dependency order.
vm_pack_modules -- nandsim ubi zstd ubifs virtio_pci virtio_blk
vm_pack_tool_and_scenarios

# --- boots --------------------------------------------------------------------
# TCG by default: the machines' /dev/kvm (nested) does not boot this VM.
ACCEL=${VM_ACCEL:-tcg}
qemu_boot() { # BOOT APPEND
  timeout "$BOOT_TIMEOUT" qemu-system-x86_64 -machine q35 -accel "$ACCEL" -m "$MEM" -smp 1 \
    -no-reboot -display none -monitor none -serial "file:$WORK/console-$1.log" \
    -kernel "$KERNEL" -initrd "$WORK/initramfs.gz" -append "$2" \
    -drive "file=$WORK/state.img,format=raw,if=virtio"
}
vm_boot_all ttyS0 qemu_boot "$ACCEL"

# --- report -------------------------------------------------------------------
vm_report vm
