# --plan and then the update, on the real MTD stack. The camera runs slot 1
# with an " ip=" token in its boot arguments; its bootloader record is newer
# than the image's bootloader (not written), its AI partition already holds
# the image's AI component (unchanged: not rewritten) and has no record;
# both partitions carry a mark outside the component. --plan, as text and
# as JSON, changes no byte of any partition, no record or boot string, no
# file under /mnt or /dev/shm, and asks for no reboot. Then the update runs,
# and the flash and the environment, read back with dd, envtool and jsonq
# (not with the program), show exactly what the plan's JSON named: the
# partitions to be written hold the components and are erased after them,
# the partitions not written or unchanged were not erased (marks kept), no
# other partition changed, the boot strings are the plan's "after" ones and
# exactly the records the plan listed changed, from its "before" to its
# "after" values.

PLAN_IMAGE=/dev/shm/updateFM.bin
BOOTARGS_IP=$(echo "$BOOTARGS_FS1" | sed 's/ubi.mtd=fs1/ubi.mtd=fs1 ip=10.0.0.9:::::eth0/')
BOOTARGS_FS2=$(echo "$BOOTARGS_FS1" | sed 's/ubi.mtd=fs1/ubi.mtd=fs2/')
BOOTCMD_KER2=$(echo "$BOOTCMD_KER1" | sed 's/ker1/ker2/')
MARK=MARK-OUTSIDE-THE-COMPONENT

# flash_snapshot FILE: per partition its name, the MD5 of its data and its
# bad blocks; then every record and boot string as the boot loader reads it.
flash_snapshot() {
  : > "$1"
  for _n in $PART_NAMES; do
    echo "$_n $(md5sum < "$(part_dev "$_n")" | cut -d' ' -f1) $(bad_blocks_of "$_n")" >> "$1"
  done
  for _n in bootargs bootcmd $PART_NAMES; do echo "$_n=$(env_get "$_n")" >> "$1"; done
}

# files_snapshot FILE: every file under /mnt and /dev/shm with its MD5, and
# whether a reboot was asked for.
files_snapshot() {
  find /mnt /dev/shm -type f | sort | while read -r _f; do
    echo "$_f $(md5sum < "$_f" | cut -d' ' -f1)"
  done > "$1"
  [ -e /tmp/reboot.log ] && echo "reboot asked for" >> "$1"
  return 0
}

# expect_same WHAT BEFORE AFTER: two snapshots are equal
expect_same() {
  if cmp -s "$2" "$3"; then ok "$1 unchanged"; else diff "$2" "$3"; fail "$1 changed"; fi
}

snap_md5() { sed -n "s/^$2 \([0-9a-f]*\) .*/\1/p" "$1"; }
snap_var() { sed -n "s/^$2=//p" "$1"; }

# The record text of a RECORD of the plan's JSON: version "45.3.5.48" ->
# 0x2d030530, date "2024/1/1" -> 0x07e80101; "" for a record that is not
# there (no name).
version_hex() { printf '0x%02x%02x%02x%02x' $(echo "$1" | tr . ' '); }
date_hex() { printf '0x%04x%02x%02x' $(echo "$1" | tr / ' '); }
json_record() { # FILE POINTER
  _name=$(jsonq "$1" "$2/partition")
  [ -n "$_name" ] || return 0
  record "$_name" "$(version_hex "$(jsonq "$1" "$2/version")")" \
    "$(jsonq "$1" "$2/size")" "$(date_hex "$(jsonq "$1" "$2/date")")"
}

# Per component kind: its own file (the image's bytes before the image's
# padding), the image's padding unit, and its partition when it is not
# written (the plan names none then).
asset_of() {
  case $1 in
    bld) echo "$ASSETS/uboot.bin" ;;
    ker) echo "$ASSETS/kernelA.bin" ;;
    fs) echo "$ASSETS/rootfsA.ubi" ;;
    ai) echo "$ASSETS/ai.ubi" ;;
  esac
}
align_of() { if [ "$1" = bld ]; then echo 131072; else echo 2048; fi; }
home_of() { if [ "$1" = bld ]; then echo uboot; else echo "$1"; fi; }
# The offset of the mark in a partition that has one.
mark_at() { if [ "$1" = uboot ]; then echo 524288; else echo "$AI_LAST"; fi; }

# holds DEV FILE: DEV starts with FILE's bytes
holds() {
  _len=$(stat -c %s "$2")
  dd if="$1" bs=65536 count=$(( (_len + 65535) / 65536 )) 2>/dev/null | head -c "$_len" | cmp -s - "$2"
}

# erased_from DEV OFFSET: every byte from OFFSET to the end of DEV is 0xFF
erased_from() { [ "$(tail -c +$(($2 + 1)) "$1" | tr -d '\377' | wc -c)" = 0 ]; }

note "the camera: slot 1, ip= token, a newer bootloader record, the image's AI component on flash"
nand_fresh || return 1
seed_camera || return 1
AI_LAST=$(( $(cat /sys/class/mtd/mtd10/size) - 524288 ))
env_set "bootargs=$BOOTARGS_IP" "uboot=$(record uboot 0x2d030531 300000 0x07e70101)" \
  > /dev/null 2>&1 || fail "seeding bootargs and the uboot record"
printf '%s' "$MARK" > /tmp/mark
nandwrite -q -p /dev/mtd0 "$ASSETS/uboot.bin" || fail "bootloader into uboot"
nandwrite -q -p -s "$(mark_at uboot)" /dev/mtd0 /tmp/mark || fail "mark into uboot block 1"
nandwrite -q -p /dev/mtd10 "$ASSETS/ai.ubi" || fail "AI component into ai"
nandwrite -q -p -s "$(mark_at ai)" /dev/mtd10 /tmp/mark || fail "mark into the last block of ai"
cp "$ASSETS/imageP.bin" "$PLAN_IMAGE"
flash_snapshot /tmp/flash.0
files_snapshot /tmp/files.0

note "--plan, text"
run_update /tmp/plan --plan "$PLAN_IMAGE"
expect_eq "plan exits 0" "$STATUS" 0
flash_snapshot /tmp/flash.1
files_snapshot /tmp/files.1
expect_same "text plan: flash, records and boot strings" /tmp/flash.0 /tmp/flash.1
expect_same "text plan: files and reboots" /tmp/files.0 /tmp/files.1
sed -n '/^Plan for /,$p' /tmp/plan.out > /tmp/plan.txt
cat > /tmp/plan.want <<EOF
Plan for $PLAN_IMAGE: running system 1, new system 2
bootloader:
  installed 45.3.5.49 (2023-01-01), image 45.3.5.48 (2024-01-01): not written (older than installed)
kernel: /dev/mtd4 (ker2), 1234944 of 4194304 bytes
  installed 45.8.0.1 (2023-01-01), image 45.8.0.2 (2024-01-01): written (always)
root filesystem: /dev/mtd6 (fs2), $(stat -c %s "$ASSETS/rootfsA.ubi") of 20971520 bytes
  installed 45.8.0.1 (2023-01-01), image 45.8.0.2 (2024-01-01): written (always)
AI partition: /dev/mtd10 (ai), $(stat -c %s "$ASSETS/ai.ubi") of 33554432 bytes
  installed 0.0.0.0 (0000-00-00), image 45.8.0.2 (2024-01-01): unchanged: not rewritten (content differs)
bootargs before: $BOOTARGS_IP
bootargs after:  $BOOTARGS_FS2
bootcmd before: $BOOTCMD_KER1
bootcmd after:  $BOOTCMD_KER2
record ker2: ker2 45.8.0.1 (2023-01-01) 1048576 bytes -> ker2 45.8.0.2 (2024-01-01) 1234944 bytes
record fs2: fs2 45.8.0.1 (2023-01-01) 1048576 bytes -> fs2 45.8.0.2 (2024-01-01) $(stat -c %s "$ASSETS/rootfsA.ubi") bytes
record ai:  0.0.0.0 (0000-00-00) 0 bytes -> ai 45.8.0.2 (2024-01-01) $(stat -c %s "$ASSETS/ai.ubi") bytes
EOF
if cmp -s /tmp/plan.want /tmp/plan.txt; then ok "the plan's text"; else
  diff /tmp/plan.want /tmp/plan.txt; fail "the plan's text differs"; fi

note "--plan, JSON"
run_update /tmp/planj --json --plan "$PLAN_IMAGE"
P=/tmp/planj.out
expect_eq "JSON plan exits 0" "$STATUS" 0
expect_eq "JSON plan: standard error as with the text" "$(cat /tmp/planj.err)" "$(cat /tmp/plan.err)"
flash_snapshot /tmp/flash.2
files_snapshot /tmp/files.2
expect_same "JSON plan: flash, records and boot strings" /tmp/flash.0 /tmp/flash.2
expect_same "JSON plan: files and reboots" /tmp/files.0 /tmp/files.2
expect_eq "JSON: code" "$(jsonq $P /code)" 0
expect_eq "JSON: plan code, message, refusal" \
  "$(jsonq $P /plan/code) [$(jsonq $P /plan/message)] $(jsonq $P /plan/refused_by_preflight)" "0 [] false"
expect_eq "JSON: image" "$(jsonq $P /plan/image)" "$PLAN_IMAGE"
expect_eq "JSON: slots" "$(jsonq $P /plan/slot_before) $(jsonq $P /plan/slot_after)" "1 2"
expect_eq "JSON: bootargs before" "$(jsonq $P /plan/bootargs_before)" "$BOOTARGS_IP"
expect_eq "JSON: bootargs after" "$(jsonq $P /plan/bootargs_after)" "$BOOTARGS_FS2"
expect_eq "JSON: bootcmd before" "$(jsonq $P /plan/bootcmd_before)" "$BOOTCMD_KER1"
expect_eq "JSON: bootcmd after" "$(jsonq $P /plan/bootcmd_after)" "$BOOTCMD_KER2"
N=$(jsonq -n $P /plan/components) || N=0
DECISIONS=
i=0
while [ $i -lt "$N" ]; do
  DECISIONS="$DECISIONS $(jsonq $P /plan/components/$i/component)=$(jsonq $P /plan/components/$i/decision | tr ' ' _)"
  i=$((i + 1))
done
expect_eq "JSON: the components and their decisions" "$DECISIONS" \
  " bld=not_written ker=written fs=written ai=unchanged:_not_rewritten"

note "the update"
run_update /tmp/up -u
expect_eq "update exits 0" "$STATUS" 0
expect_eq "log message" "$(log_msg)" "update success!"
flash_snapshot /tmp/flash.3

note "what the update wrote, against the plan's JSON"
WRITTEN_PARTS=" env1 env2"
i=0
while [ $i -lt "$N" ]; do
  C=/plan/components/$i
  comp=$(jsonq $P $C/component)
  decision=$(jsonq $P $C/decision)
  file=$(asset_of "$comp")
  align=$(align_of "$comp")
  expect_eq "$comp: size (its file padded)" "$(jsonq $P $C/size)" \
    $(( ($(stat -c %s "$file") + align - 1) / align * align ))
  if [ "$decision" = "not written" ]; then
    part=$(home_of "$comp")
    expect_eq "$comp: no device, no partition" "$(jsonq $P $C/device) $(jsonq $P $C/partition)" "null null"
  else
    part=$(jsonq $P $C/partition)
    expect_eq "$comp: device of $part" "$(jsonq $P $C/device)" "$(part_dev "$part")"
    expect_eq "$comp: capacity of $part (no bad blocks)" "$(jsonq $P $C/capacity)" \
      "$(cat /sys/class/mtd/mtd$(part_index "$part")/size)"
  fi
  dev=$(part_dev "$part")
  if holds "$dev" "$file"; then ok "$comp: $part holds the component"; else
    fail "$comp: $part does not hold the component"; fi
  case $decision in
    written)
      WRITTEN_PARTS="$WRITTEN_PARTS $part"
      if erased_from "$dev" "$(stat -c %s "$file")"; then ok "$comp: $part erased after the component"; else
        fail "$comp: $part holds more than the component"; fi
      ;;
    "unchanged: not rewritten"|"not written")
      expect_eq "$comp: $part not erased (mark kept)" \
        "$(dd if="$dev" bs=1 skip="$(mark_at "$part")" count=${#MARK} 2>/dev/null)" "$MARK"
      ;;
    *) fail "$comp: unknown decision [$decision]" ;;
  esac
  if [ "$decision" = "unchanged: not rewritten" ]; then
    expect_file_has "$comp: the run says unchanged" /tmp/up.out "Update $part partition: unchanged, not rewritten"
  fi
  i=$((i + 1))
done
CHANGED_PARTS=
WANT_PARTS=
for n in $PART_NAMES; do
  [ "$(snap_md5 /tmp/flash.2 "$n")" = "$(snap_md5 /tmp/flash.3 "$n")" ] || CHANGED_PARTS="$CHANGED_PARTS $n"
  case "$WRITTEN_PARTS " in *" $n "*) WANT_PARTS="$WANT_PARTS $n" ;; esac
done
expect_eq "exactly the partitions the plan writes (and the environment's) changed" "$CHANGED_PARTS" "$WANT_PARTS"

expect_eq "bootargs before as planned" "$(snap_var /tmp/flash.2 bootargs)" "$(jsonq $P /plan/bootargs_before)"
expect_eq "bootargs after as planned" "$(env_get bootargs)" "$(jsonq $P /plan/bootargs_after)"
expect_eq "bootcmd before as planned" "$(snap_var /tmp/flash.2 bootcmd)" "$(jsonq $P /plan/bootcmd_before)"
expect_eq "bootcmd after as planned" "$(env_get bootcmd)" "$(jsonq $P /plan/bootcmd_after)"
R=$(jsonq -n $P /plan/records) || R=0
PLANNED_RECORDS=
j=0
while [ $j -lt "$R" ]; do
  name=$(jsonq $P /plan/records/$j/after/partition)
  PLANNED_RECORDS="$PLANNED_RECORDS $name"
  expect_eq "record $name before as planned" "$(snap_var /tmp/flash.2 "$name")" \
    "$(json_record $P /plan/records/$j/before)"
  expect_eq "record $name after as planned" "$(env_get "$name")" "$(json_record $P /plan/records/$j/after)"
  j=$((j + 1))
done
CHANGED_RECORDS=
for n in $PART_NAMES; do
  [ "$(snap_var /tmp/flash.2 "$n")" = "$(env_get "$n")" ] || CHANGED_RECORDS="$CHANGED_RECORDS $n"
done
expect_eq "exactly the planned records changed" "$CHANGED_RECORDS" "$PLANNED_RECORDS"
expect_eq "the planned records" "$PLANNED_RECORDS" " ker2 fs2 ai"
expect_env_copies
