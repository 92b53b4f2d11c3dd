# Health checks on the real stack: an update with bootlimit=3 whose root
# file system brings checks in /etc/update/health.d. After the boot
# loader's first (counted) boot of slot 2, the new root's check directory is
# where the running root has it (bind-mounted from the UBIFS of fs2) and
# /proc/cmdline names fs2. A failing check: --confirm falls back in one
# commit (both copies valid and equal, slot 2 marked, health_fallback), runs
# the reboot, and the next boot runs slot 1. A check that outlasts
# --health-timeout is killed with the child it started. A passing check:
# the slot is confirmed, with its standard input /dev/null and none of the
# program's flash devices open in it, also when update was started with
# SIGCHLD ignored.
BOOTARGS_FS2=$(echo "$BOOTARGS_FS1" | sed 's/ubi.mtd=fs1/ubi.mtd=fs2/')
HC_DIR=/etc/update/health.d

# trial_of IMAGE: a fresh camera on slot 1 (a kernel in ker1) with bootlimit=3, updated with
# IMAGE and booted once into slot 2 by the boot loader; the new root mounted
# at /mnt/newroot, its check directory bound to /etc/update/health.d.
trial_of() {
  nand_fresh || return 1
  seed_camera || return 1
  # Slot 1, which runs and is the fallback, holds a kernel.
  nandwrite -q -p "$(part_dev ker1)" "$ASSETS/kernelB.bin" || { fail "a kernel into ker1"; return 1; }
  env_set bootlimit=3 > /tmp/seed.log 2>&1 || { cat /tmp/seed.log; fail "setting bootlimit"; return 1; }
  cp "$ASSETS/$1" /dev/shm/updateFM.bin
  run_update /tmp/up -u
  expect_eq "$1: update exits 0" "$STATUS" 0
  expect_eq "$1: trial started" "$(env_get upgrade_available)" 1
  bootloader_boot || fail "$1: the boot loader's boot"
  expect_eq "$1: the boot loader boots slot 2, counted" "$BOOTED_ARGS $BOOT_COUNTED" "$BOOTARGS_FS2 1"
  echo "$BOOTED_ARGS" > /tmp/cmdline
  mount --bind /tmp/cmdline /proc/cmdline || { fail "faking /proc/cmdline"; return 1; }
  mount_ubifs 6 0 rootfs /mnt/newroot || { fail "$1: the new root does not mount"; return 1; }
  mkdir -p "$HC_DIR"
  mount --bind /mnt/newroot/etc/update/health.d "$HC_DIR" || { fail "binding $HC_DIR"; return 1; }
  rm -f /tmp/reboot.log /tmp/health-*
  return 0
}

trial_done() {
  umount "$HC_DIR"
  umount /mnt/newroot
  ubidetach -d 0 > /dev/null 2>&1
  umount /proc/cmdline
}

# Both environment copies valid and equal (after the boot loader's save of
# one copy the counters are not a commit's pair).
expect_both_copies() {
  "$ENVTOOL" check > /tmp/envcheck.txt 2>&1
  sed 's/^/  | /' /tmp/envcheck.txt
  expect_eq "both copies valid" "$(grep -c 'crc=ok' /tmp/envcheck.txt)" 2
  expect_file_has "both copies hold the same data" /tmp/envcheck.txt "data equal"
}

# alive PID: the process exists and is no zombie.
alive() {
  _state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)
  [ -n "$_state" ] && [ "$_state" != Z ]
}

# --- a failing check ----------------------------------------------------------
trial_of imageHF.bin || return 1
run_update /tmp/confirm --confirm
expect_eq "failing check: exit status 211 (-45)" "$STATUS" 211
expect_file_has "the first check ran, its output prefixed" /tmp/confirm.err "10-video: video ok"
expect_file_has "the failing check's output" /tmp/confirm.err "20-net: no uplink on eth0"
expect_file_has "which check failed" /tmp/confirm.err \
  "Trial boot: health check 20-net failed (status 3): slot 2 not confirmed"
if [ -e /tmp/health-30-clock-ran ]; then fail "the check behind the failed one ran"; else ok "later checks not run"; fi
expect_file_has "the announcement" /tmp/confirm.out "Filesys will switch to fs1 after reboot!"
expect_eq "the reboot command ran once" "$(cat /tmp/reboot.log 2>/dev/null)" "reboot "
expect_eq "log code" "$(log_code)" -45
expect_eq "log message" "$(log_msg)" \
  "trial boot health check 20-net failed (status 3), fell back from slot 2 to slot 1; slot 2 is incomplete"
expect_eq "bootargs name fs1" "$(env_get bootargs)" "$BOOTARGS_FS1"
expect_eq "bootcmd names ker1" "$(env_get bootcmd)" "$BOOTCMD_KER1"
expect_eq "trial ended" "$(env_get upgrade_available)" 0
expect_eq "boot count cleared" "$(env_get bootcount)" 0
expect_eq "slot 2 marked" "$(env_get slot_incomplete)" 2
expect_eq "the failed check noted" "$(env_get health_fallback)" "slot=2 status=3 check=20-net"
expect_both_copies
trial_done
bootloader_boot || fail "the boot loader's boot after the fall-back"
expect_eq "the next boot runs slot 1, not counted" "$BOOTED_ARGS $BOOT_COUNTED" "$BOOTARGS_FS1 0"
echo "$BOOTED_ARGS" > /tmp/cmdline
mount --bind /tmp/cmdline /proc/cmdline
run_update /tmp/show --show
expect_file_has "--show names the check" /tmp/show.out \
  "Trial boot: last fall-back: slot 2's health check 20-net failed (status 3)"
run_update /tmp/switch -S 2
expect_eq "-S 2 refused" "$STATUS" 255
expect_eq "no second reboot" "$(wc -l < /tmp/reboot.log)" 1
umount /proc/cmdline

# --- a check that outlasts --health-timeout -------------------------------------
trial_of imageHT.bin || return 1
_t0=$(date +%s)
run_update /tmp/slow --confirm --health-timeout 3 --json
_took=$(( $(date +%s) - _t0 ))
expect_eq "timed out: exit status 211" "$STATUS" 211
if [ "$_took" -ge 3 ] && [ "$_took" -le 20 ]; then ok "killed after its limit (${_took} s)"; else fail "--confirm took ${_took} s"; fi
expect_file_has "its output before the kill" /tmp/slow.err "20-slow: waiting for the stream"
expect_file_has "timed out" /tmp/slow.err \
  "Trial boot: health check 20-slow failed (timed out after 3 s): slot 2 not confirmed"
_child=$(cat /tmp/health-child.pid 2>/dev/null)
if [ -n "$_child" ] && ! alive "$_child"; then ok "the child it started is killed too"; else fail "child [$_child] of the check still runs"; fi
_left=0
for _p in /proc/[0-9]*; do
  tr '\000' ' ' < "$_p/cmdline" 2>/dev/null | grep -q '^sleep 120' && alive "${_p#/proc/}" && _left=$((_left + 1))
done
expect_eq "no process of the check left" "$_left" 0
expect_eq "JSON: the second check timed out" "$(jsonq /tmp/slow.out /confirm/checks/1/timed_out)" true
expect_eq "JSON: no status" "$(jsonq /tmp/slow.out /confirm/checks/1/status)" null
expect_eq "JSON: the decision" "$(jsonq /tmp/slow.out /confirm/decision)" fell_back
expect_eq "JSON: the code" "$(jsonq /tmp/slow.out /code)" -45
expect_eq "noted as a time-out" "$(env_get health_fallback)" "slot=2 status=timeout check=20-slow"
expect_eq "bootargs name fs1" "$(env_get bootargs)" "$BOOTARGS_FS1"
trial_done

# --- a passing check ------------------------------------------------------------
trial_of imageHP.bin || return 1
# Started with SIGCHLD ignored (as some supervisors leave it): the check's
# end is still seen at once.
echo "  \$ (SIGCHLD ignored) update --confirm"
_t0=$(date +%s)
timeout 180 /vm/bin/sigchld-ignored "$UPDATE" --confirm > /tmp/confirm.out 2> /tmp/confirm.err
STATUS=$?
_took=$(( $(date +%s) - _t0 ))
sed 's/^/  | /' /tmp/confirm.out
sed 's/^/  ! /' /tmp/confirm.err
expect_eq "passing check: exit status 0" "$STATUS" 0
if [ "$_took" -le 10 ]; then ok "no wait for the time limit (${_took} s)"; else fail "--confirm took ${_took} s"; fi
expect_eq "confirmed" "$(cat /tmp/confirm.out)" "Trial boot: slot 2 confirmed"
expect_file_has "standard output prefixed" /tmp/confirm.err "10-video: video ok"
expect_file_has "standard error prefixed" /tmp/confirm.err "10-video: encoder warm"
expect_file_has "a file without execute bits skipped" /tmp/confirm.err \
  "Warning: health check README skipped: not executable"
expect_eq "standard input was /dev/null" "$(wc -c < /tmp/health-stdin)" 0
sed 's/^/  | /' /tmp/health-fds
expect_file_lacks "no flash device of update open in the check" /tmp/health-fds "/dev/mtd"
expect_eq "no reboot" "$(cat /tmp/reboot.log 2>/dev/null | wc -l)" 0
if [ "$(env_get upgrade_available)" = 1 ]; then fail "trial still pending"; else ok "trial ended"; fi
expect_eq "no mark" "$(env_get slot_incomplete)" ""
expect_eq "no note" "$(env_get health_fallback)" ""
expect_eq "bootargs still name fs2" "$(env_get bootargs)" "$BOOTARGS_FS2"
expect_both_copies
trial_done
bootloader_boot || fail "the boot loader's boot after --confirm"
expect_eq "the confirmed slot boots, not counted" "$BOOTED_ARGS $BOOT_COUNTED" "$BOOTARGS_FS2 0"
