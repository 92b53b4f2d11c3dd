# Scenario runner inside the VM: runs /vm/scenarios/*.sh in name order, each
# on its own, and prints one "VMTEST PASS name" or "VMTEST FAIL name" line.
# A scenario runs in the boot that its "# boot: N" line names (default 1);
# the boot number comes from the kernel command line (vmtest.boot=N).
# /state is carried from one boot to the next on the virtio disk /dev/vda.
BOOT=$(sed -n 's/.*vmtest\.boot=\([0-9]*\).*/\1/p' /proc/cmdline)
BOOT=${BOOT:-1}
echo "VMTEST BOOT $BOOT $(cat /proc/cmdline)"
if [ "$BOOT" != 1 ] && [ -b /dev/vda ]; then
  tar xf /dev/vda -C /state 2>/dev/null || echo "VMTEST WARN no state from the previous boot"
fi
for f in /vm/scenarios/*.sh; do
  name=$(basename "$f" .sh)
  want=$(sed -n 's/^# boot: *\([0-9]*\).*/\1/p' "$f" | head -n 1)
  [ "${want:-1}" = "$BOOT" ] || continue
  [ -n "$VMTEST_ONLY" ] && case "$name" in $VMTEST_ONLY) ;; *) continue ;; esac
  echo "VMTEST BEGIN $name"
  rm -f /tmp/scenario.failed
  start=$(date +%s)
  timeout "${VMTEST_TIMEOUT:-300}" /bin/busybox sh -c ". /vm/lib.sh; . '$f'" 2>&1
  rc=$?
  secs=$(( $(date +%s) - start ))
  if [ $rc -eq 0 ] && [ ! -s /tmp/scenario.failed ]; then
    echo "VMTEST PASS $name (${secs}s)"
  else
    reason="exit status $rc"
    [ -s /tmp/scenario.failed ] && reason=$(head -n 1 /tmp/scenario.failed)
    n=$(wc -l < /tmp/scenario.failed 2>/dev/null || echo 0)
    echo "VMTEST FAIL $name (${secs}s): $reason [${n} failed checks]"
  fi
done
# Unmount everything before the state goes out.
. /vm/lib.sh
nand_release
if [ -b /dev/vda ] && [ -n "$(ls /state)" ]; then
  tar cf /dev/vda -C /state . && echo "VMTEST STATE saved $(du -sk /state | cut -f1) KiB"
fi
echo "VMTEST DONE $BOOT"
