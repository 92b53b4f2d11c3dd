# boot: 2
# The next boot, with ubi.mtd=fs2 on the kernel command line: the flash that
# the streamed install of scenario 16 left is put back, fs2 (written from
# the stream) is attached and mounted as the running root, and the next
# image, streamed too, goes into slot 1 from the running slot 2.
[ -d /state/stream ] || { fail "no flash state from boot 1 (scenario 16-stream)"; return 1; }
expect_file_has "slot 2 on the kernel command line" /proc/cmdline "ubi.mtd=fs2"
nand_fresh || return 1
restore_parts /state/stream env1 env2 ker2 fs2
if mount_ubifs 6 0 rootfs /mnt/root; then
  expect_eq "the running root is the streamed firmware A" "$(cat /mnt/root/etc/version)" "camera firmware A"
  expect_eq "its payload" "$(md5sum < /mnt/root/bin/payload | cut -d' ' -f1)" "$(asset_md5 payloadA)"
else
  fail "fs2 written from the stream does not mount"
fi
echo "  \$ cat imageB.bin | update -u -"
cat "$ASSETS/imageB.bin" | timeout 180 "$UPDATE" -u - > /tmp/up.out 2> /tmp/up.err
STATUS=$?
sed 's/^/  | /' /tmp/up.out
sed 's/^/  ! /' /tmp/up.err
expect_eq "update -u - exits 0" "$STATUS" 0
expect_file_has "running slot seen" /tmp/up.out "  current is fs2 "
expect_eq "bootargs switched back to fs1" "$(env_get bootargs)" "$BOOTARGS_FS1"
expect_eq "bootcmd switched back to ker1" "$(env_get bootcmd)" "$BOOTCMD_KER1"
expect_env_copies
umount /mnt/root 2>/dev/null
ubidetach -d 0 > /dev/null 2>&1
