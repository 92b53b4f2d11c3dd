# Benchmark assets made on the host (sourced by run.sh --bench): a 4 MiB
# kernel and a 32 MiB root filesystem of random bytes, the update image that
# carries both, and the CRC-32 of each component for the read-back checks.

# make_bench_assets DIR TMP MKUPFW
make_bench_assets() {
  local dir=$1 mkupfw=$3
  head -c $((4 << 20)) /dev/urandom > "$dir/kernel.bin"
  head -c $((32 << 20)) /dev/urandom > "$dir/rootfs.bin"
  for c in kernel rootfs; do
    python3 -c 'import sys, zlib; print("%08x" % zlib.crc32(open(sys.argv[1], "rb").read()))' \
      "$dir/$c.bin" > "$dir/$c.crc"
  done
  "$mkupfw" "$dir/image.bin" --ai-val 1 \
    --comp "2:kernel:$dir/kernel.bin:45.8.0.2:2024/1/1" \
    --comp "3:rootfs:$dir/rootfs.bin:45.8.0.2:2024/1/1" >/dev/null
  ls -l "$dir"
}
