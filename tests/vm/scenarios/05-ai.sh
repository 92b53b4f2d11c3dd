# The AI partition: UBI attached as ubi1 with two volumes mounted at
# /mnt/nand4 and /mnt/nand5; the update unmounts them (real umount), detaches
# ubi1 (real ubidetach) and writes the AI component. Then the same with a
# process named like the camera's application holding a file open, so the
# retries, the forced kill and the ubidetach run for real.

# ai_setup: the AI partition as the camera runs it
ai_setup() {
  flash_erase -q /dev/mtd10 0 0
  ubiattach -m 10 -d 1 >/dev/null || { fail "ubiattach ai"; return 1; }
  ubimkvol /dev/ubi1 -N nand4 -s 8MiB >/dev/null && ubimkvol /dev/ubi1 -N nand5 -s 8MiB >/dev/null \
    || { fail "ubimkvol"; return 1; }
  mount -t ubifs ubi1:nand4 /mnt/nand4 && mount -t ubifs ubi1:nand5 /mnt/nand5 \
    || { fail "mounting the AI volumes"; return 1; }
  echo old > /mnt/nand4/model.txt
  echo old > /mnt/nand5/model.txt
  sync
}

# expect_new_ai CASE: the AI partition holds the image's UBI volumes
expect_new_ai() {
  if mount_ubifs 10 1 ai4 /mnt/nand4; then
    expect_eq "$1: new AI volume content" "$(cat /mnt/nand4/model.txt)" "ai model four"
    umount /mnt/nand4
    ubidetach -d 1 >/dev/null
  else
    fail "$1: the written AI partition does not attach/mount"
  fi
}

note "case: AI volumes mounted and free"
nand_fresh || return 1
seed_camera || return 1
ai_setup || return 1
cp "$ASSETS/imageAI.bin" /dev/shm/updateFM.bin
run_update /tmp/ai-free -u
expect_eq "free: update exits 0" "$STATUS" 0
expect_eq "free: log message" "$(log_msg)" "update success!"
expect_file_has "free: mount table walked" /tmp/ai-free.out "====== mnt_dir:[/mnt/nand4] ======= "
expect_eq "free: AI mounts gone" "$(grep -c 'nand[45]' /proc/mounts)" 0
expect_eq "free: ubi1 detached by the update" "$(ls -d /sys/class/ubi/ubi1 2>/dev/null)" ""
expect_eq "free: ai record" "$(env_get ai)" "$(record ai 0x2d080002 $(stat -c %s "$ASSETS/ai.ubi") 0x07e80101)"
expect_new_ai free

note "case: AI volume held busy by anprd"
nand_fresh || return 1
seed_camera || return 1
ai_setup || return 1
(cd /mnt/nand4 && exec /vm/bin/anprd -c 'exec 3</mnt/nand4/model.txt; while :; do sleep 1; done') &
# anprd holds the model open before the update starts.
anprd_holds_model() {
  _pid=$(pidof anprd) && [ "$(readlink "/proc/$_pid/fd/3")" = /mnt/nand4/model.txt ]
}
wait_until "anprd opens the model" anprd_holds_model || return 1
expect_eq "busy: anprd runs" "$(pidof anprd | wc -w)" 1
cp "$ASSETS/imageAI.bin" /dev/shm/updateFM.bin
start=$(date +%s)
run_update /tmp/ai-busy -u
echo "  .. update took $(( $(date +%s) - start ))s; log: code $(log_code), message $(log_msg)"
expect_file_has "busy: gives up after 30 s" /tmp/ai-busy.err "Umount ai partition more than 30."
expect_file_has "busy: log record of the give-up echoed" /tmp/ai-busy.err "Umount ai part more than 30."
expect_eq "busy: anprd killed" "$(pidof anprd)" ""
expect_file_has "busy: lsof record names the open file" /mnt/nand/lsof.txt "/mnt/nand4"
sed 's/^/  lsof| /' /mnt/nand/lsof.txt
echo "  .. after the run: mounts: $(grep -o '/mnt/nand[45]' /proc/mounts | tr '\n' ' ') ubi1: $(ls -d /sys/class/ubi/ubi1 2>/dev/null)"
expect_eq "busy: AI mounts freed after the forced kill" "$(grep -c 'nand[45]' /proc/mounts)" 0
expect_eq "busy: ubi1 detached after the forced kill" "$(ls -d /sys/class/ubi/ubi1 2>/dev/null)" ""
