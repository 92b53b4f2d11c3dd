# Faults of the real NAND stack (nandsim): bad blocks in the environment and
# target partitions, and an erase, a program and a read failure in the target
# root filesystem. Each case on a fresh chip, an update from slot 1.

# fault_update NAME: seed, update with image A; results in /tmp/NAME.*
fault_update() {
  seed_camera || return 1
  cp "$ASSETS/imageA.bin" /dev/shm/updateFM.bin
  run_update "/tmp/$1" -u
  echo "  .. log: code $(log_code), message $(log_msg)"
}

# expect_failed_run NAME CODE: the composed code, and nothing switched
expect_failed_run() {
  expect_eq "$1: log code" "$(log_code)" "$2"
  expect_eq "$1: exit status (low 8 bits)" "$STATUS" $(($2 & 255))
  expect_eq "$1: bootargs unchanged" "$(env_get bootargs)" "$BOOTARGS_FS1"
  expect_eq "$1: bootcmd unchanged" "$(env_get bootcmd)" "$BOOTCMD_KER1"
  expect_eq "$1: fs2 record unchanged" "$(env_get fs2)" "$(record fs2 0x2d080001 1048576 0x07e70101)"
}

note "case: bad second blocks in env1 and env2 (outside the copies' range)"
nand_fresh badblocks=$(part_block env1 1),$(part_block env2 1) || return 1
fault_update env-bad-spare
expect_eq "env spare bad blocks: update succeeds" "$(log_msg)" "update success!"
expect_eq "env1 bad block still marked" "$(bad_blocks_of env1)" 1
expect_env_copies

note "case: first block of env2 bad"
nand_fresh badblocks=$(part_block env2 0) || return 1
run_update /tmp/env-bad-first -N SN1
expect_file_has "env2 first block bad: load fails" /tmp/env-bad-first.err "Too few good blocks within range"
expect_eq "env2 first block bad: setter refused" "$STATUS" 255
expect_eq "env2 first block bad: env1 untouched" "$(dd if=/dev/mtd1 bs=16 count=1 2>/dev/null | od -An -tx1 | tr -d ' \n')" ffffffffffffffffffffffffffffffff

note "case: bad blocks in ker2 (block 0) and fs2 (block 2)"
nand_fresh badblocks=$(part_block ker2 0),$(part_block fs2 2) || return 1
fault_update target-bad
expect_eq "target bad blocks: update succeeds" "$(log_msg)" "update success!"
expect_file_has "writer skips fs2's bad block" /tmp/target-bad.err "Bad block at 100000, 1 block(s) from 100000 will be skipped"
expect_file_has "writer skips ker2's bad block" /tmp/target-bad.err "Bad block at 0, 1 block(s) from 0 will be skipped"
if mount_ubifs 6 0 rootfs /mnt/newroot; then
  expect_eq "UBIFS around the bad block" "$(cat /mnt/newroot/etc/version)" "camera firmware A"
  umount /mnt/newroot
else
  fail "UBI/UBIFS on fs2 with a bad block"
fi

note "case: erase failure in fs2 (block 3 holds old data and fails its second erase)"
nand_fresh weakblocks=$(part_block fs2 3):1 || return 1
flash_erase -q /dev/mtd6 0 0
dd if=/dev/zero of=/tmp/zeros bs=65536 count=8 2>/dev/null
nandwrite -q -s 0x180000 /dev/mtd6 /tmp/zeros || fail "old data into fs2 block 3"
fault_update erase-fail
expect_file_has "erase failure reported by flash_erase" /tmp/erase-fail.err "MTD Erase failure"
# The real flash_erase reports the failed block and still exits 0, so the
# writer never returns 1 (0xC01). What must hold: either the run fails and
# nothing is switched, or fs2 was read back intact and really mounts.
if [ "$(log_code)" = 0 ]; then
  note "erase failure went unnoticed by the tool (flash_erase exit status 0); fs2 read back intact"
  if mount_ubifs 6 0 rootfs /mnt/newroot; then
    expect_eq "erase failure: fs2 mounts after the unnoticed failure" "$(cat /mnt/newroot/etc/version)" "camera firmware A"
    umount /mnt/newroot
  else
    fail "erase failure: success reported but fs2 does not mount"
  fi
else
  expect_failed_run "erase failure" "$(log_code)"
fi

note "case: program failure in fs2 (page 10 fails its first write)"
nand_fresh weakpages=$(part_page fs2 10):0 || return 1
fault_update program-fail
expect_failed_run "program failure" $((0xC0A))
expect_file_has "program failure: writer message" /tmp/program-fail.err "Pwrite file to mtd fail."

note "case: read failure in fs2 (page 10 fails its first read)"
nand_fresh gravepages=$(part_page fs2 10):0 || return 1
fault_update read-fail
# An unreadable page (uncorrectable ECC) still comes back from the MTD
# character device as data (the driver counts the ECC failure and returns
# the bytes), so the verifier sees a CRC mismatch: 0x40E, not 0x40C.
expect_failed_run "read failure" $((0x40E))
[ "$(cat /sys/class/mtd/mtd6/ecc_failures)" -ge 1 ] && ok "read failure: the kernel counted ECC failures" \
  || fail "read failure: no ECC failure counted"
