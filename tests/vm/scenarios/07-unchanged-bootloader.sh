# The bootloader partition already holds the image's bootloader: the update
# neither erases nor rewrites it (a mark in its second block survives), says
# so in one line, and records it. The root filesystem's UBI image is written
# with its all-0xFF pages left erased: UBI attaches it, UBIFS mounts it read-
# write, files written into its free space survive an unmount and a remount.
nand_fresh || return 1
seed_camera || return 1
env_set "uboot=$(record uboot 0x2d03052f 300000 0x07e70101)" > /dev/null 2>&1 || fail "uboot record"
flash_erase -q /dev/mtd0 0 0 || fail "erasing uboot"
nandwrite -q -p /dev/mtd0 "$ASSETS/uboot.bin" || fail "bootloader into uboot"
printf 'MARK-OF-THE-SECOND-BLOCK' > /tmp/mark
nandwrite -q -p -s 0x80000 /dev/mtd0 /tmp/mark || fail "mark into uboot block 1"
cp "$ASSETS/imageU.bin" /dev/shm/updateFM.bin
run_update /tmp/up -u
expect_eq "update exits 0" "$STATUS" 0
expect_eq "log message" "$(log_msg)" "update success!"
expect_file_has "bootloader unchanged line" /tmp/up.out "Update uboot partition: unchanged, not rewritten"
env_get uboot > /tmp/uboot.rec
expect_file_has "uboot record of the new bootloader" /tmp/uboot.rec "$(printf 'name:uboot\tver:0x2d030530\t')"
expect_file_has "uboot record's date" /tmp/uboot.rec "date:0x07e80101"
expect_eq "mark in uboot block 1 kept (no erase)" \
  "$(dd if=/dev/mtd0 bs=1 skip=524288 count=24 2>/dev/null)" "MARK-OF-THE-SECOND-BLOCK"
if dd if=/dev/mtd0 bs=300000 count=1 2>/dev/null | cmp -s - "$ASSETS/uboot.bin"; then
  ok "bootloader bytes in uboot"
else
  fail "bootloader bytes in uboot differ"
fi
expect_env_copies
if mount_ubifs 6 0 rootfs /mnt/newroot; then
  ok "UBI attached to fs2 and UBIFS mounted read-write"
  # About half the free space (the 24-LEB volume keeps about 3 MiB free).
  df -k /mnt/newroot | sed 's/^/  | /'
  for i in 1 2 3; do
    dd if=/dev/urandom of=/mnt/newroot/fill$i bs=65536 count=8 2>/dev/null || fail "writing fill$i"
  done
  sync
  md5sum /mnt/newroot/fill? > /tmp/fill.md5
  umount /mnt/newroot
  ubidetach -d 0 > /dev/null
  if mount_ubifs 6 0 rootfs /mnt/newroot; then
    ok "remounted after writing"
    if (cd / && md5sum -c /tmp/fill.md5 > /tmp/fill.check 2>&1); then
      ok "files written into the free space read back"
    else
      cat /tmp/fill.check
      fail "files written into the free space differ"
    fi
    expect_eq "file inside the new root" "$(cat /mnt/newroot/etc/version)" "camera firmware A"
    umount /mnt/newroot
    ubidetach -d 0 > /dev/null
  else
    fail "remounting fs2"
  fi
else
  fail "UBI/UBIFS on fs2"
fi
expect_eq "no ECC failures on fs2" "$(cat /sys/class/mtd/mtd6/ecc_failures)" 0
if dmesg | grep -iE 'ubifs error|ubi error' > /tmp/ubi.err; then
  cat /tmp/ubi.err
  fail "UBI/UBIFS errors in the kernel log"
else
  ok "no UBI/UBIFS errors in the kernel log"
fi
