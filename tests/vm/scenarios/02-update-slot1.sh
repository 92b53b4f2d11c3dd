# A full update from slot 1: kernel to ker2, a real UBIFS root filesystem to
# fs2, both read back and recorded, boot strings switched; then UBI attached
# to fs2 and the file system mounted and read. Saves the flash for boot 2.
nand_fresh || return 1
seed_camera || return 1
cp "$ASSETS/imageA.bin" /dev/shm/updateFM.bin
run_update /tmp/up -u
expect_eq "update exits 0" "$STATUS" 0
expect_eq "log code" "$(log_code)" 0
expect_eq "log message" "$(log_msg)" "update success!"
expect_file_has "running slot seen" /tmp/up.out "  current is fs1 "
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
save_parts /state/slot1 env1 env2 ker2 fs2
