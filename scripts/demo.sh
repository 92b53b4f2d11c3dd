#!/usr/bin/env bash
# The update tool at work on a virtual camera.
#
# Builds everything (scripts/build.sh), lays out a virtual camera that runs
# slot 1 (kernel "ker1", root filesystem "fs1"), builds an update image with
# a bootloader, a kernel, a root filesystem and an AI component, installs it
# with `update -u` into slot 2, reboots the camera into slot 2 and installs
# a second image back into slot 1. Working files live in a temporary
# directory that is removed at the end (DEMO_KEEP=1 keeps it).
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD

scripts/build.sh

BIN=$REPO/build
WORK=$(mktemp -d "${TMPDIR:-/tmp}/update-demo.XXXXXX")
if [[ "${DEMO_KEEP:-0}" == 1 ]]; then
  trap 'echo; echo "(working files kept in $WORK)"' EXIT
else
  trap 'rm -rf "$WORK"' EXIT
fi
CAM=$WORK/camera

if [[ -t 1 ]]; then BOLD=$'\033[1m' PLAIN=$'\033[0m'; else BOLD='' PLAIN=''; fi
step() { printf '\n%s=== %s%s\n' "$BOLD" "$*" "$PLAIN"; }
note() { printf '    %s\n' "$@"; }
# Runs the camera's update program (the virtual-camera build) and shows the
# command line as it would be typed on the camera.
cam() {
  printf '\n  camera# update %s\n' "$*"
  UPDATE_SIM_ROOT=$CAM "$BIN/update-sim" "$@"
}
boot_strings() {
  UPDATE_SIM_ROOT=$CAM "$BIN/update-sim" --show | grep -E '^boot(args|cmd)=' | sed 's/^/    /'
}
kernel_cmdline() { printf '    /proc/cmdline: %s\n' "$(cat "$CAM/proc/cmdline")"; }
show_log() {
  # Two 256-byte fields: the result code, then the message.
  printf '    result code: %s\n' "$(head -c 256 "$CAM/mnt/nand/upfw.log" | tr -d '\0\n')"
  printf '    message    : %s\n' "$(tail -c 256 "$CAM/mnt/nand/upfw.log" | tr -d '\0' | head -n 1)"
}
# Runs "update -u" with its output kept in FILE; stops the demo on failure.
install_image() { # FILE
  local rc=0
  cam -u >"$1" 2>&1 || rc=$?
  note "Exit status: $rc (0 is success)."
  if [[ $rc != 0 ]]; then cat "$1"; exit 1; fi
}
# Component files of a given size with recognisable content.
make_file() { # FILE BYTES TEXT
  { yes "$3" || true; } | head -c "$2" >"$1"
}

step "1. A virtual camera running slot 1"
"$BIN/mkcamera" "$CAM" --slot 1 \
  --env "bootargs=mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc" \
  --env "bootcmd=nand read 0x82000000 ker1 0x400000; bootm 0x82000000" \
  --env "bootdelay=1" \
  --record uboot=45.3.5.47,131072,2023/1/1 \
  --record ker1=45.8.0.1,2097152,2023/1/1 --record fs1=45.8.0.1,4194304,2023/1/1 \
  --record ker2=45.8.0.1,2097152,2023/1/1 --record fs2=45.8.0.1,4194304,2023/1/1 \
  --record ai=45.8.0.1,524288,2023/1/1
note "The camera lives in $CAM: its NAND partitions are files under dev/"
note "(uboot, env1, env2, ker1, ker2, fs1, fs2, cfg, oem, rsd, ai), the kernel's"
note "views under proc/. Two slots hold a kernel and a root filesystem each;"
note "the boot environment (env1/env2) says which slot boots."
kernel_cmdline
note "Boot strings in the environment:"
boot_strings
note "Installed firmware, as the tool reports it (\"current\" marks the slot that boots):"
cam -v

step "2. An update image: bootloader, kernel, root filesystem, AI"
make_file "$WORK/uboot.bin" 200000 "bootloader 45.3.5.48"
make_file "$WORK/kernel.bin" 1500000 "kernel 45.8.2.3"
make_file "$WORK/rootfs.bin" 3000000 "root filesystem 45.8.2.3"
make_file "$WORK/ai.bin" 300000 "AI models 45.8.2.3"
"$BIN/mkupfw" "$WORK/update-1.bin" --ai-val 1 \
  --comp "1:uboot:$WORK/uboot.bin:45.3.5.48:2023/10/26" \
  --comp "2:kernel:$WORK/kernel.bin:45.8.2.3:2023/10/26:0x80008000" \
  --comp "3:rootfs:$WORK/rootfs.bin:45.8.2.3:2023/10/26" \
  --comp "6:ai:$WORK/ai.bin:45.8.2.3:2023/10/26"
cp "$WORK/update-1.bin" "$CAM/dev/shm/updateFM.bin"
note "Built with mkupfw and copied to the camera's default image path"
note "/dev/shm/updateFM.bin. Its header:"
cam -l

note "What installing it would do, writing nothing yet (update --plan IMAGE):"
# The simulation's own records of the shell commands and MDIO accesses it
# served are left out: they are not the camera's state.
camera_sum() { (cd "$CAM" && find . -type f ! -path ./sim/commands.log ! -path ./sim/mdio.log -exec md5sum {} + | sort | md5sum); }
sum_before=$(camera_sum)
cam --plan /dev/shm/updateFM.bin | sed -n '/^Plan for /,$p' | sed 's/^/      /'
[[ "$(camera_sum)" == "$sum_before" ]] || { echo "--plan changed the camera"; exit 1; }
note "(every file of the camera, flash and environment included, is as before)"

step "3. Installing it: update -u"
note "The tool checks that the image suits the camera, verifies every CRC-32,"
note "writes the bootloader and AI partition in place and the kernel and root"
note "filesystem into slot 2 (the one not running), reads every partition back,"
note "records the new versions and only then switches the boot strings to slot 2."
install_image "$WORK/update-1.out"
note "What it printed about each partition:"
sed -n '/Get old ptb/,$p' "$WORK/update-1.out" |
  grep -E '^(Update .* partition|dev |size|version)|current is|end UPFW' | sed 's/^/      /' || true
note "(full output: $(wc -l <"$WORK/update-1.out") lines)"
note "The update log /mnt/nand/upfw.log, which the camera software reads:"
show_log
note "Installed firmware now (slot 2 holds the new kernel and filesystem):"
cam -v
note "Boot strings, switched to slot 2:"
boot_strings
note "The running kernel still says slot 1; the switch takes effect at the next boot:"
kernel_cmdline

note "The same information for programs: update -v --json (schema in docs/json.md):"
cam -v --json | sed 's/^/      /'

step "4. Rebooting the camera into slot 2"
note "update -S 2 names slot 2 in the boot strings (they already do) and reboots;"
note "the virtual camera boots with the environment's bootargs as its command line."
cam -S 2
kernel_cmdline
cam -v

step "5. A second image goes back into slot 1"
make_file "$WORK/uboot.bin" 200000 "bootloader 45.3.5.47"
make_file "$WORK/kernel.bin" 1500000 "kernel 45.8.2.4"
make_file "$WORK/rootfs.bin" 3000000 "root filesystem 45.8.2.4"
"$BIN/mkupfw" "$WORK/update-2.bin" --ai-val 1 \
  --comp "1:uboot:$WORK/uboot.bin:45.3.5.47:2023/1/1" \
  --comp "2:kernel:$WORK/kernel.bin:45.8.2.4:2023/11/30:0x80008000" \
  --comp "3:rootfs:$WORK/rootfs.bin:45.8.2.4:2023/11/30"
cp "$WORK/update-2.bin" "$CAM/dev/shm/updateFM.bin"
note "This image carries a kernel, a root filesystem and the older bootloader"
note "45.3.5.47, but no AI component. A bootloader is never taken back to a lower"
note "version (nor to another memory variant, the third number), and the AI"
note "partition is only rewritten with an AI component: both are left as they are."
note "This time with the run's result as JSON on standard output (update -u --json);"
note "on a terminal a progress line would show on standard error as it goes."
rc=0
cam -u --json >"$WORK/update-2.json" 2>"$WORK/update-2.out" || rc=$?
note "Exit status: $rc (0 is success)."
if [[ $rc != 0 ]]; then cat "$WORK/update-2.out"; exit 1; fi
grep -E '"(code|message|slot_before|slot_after|partition|bytes_written|readback_crc)"' \
  "$WORK/update-2.json" | sed 's/^ */      /'
note "The human text of the same run went to /dev/null; its standard error:"
sed 's/^/      /' "$WORK/update-2.out"
note "The update log:"
show_log
note "Boot strings, switched back to slot 1:"
boot_strings
note "Rebooting into slot 1:"
cam -S 1
kernel_cmdline
note "Installed firmware: the new slot 1, the previous update kept in slot 2:"
cam -v

step "Done"
note "The camera ran slot 1, installed 45.8.2.3 into slot 2, booted it, and"
note "installed 45.8.2.4 back into slot 1, which it now runs."
