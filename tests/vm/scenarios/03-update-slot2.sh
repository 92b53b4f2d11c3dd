# boot: 2
# The next boot, with ubi.mtd=fs2 on the kernel command line: the flash of
# scenario 02 is put back, fs2 (installed there) is attached and mounted as
# the running root, and an update from slot 2 writes ker1 and fs1.
[ -d /state/slot1 ] || { fail "no flash state from boot 1 (scenario 02-update-slot1)"; return 1; }
expect_file_has "slot 2 on the kernel command line" /proc/cmdline "ubi.mtd=fs2"
nand_fresh || return 1
restore_parts /state/slot1 env1 env2 ker2 fs2
if mount_ubifs 6 0 rootfs /mnt/root; then
  expect_eq "running root is firmware A" "$(cat /mnt/root/etc/version)" "camera firmware A"
else
  fail "fs2 from the previous boot does not mount"
fi
cp "$ASSETS/imageB.bin" /dev/shm/updateFM.bin
run_update /tmp/up -u
expect_eq "update exits 0" "$STATUS" 0
expect_eq "log message" "$(log_msg)" "update success!"
expect_file_has "running slot seen" /tmp/up.out "  current is fs2 "
expect_eq "bootargs switched back to fs1" "$(env_get bootargs)" "$BOOTARGS_FS1"
expect_eq "bootcmd switched back to ker1" "$(env_get bootcmd)" "$BOOTCMD_KER1"
expect_eq "fs1 record" "$(env_get fs1)" "$(record fs1 0x2d080003 $(stat -c %s "$ASSETS/rootfsB.ubi") 0x07e80201)"
expect_eq "fs2 record kept" "$(env_get fs2)" "$(record fs2 0x2d080002 $(stat -c %s "$ASSETS/rootfsA.ubi") 0x07e80101)"
expect_env_copies
expect_eq "running root still mounted" "$(cat /mnt/root/etc/version 2>/dev/null)" "camera firmware A"
if mount_ubifs 5 2 rootfs /mnt/newroot; then
  ok "UBI attached to fs1 and UBIFS mounted"
  expect_eq "file inside the new root" "$(cat /mnt/newroot/etc/version)" "camera firmware B"
  expect_eq "payload inside the new root" "$(md5sum < /mnt/newroot/bin/payload | cut -d' ' -f1)" "$(asset_md5 payloadB)"
else
  fail "UBI/UBIFS on fs1"
fi
