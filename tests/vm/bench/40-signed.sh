# Benchmark: what signed mode costs an install. The benchmark image
# (bench/assets.sh) installed by "update -u" from slot 1 on a fresh chip, on a
# camera without keys (image.bin, unsigned), and the same image signed
# (image-signed.bin) on a camera with its public key in /etc/update/keys
# (signed mode: the signature and header checks, the SHA-256 of every
# component before the writes and of every partition on read-back). The two
# alternate which runs first from round to round.
# Rounds: VMBENCH_ROUNDS (default 3). Prints "VMBENCH signed.roundN.unsigned
# SECONDS" and "VMBENCH signed.roundN.signed SECONDS", then
# "VMBENCH signed.refused STATUS": the unsigned image on the camera with the
# key (224 shows that the key put the camera in signed mode).
. "$ASSETS/parts.sh"
ROUNDS=${VMBENCH_ROUNDS:-3}
[ -s "$ASSETS/stats.txt" ] && cat "$ASSETS/stats.txt"
echo "VMBENCH chip $NAND_TIMING"

# keys on|off: the camera's key directory with the benchmark's key, or none
keys() {
  rm -rf /etc/update/keys
  [ "$1" = on ] || return 0
  mkdir -p /etc/update/keys && cp "$ASSETS/release.pem" /etc/update/keys/release.pem
}

# timed_install KIND ROUND: KIND unsigned or signed
timed_install() {
  nand_fresh $NAND_TIMING || return 1
  bench_seed || return 1
  if [ "$1" = signed ]; then
    keys on && cp "$ASSETS/image-signed.bin" /dev/shm/updateFM.bin
  else
    keys off && cp "$ASSETS/image.bin" /dev/shm/updateFM.bin
  fi
  bench_update "/tmp/$1" || return 1
  echo "VMBENCH signed.round$2.$1 $BENCH_T"
}

r=1
while [ $r -le "$ROUNDS" ]; do
  order="unsigned signed"
  [ $((r % 2)) = 0 ] && order="signed unsigned"
  for kind in $order; do timed_install "$kind" $r || break 2; done
  r=$((r + 1))
done
nand_fresh || return 1
bench_seed || return 1
keys on
cp "$ASSETS/image.bin" /dev/shm/updateFM.bin
timeout 900 "$UPDATE" -u > /tmp/refused.out 2> /tmp/refused.err
echo "VMBENCH signed.refused $?"
keys off
rm -f /dev/shm/updateFM.bin
nand_release
