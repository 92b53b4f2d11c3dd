# Helpers for the VM scenarios (sourced by busybox sh inside the VM).
#
# The camera's flash is a nandsim chip with the camera's geometry: 2048-byte
# pages, 64-byte OOB, 512 KiB erase blocks (ID bytes 0x20,0xaa,0x00,0x35:
# 256 MiB, 512 erase blocks). The partitions are created in the camera's
# order, so mtdN is the N-th name of PART_NAMES.

PART_NAMES="uboot env1 env2 ker1 ker2 fs1 fs2 cfg oem rsd ai"
PART_BLOCKS="2 2 2 8 8 40 40 2 2 2 64"
PAGES_PER_BLOCK=256
NANDSIM_KO=/vm/modules/nandsim.ko
ASSETS=/vm/assets
UPDATE=/usr/sbin/update
ENVTOOL=/vm/bin/envtool
JSONQ=/vm/bin/jsonq

FAILED_FILE=/tmp/scenario.failed

# --- checks ---------------------------------------------------------------

note() { echo "  .. $*"; }

fail() {
  echo "  FAILED: $*"
  echo "$*" >> "$FAILED_FILE"
}

ok() { echo "  ok: $*"; }

# expect_eq DESCRIPTION ACTUAL EXPECTED
expect_eq() {
  if [ "$2" = "$3" ]; then ok "$1"; else fail "$1: got [$2], want [$3]"; fi
}

# expect_file_has DESCRIPTION FILE TEXT (fixed string, one line)
expect_file_has() {
  if grep -qF -- "$3" "$2"; then ok "$1"; else fail "$1: [$3] not in $2"; fi
}

expect_file_lacks() {
  if grep -qF -- "$3" "$2"; then fail "$1: [$3] found in $2"; else ok "$1"; fi
}

# run_update OUTFILE ARGS...: runs the camera build, stdout and stderr to
# OUTFILE.out / OUTFILE.err, the exit status in $STATUS; never hangs.
run_update() {
  _out=$1
  shift
  echo "  \$ update $*"
  timeout 180 "$UPDATE" "$@" > "$_out.out" 2> "$_out.err"
  STATUS=$?
  sed 's/^/  | /' "$_out.out"
  sed 's/^/  ! /' "$_out.err"
  echo "  (exit status $STATUS)"
}

# The update log: the code field and the message field (512 bytes).
log_code() { dd if=/mnt/nand/upfw.log bs=256 count=1 2>/dev/null | tr -d '\000' | head -n 1; }
log_msg() { dd if=/mnt/nand/upfw.log bs=256 skip=1 count=1 2>/dev/null | tr -d '\000' | head -n 1; }

# --- the flash -------------------------------------------------------------

# part_index NAME -> N (mtdN)
part_index() {
  _i=0
  for _n in $PART_NAMES; do
    [ "$_n" = "$1" ] && { echo $_i; return 0; }
    _i=$((_i + 1))
  done
  return 1
}

part_dev() { echo "/dev/mtd$(part_index "$1")"; }

# part_block NAME K -> chip erase block number of the partition's K-th block
part_block() {
  _want=$(part_index "$1")
  _first=0
  _i=0
  for _b in $PART_BLOCKS; do
    [ $_i -eq "$_want" ] && { echo $((_first + $2)); return 0; }
    _first=$((_first + _b))
    _i=$((_i + 1))
  done
  return 1
}

# part_page NAME K -> chip page number of the partition's K-th page
part_page() {
  _blk=$(part_block "$1" 0)
  echo $((_blk * PAGES_PER_BLOCK + $2))
}

# Takes down whatever uses the flash: mounts, UBI devices, nandsim.
nand_release() {
  for _m in $(awk '$3 == "ubifs" { print $2 }' /proc/mounts); do umount "$_m" 2>/dev/null; done
  for _d in /sys/class/ubi/ubi[0-9]*; do
    [ -e "$_d" ] || continue
    ubidetach -d "${_d##*ubi}" > /dev/null 2>&1
  done
  umount /proc/mtd 2>/dev/null
  rmmod nandsim 2>/dev/null
  return 0
}

# nand_fresh [nandsim parameters...]: a fresh, erased chip with the camera's
# partitions, and /proc/mtd showing the camera's partition names.
# Fault parameters: badblocks=B,B weakblocks=B:N weakpages=P:N gravepages=P:N
# (chip block and page numbers: part_block, part_page).
nand_fresh() {
  nand_release
  _parts=$(echo $PART_BLOCKS | tr ' ' ',')
  if ! insmod "$NANDSIM_KO" id_bytes=0x20,0xaa,0x00,0x35 "parts=$_parts" "$@"; then
    fail "nandsim did not load with $*"
    return 1
  fi
  # The kernel names the partitions "NAND simulator partition N"; the camera
  # names them. Same lines, the camera's names; the chip's rest is left out.
  awk -v names="$PART_NAMES" 'BEGIN { n = split(names, pn, " ") }
    NR == 1 { print; next }
    { match($0, /partition [0-9]+/)
      if (RSTART == 0) next
      i = substr($0, RSTART + 10, RLENGTH - 10) + 1
      if (i > n) next
      sub(/".*"/, "\"" pn[i] "\"")
      print }' /proc/mtd > /tmp/proc_mtd
  mount --bind /tmp/proc_mtd /proc/mtd
  mkdir -p /mnt/nand /mnt/nand2 /mnt/nand3 /dev/shm
  rm -f /mnt/nand/upfw.log /mnt/nand/lsof.txt /tmp/reboot.log /tmp/updbg /tmp/ai_type /tmp/ai_update
  return 0
}

# wait_until WHAT COMMAND...: runs COMMAND every 0.1 s until it succeeds,
# for at most 10 s (then a failed check named WHAT).
wait_until() {
  _what=$1
  shift
  _tries=0
  until "$@" > /dev/null 2>&1; do
    _tries=$((_tries + 1))
    [ "$_tries" -lt 100 ] || { fail "timed out waiting: $_what"; return 1; }
    sleep 0.1
  done
  return 0
}

# Environment seed: the records and boot strings of a camera running slot 1.
BOOTARGS_FS1="mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc"
BOOTCMD_KER1="nand read 0x82000000 ker1 0x400000; bootm 0x82000000"

# record NAME VERSION SIZE DATE -> the firmware record text
record() { printf 'name:%s\tver:0x%08x\tsize:%u\tdate:0x%08x ' "$1" "$2" "$3" "$4"; }

# env_set NAME=VALUE...: the variables replaced or added in the environment
# the boot loader sees, written to both copies as a commit leaves them, by
# envtool and mtd-utils (not by the program under test).
env_set() {
  rm -rf /tmp/envimg && mkdir -p /tmp/envimg || return 1
  "$ENVTOOL" encode /tmp/envimg "$@" || return 1
  for _n in 1 2; do
    flash_erase -q "/dev/mtd$_n" 0 0 && nandwrite -q -p "/dev/mtd$_n" "/tmp/envimg/env$_n.bin" \
      || return 1
  done
}

# bootloader_boot: one boot as the camera's boot loader makes it (envtool
# boot): a boot of a slot on trial is counted and saved the boot loader's way,
# only the copy that is not current erased and written (mtd-utils). The
# kernel's command line of that boot in BOOTED_ARGS; BOOT_COUNTED is 1 or 0.
bootloader_boot() {
  rm -rf /tmp/bootimg && mkdir -p /tmp/bootimg || return 1
  "$ENVTOOL" boot /tmp/bootimg > /tmp/bootimg/out.txt || return 1
  BOOTED_ARGS=$(sed -n 's/^bootargs //p' /tmp/bootimg/out.txt)
  _dev=$(sed -n 's/^save //p' /tmp/bootimg/out.txt)
  BOOT_COUNTED=0
  [ -n "$_dev" ] || return 0
  BOOT_COUNTED=1
  flash_erase -q "$_dev" 0 0 && nandwrite -q -p "$_dev" /tmp/bootimg/save.bin
}

# seed_camera: an installed camera running slot 1 (old firmware 45.8.0.1 of
# 2023/1/1 in both slots).
seed_camera() {
  env_set \
    "bootargs=$BOOTARGS_FS1" "bootcmd=$BOOTCMD_KER1" \
    "fs1=$(record fs1 0x2d080001 1048576 0x07e70101)" \
    "fs2=$(record fs2 0x2d080001 1048576 0x07e70101)" \
    "ker1=$(record ker1 0x2d080001 1048576 0x07e70101)" \
    "ker2=$(record ker2 0x2d080001 1048576 0x07e70101)" > /tmp/seed.log 2>&1 \
    || { cat /tmp/seed.log; fail "seeding the environment"; return 1; }
  return 0
}

# jsonq [-n] FILE POINTER: a value of the program's JSON output, read by
# tools/jsonq.cc (nlohmann-json), not by the program's code.
jsonq() { "$JSONQ" "$@"; }

# env_get NAME: the variable as the boot loader reads it from flash.
env_get() { "$ENVTOOL" get "$1" 2>/dev/null; }

# Both environment copies: valid CRC, equal data, flags as given.
# expect_env_copies [FLAG0 FLAG1]
expect_env_copies() {
  "$ENVTOOL" check > /tmp/envcheck.txt 2>&1
  sed 's/^/  | /' /tmp/envcheck.txt
  expect_file_has "copy 0 CRC valid${1:+, flag $1}" /tmp/envcheck.txt "copy 0 /dev/mtd1 crc=ok flag=$1"
  expect_file_has "copy 1 CRC valid${2:+, flag $2}" /tmp/envcheck.txt "copy 1 /dev/mtd2 crc=ok flag=$2"
  expect_file_has "both copies hold the same data" /tmp/envcheck.txt "data equal"
  # Counter scheme: a commit writes the other copy with N+1, then the
  # current one with N+2, so copy 0 (chosen) is one ahead of copy 1.
  _f0=$(sed -n 's/^copy 0 .* flag=//p' /tmp/envcheck.txt)
  _f1=$(sed -n 's/^copy 1 .* flag=//p' /tmp/envcheck.txt)
  expect_eq "copy 0's counter one ahead of copy 1's" "$(( (_f1 + 1) % 256 ))" "$_f0"
}

# Bad-block marks of a partition, as the kernel reports them (blocks).
bad_blocks_of() { cat "/sys/class/mtd/mtd$(part_index "$1")/bad_blocks"; }

# mount_ubifs MTDNUM UBINUM VOLNAME DIR: attach and mount, 0 on success.
mount_ubifs() {
  ubiattach -m "$1" -d "$2" > /tmp/ubiattach.log 2>&1 || { cat /tmp/ubiattach.log; return 1; }
  mkdir -p "$4"
  mount -t ubifs "ubi$2:$3" "$4"
}

# save_parts DIR NAME...: raw copies of partitions (data area), for the next boot
save_parts() {
  _dir=$1
  shift
  mkdir -p "$_dir"
  for _p in "$@"; do dd if="$(part_dev "$_p")" of="$_dir/$_p.bin" bs=65536 2>/dev/null; done
}

# restore_parts DIR NAME...: erase and write them back (all-0xFF pages skipped)
restore_parts() {
  _dir=$1
  shift
  for _p in "$@"; do
    flash_erase -q "$(part_dev "$_p")" 0 0 &&
      nandwrite -q -k -p "$(part_dev "$_p")" "$_dir/$_p.bin" || fail "restoring $_p"
  done
}

# The CRC-32 and size of a component file as the image was built from it.
asset_md5() { cat "$ASSETS/$1.md5"; }

# expect_image_a_installed: after "update -u" of image A (or image A signed)
# from slot 1 with its output in /tmp/up.*: the running slot seen, and
# expect_image_a_on_flash.
expect_image_a_installed() {
  expect_file_has "running slot seen" /tmp/up.out "  current is fs1 "
  expect_image_a_on_flash
}

# expect_image_a_on_flash: after "update -u" of image A from slot 1, exit
# status in $STATUS: success, records, boot strings switched to slot 2, the
# kernel's bytes in ker2, and fs2 attached by UBI, mounted, with firmware A's
# files inside.
expect_image_a_on_flash() {
  expect_eq "update exits 0" "$STATUS" 0
  expect_eq "log code" "$(log_code)" 0
  expect_eq "log message" "$(log_msg)" "update success!"
  expect_eq "bootargs switched to fs2" "$(env_get bootargs)" "$(echo "$BOOTARGS_FS1" | sed 's/ubi.mtd=fs1/ubi.mtd=fs2/')"
  expect_eq "bootcmd switched to ker2" "$(env_get bootcmd)" "$(echo "$BOOTCMD_KER1" | sed 's/ker1/ker2/')"
  expect_eq "fs2 record" "$(env_get fs2)" "$(record fs2 0x2d080002 $(stat -c %s "$ASSETS/rootfsA.ubi") 0x07e80101)"
  expect_eq "ker2 record (padded size)" "$(env_get ker2)" "$(record ker2 0x2d080002 1234944 0x07e80101)"
  expect_eq "fs1 record untouched" "$(env_get fs1)" "$(record fs1 0x2d080001 1048576 0x07e70101)"
  expect_env_copies
  if dd if=/dev/mtd4 bs=1234567 count=1 2>/dev/null | cmp -s - "$ASSETS/kernelA.bin"; then
    ok "kernel bytes in ker2"
  else
    fail "kernel bytes in ker2 differ"
  fi
  if mount_ubifs 6 0 rootfs /mnt/newroot; then
    ok "UBI attached to fs2 and UBIFS mounted"
    expect_eq "file inside the new root" "$(cat /mnt/newroot/etc/version)" "camera firmware A"
    expect_eq "payload inside the new root" "$(md5sum < /mnt/newroot/bin/payload | cut -d' ' -f1)" "$(asset_md5 payloadA)"
    umount /mnt/newroot
    ubidetach -d 0 >/dev/null
  else
    fail "UBI/UBIFS on fs2"
  fi
}

# flash_digests FILE: one line per partition, its name and the MD5 of its
# raw dump: data and OOB of every page as the chip holds them (no ECC
# correction).
flash_digests() {
  : > "$1"
  for _p in $PART_NAMES; do
    echo "$_p $(nanddump -q --noecc --oob "$(part_dev "$_p")" | md5sum | cut -d' ' -f1)" >> "$1"
  done
}

# --- benchmarks (bench/) ----------------------------------------------------

# nandsim's timing model set to a typical 2 Gbit SLC NAND with 2 KiB pages:
# tR 25 us, tPROG 250 us, tBERS 2 ms, 25 ns per byte on the bus each way.
# nandsim waits tR (access_delay) plus the page's bus time for every page it
# loads, tPROG (programm_delay) plus the bus time for every page it programs
# and tBERS (erase_delay, ms) for every block it erases.
NAND_T_READ_US=25
NAND_T_PROG_US=250
NAND_T_ERASE_MS=2
NAND_BUS_NS=25
NAND_TIMING="do_delays=1 access_delay=$NAND_T_READ_US programm_delay=$NAND_T_PROG_US erase_delay=$NAND_T_ERASE_MS input_cycle=$NAND_BUS_NS output_cycle=$NAND_BUS_NS"

# The benchmark's boot number (vmbench.rep=N on the kernel command line).
bench_rep() { sed -n 's/.*vmbench\.rep=\([0-9]*\).*/\1/p' /proc/cmdline; }

uptime_s() { cut -d' ' -f1 /proc/uptime; }
# seconds_since T0: seconds from the uptime T0 until now (10 ms steps)
seconds_since() { awk -v a="$1" -v b="$(uptime_s)" 'BEGIN { printf "%.2f", b - a }'; }

# --- flash operation counts. nandsim's timing model waits with udelay() and
# mdelay(): tR (access_delay) once per page it loads, tPROG (programm_delay)
# once per page it programs, the page's bus time with each, and 1 ms
# erase_delay times per block it erases. All of them end in the kernel's
# __const_udelay(us * 0x10c7); a kprobe on it with a histogram trigger keyed
# by the argument counts them, and so the operations the model charged for.
# A kprobe on exec counts the programs started (kprobe_profile). Armed only
# while counting (the probes cost time).
TRACEFS=/sys/kernel/tracing
UDELAY_MULT=4295          # 0x10c7: __const_udelay's loops per microsecond

# count_arm: defines and enables the probes; 0 when the kernel can count.
count_arm() {
  [ -d "$TRACEFS/events" ] || mount -t tracefs nodev "$TRACEFS" 2>/dev/null
  [ -w "$TRACEFS/kprobe_events" ] || return 1
  echo "p:vmbench_delay __const_udelay xloops=%di:u64" >> "$TRACEFS/kprobe_events" 2>/dev/null || return 1
  echo "hist:keys=xloops:vals=hitcount" > "$TRACEFS/events/kprobes/vmbench_delay/trigger" || return 1
  echo 1 > "$TRACEFS/events/kprobes/vmbench_delay/enable" || return 1
  # Programs started (each exec: the shell of every command and what it runs).
  echo "p:vmbench_exec begin_new_exec" >> "$TRACEFS/kprobe_events" 2>/dev/null &&
    echo 1 > "$TRACEFS/events/kprobes/vmbench_exec/enable"
  echo 1 > "$TRACEFS/tracing_on"
  return 0
}

# count_snapshot: "READS PROGRAMS ERASES EXECS" so far (shell built-ins
# only, so that taking it starts no program)
count_snapshot() {
  _r=0 _p=0 _e=0 _x=0
  while read -r _a _b _c _d _e5 _f; do
    [ "$_a $_b" = "{ xloops:" ] || continue
    case $_c in
      $((NAND_T_READ_US * UDELAY_MULT))) _r=$_f ;;
      $((NAND_T_PROG_US * UDELAY_MULT))) _p=$_f ;;
      $((1000 * UDELAY_MULT))) _e=$((_f / NAND_T_ERASE_MS)) ;;
    esac
  done < "$TRACEFS/events/kprobes/vmbench_delay/hist"
  while read -r _a _b _c; do
    [ "$_a" = vmbench_exec ] && _x=$_b
  done < "$TRACEFS/kprobe_profile"
  echo "$_r $_p $_e $_x"
}

# count_hist: every delay counted so far, "MICROSECONDS COUNT" a line
count_hist() {
  sed -n 's/^{ xloops: *\([0-9]*\) } hitcount: *\([0-9]*\).*/\1 \2/p' \
    "$TRACEFS/events/kprobes/vmbench_delay/hist" | awk -v m=$UDELAY_MULT '{ printf "%g %d\n", $1 / m, $2 }'
}

# count_disarm: removes the probes (before nandsim is unloaded).
count_disarm() {
  echo 0 > "$TRACEFS/events/kprobes/vmbench_delay/enable" 2>/dev/null
  echo 0 > "$TRACEFS/events/kprobes/vmbench_exec/enable" 2>/dev/null
  echo "!hist:keys=xloops:vals=hitcount" > "$TRACEFS/events/kprobes/vmbench_delay/trigger" 2>/dev/null
  echo > "$TRACEFS/kprobe_events" 2>/dev/null
  return 0
}

# count_diff "R0 P0 E0 X0" "R1 P1 E1 X1" -> "R P E X"
count_diff() { echo "$1 $2" | awk '{ printf "%d %d %d %d\n", $5 - $1, $6 - $2, $7 - $3, $8 - $4 }'; }

# --- the benchmark's camera and pipelines

# bench_seed: seed_camera plus the installed bootloader's record (older than
# the image's, same memory variant), so that the image's bootloader is written.
bench_seed() {
  seed_camera || return 1
  env_set "uboot=$(record uboot "$BENCH_UBOOT_RECORD" 1048576 0x07e70101)" \
    > /tmp/seed.log 2>&1 || { cat /tmp/seed.log; fail "seeding the bootloader record"; return 1; }
}
BENCH_UBOOT_RECORD=0x2d030201

# tools_part NAME FILE [NANDWRITE-OPTION...]: what the standard tools do for
# one partition: erase it, write the file, dump the written length back and
# take its CRC-32 (checked against FILE's).
tools_part() {
  _name=$1 _file=$2
  shift 2
  _dev=$(part_dev "$_name")
  _len=$(stat -c %s "$_file")
  flash_erase -q "$_dev" 0 0 || { fail "flash_erase $_dev"; return 1; }
  nandwrite -q -p "$@" "$_dev" "$_file" || { fail "nandwrite $* $_dev"; return 1; }
  _crc=$(nanddump -q --bb=skipbad -l "$_len" "$_dev" | crc32 | cut -c1-8)
  [ "$_crc" = "$(cat "${_file%.bin}.crc")" ] || { fail "mtd-utils read-back CRC of $_name: $_crc"; return 1; }
}

# bench_update OUT: one "update -u" of /dev/shm/updateFM.bin; its time in
# BENCH_T, output in OUT.out/OUT.err; checks that it succeeded and read back
# the kernel and the root filesystem.
bench_update() {
  _t0=$(uptime_s)
  timeout 900 "$UPDATE" -u > "$1.out" 2> "$1.err"
  _st=$?
  BENCH_T=$(seconds_since "$_t0")
  if [ "$_st" != 0 ]; then
    fail "update -u exited $_st"
    sed 's/^/  ! /' "$1.err"
    tail -n 20 "$1.out" | sed 's/^/  | /'
    return 1
  fi
  for _c in kernel rootfs; do
    grep -qF "image_crc = 0x$(cat "$ASSETS/$_c.crc"), 0x$(cat "$ASSETS/$_c.crc")" "$1.out" \
      || { fail "$_c not read back by update -u"; return 1; }
  done
  return 0
}

# bench_back_to_slot1: the boot strings of slot 1 again, as on a camera that
# runs the image just installed from slot 1 (for a reinstall of the same image).
bench_back_to_slot1() {
  env_set "bootargs=$BOOTARGS_FS1" "bootcmd=$BOOTCMD_KER1" > /tmp/seed.log 2>&1 \
    || { cat /tmp/seed.log; fail "switching back to slot 1"; return 1; }
}
