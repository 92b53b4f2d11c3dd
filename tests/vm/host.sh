# The host side of a VM run, shared by run.sh (x86) and arm/run.sh (armhf):
# the last steps of the initramfs, the boots and the report. Sourced after
# the caller has set HERE, SCENARIOS, WORK, BUILD, IR, KVER, ONLY,
# BOOT_TIMEOUT, T0 and the functions say and die.

# Copies the kernel modules that MODULE... need into the initramfs, in
# dependency order, and writes their load order (nandsim, which each
# scenario loads with its own options, left out of it).
#   vm_pack_modules [MODPROBE-OPTION...] -- MODULE...
vm_pack_modules() {
  local opts=()
  while [ "$1" != -- ]; do opts+=("$1"); shift; done
  shift
  : > "$IR/vm/modules/order"
  for m in "$@"; do
    modprobe "${opts[@]}" -S "$KVER" --show-depends "$m"
  done | awk '$1 == "insmod" { print $2 }' | while read -r ko; do
      base=$(basename "$ko")
      [ -e "$IR/vm/modules/$base" ] && continue
      cp "$ko" "$IR/vm/modules/$base"
      [ "$base" = nandsim.ko ] || echo "$base" >> "$IR/vm/modules/order"
    done
  [ -e "$IR/vm/modules/nandsim.ko" ] || die "no nandsim module for $KVER"
}

# The tool (unless it is there already), the runner and the scenarios with
# their assets; then packs the initramfs into $WORK/initramfs.gz.
vm_pack_tool_and_scenarios() {
  # The camera program in its installed place; the armhf run has unpacked
  # its package there already.
  [ -e "$IR/usr/sbin/update" ] || cp "$BUILD/static/update" "$IR/usr/sbin/update"
  cp "$BUILD/envtool" "$IR/vm/bin/envtool"
  cp "$BUILD/jsonq" "$IR/vm/bin/jsonq"
  cp "$BUILD/sigchld-ignored" "$IR/vm/bin/sigchld-ignored"
  cp "$HERE/init" "$IR/init"
  chmod 755 "$IR/init" "$IR/vm/stub/reboot"
  cp "$HERE/runner.sh" "$HERE/lib.sh" "$IR/vm/"
  mkdir -p "$IR/vm/scenarios"
  cp "$SCENARIOS"/[0-9]*.sh "$IR/vm/scenarios/"
  cp -r "$WORK/assets" "$IR/vm/assets"
  (cd "$IR" && find . | cpio -o -H newc --quiet | gzip -1) > "$WORK/initramfs.gz"
}

# Boots the VM once per boot number that the scenarios name (a "# boot: N"
# line; 1 by default), slot fs1 on boot 1 and fs2 on boot 2, with the state
# disk carried from boot to boot. CONSOLE is the kernel's console device;
# QEMU-FUNCTION ID APPEND runs one boot with its serial console in
# $WORK/console-ID.log; DESCRIPTION goes into the progress line.
# VM_BOOT_REPEAT=K (the benchmarks) boots each boot number K times, the k-th
# with vmbench.rep=k on the kernel command line (ID BOOT.k), and adds a line
# "VMHOST boot=BOOT rep=k start=EPOCH end=EPOCH" (the host's clock around
# qemu) to the console log.
#   vm_boot_all CONSOLE QEMU-FUNCTION DESCRIPTION
vm_boot_all() {
  local console=$1 qemu_boot=$2 description=$3 boots boot slot append tb te qrc rep id
  local repeat=${VM_BOOT_REPEAT:-1}
  boots=$(for f in "$SCENARIOS"/[0-9]*.sh; do
            b=$(sed -n 's/^# boot: *\([0-9]*\).*/\1/p' "$f" | head -n 1); echo "${b:-1}"
          done | sort -un)
  truncate -s 0 "$WORK/state.img"
  truncate -s 96M "$WORK/state.img"
  : > "$WORK/console.log"
  for boot in $boots; do
    for rep in $(seq "$repeat"); do
      slot=fs1
      [ "$boot" = 2 ] && slot=fs2
      append="console=$console panic=-1 ubi.mtd=$slot vmtest.boot=$boot"
      id=$boot
      [ -z "${VM_BOOT_REPEAT:-}" ] || { append="$append vmbench.rep=$rep"; id=$boot.$rep; }
      [ -n "$ONLY" ] && append="$append VMTEST_ONLY=$ONLY"
      [ -n "${VMTEST_TIMEOUT:-}" ] && append="$append VMTEST_TIMEOUT=$VMTEST_TIMEOUT"
      [ -n "${VMBENCH_ROUNDS:-}" ] && append="$append VMBENCH_ROUNDS=$VMBENCH_ROUNDS"
      say "boot $id ($description): $append"
      tb=$(date +%s)
      set +e
      "$qemu_boot" "$id" "$append" </dev/null
      qrc=$?
      set -e
      te=$(date +%s)
      cat "$WORK/console-$id.log" >> "$WORK/console.log"
      [ -z "${VM_BOOT_REPEAT:-}" ] || echo "VMHOST boot=$boot rep=$rep start=$tb end=$te" >> "$WORK/console.log"
      say "boot $id ended after $(( te - tb ))s (qemu status $qrc)"
      grep -q "^VMTEST DONE $boot" <(tr -d '\r' < "$WORK/console-$id.log") \
        || echo "VMTEST FAIL boot-$id: the VM did not finish (timeout or crash, qemu status $qrc)" \
          >> "$WORK/console.log"
    done
  done
}

# Shows the results read back from the console and the full output of the
# failed scenarios; ends with "LABEL: N passed, M failed". Status 0 only when
# every scenario passed.
#   vm_report LABEL
vm_report() {
  local pass failed
  tr -d '\r' < "$WORK/console.log" > "$WORK/console.txt"
  echo "----- VM console: $WORK/console.txt"
  grep -E '^(VMTEST|VMBENCH|VMHOST|  FAILED)' "$WORK/console.txt" || true
  pass=$(grep -c '^VMTEST PASS' "$WORK/console.txt" || true)
  failed=$(grep -c '^VMTEST FAIL' "$WORK/console.txt" || true)
  if [ "$failed" -ne 0 ]; then
    echo "----- failed scenarios, full output:"
    awk '/^VMTEST BEGIN/ { buf = "" } { buf = buf $0 "\n" }
         /^VMTEST FAIL/ { printf "%s", buf }' "$WORK/console.txt"
  fi
  say "total $(( $(date +%s) - T0 ))s"
  echo "$1: $pass passed, $failed failed"
  [ "$failed" -eq 0 ] && [ "$pass" -gt 0 ]
}
