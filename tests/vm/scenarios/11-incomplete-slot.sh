# An update killed right after the real flash_erase of the new slot's kernel
# partition: the environment marks slot 2 incomplete and still boots slot 1;
# -S 2 is refused with 255 (nothing written, no reboot); a complete update
# clears the mark and -S 2 works again.
nand_fresh || return 1
seed_camera || return 1
cp "$ASSETS/imageA.bin" /dev/shm/updateFM.bin

# flash_erase of /dev/mtd4 (ker2) does its work, then kills the update that
# started it, as a power cut right after the erase would stop it.
mv /usr/sbin/flash_erase /tmp/flash_erase.real || { fail "moving flash_erase aside"; return 1; }
cat > /usr/sbin/flash_erase <<'EOF'
#!/bin/sh
/tmp/flash_erase.real "$@"
rc=$?
if [ "$1" = /dev/mtd4 ]; then
  echo "$*" >> /tmp/erased-ker2
  p=$PPID
  while [ "$p" -gt 1 ]; do
    if [ "$(cat "/proc/$p/comm")" = update ]; then kill -9 "$p"; break; fi
    p=$(cut -d' ' -f4 "/proc/$p/stat")
  done
fi
exit $rc
EOF
chmod 755 /usr/sbin/flash_erase
rm -f /tmp/erased-ker2
run_update /tmp/cut -u
mv /tmp/flash_erase.real /usr/sbin/flash_erase
expect_eq "ker2 was erased before the kill" "$(cat /tmp/erased-ker2 2>/dev/null)" "/dev/mtd4 0 0"
expect_eq "the killed run did not finish" "$(grep -c 'end UPFW_run_update' /tmp/cut.out)" 0
expect_eq "slot 2 marked incomplete" "$(env_get slot_incomplete)" 2
expect_eq "bootargs still name fs1" "$(env_get bootargs)" "$BOOTARGS_FS1"
expect_eq "bootcmd still names ker1" "$(env_get bootcmd)" "$BOOTCMD_KER1"
expect_env_copies

flash_digests /tmp/before-switch
run_update /tmp/refused -S 2
expect_eq "-S 2 refused" "$STATUS" 255
expect_file_has "-S 2 says why" /tmp/refused.err "Error: slot 2 (ker2/fs2) is incomplete: an update stopped while writing it and must install it first; nothing changed"
expect_file_has "-S 2 ends with the switch failure line" /tmp/refused.err "switch system faild."
flash_digests /tmp/after-switch
expect_eq "refused -S wrote nothing" "$(cat /tmp/after-switch)" "$(cat /tmp/before-switch)"
expect_eq "no reboot" "$(cat /tmp/reboot.log 2>/dev/null | wc -l)" 0
run_update /tmp/show --show
expect_file_has "--show names the mark" /tmp/show.out "ker2/fs2:(incomplete: an update must install it before -S 2)"

run_update /tmp/up -u
expect_image_a_installed
expect_eq "the complete update cleared the mark" "$(env_get slot_incomplete)" ""
run_update /tmp/switch -S 2
expect_eq "-S 2 works again" "$STATUS" 0
expect_eq "one reboot" "$(cat /tmp/reboot.log 2>/dev/null | wc -l)" 1
