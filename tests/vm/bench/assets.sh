# Benchmark assets made on the host (sourced by run.sh --bench): real data as
# a camera would carry it.
#
# - kernel.bin: the host's kernel image (/boot/vmlinuz-*), the one the VM boots.
# - rootfs.bin: a UBI image (mkfs.ubifs + ubinize, the camera's geometry of
#   assets.sh) of a real tree of files: shared libraries and data files copied
#   from the host's /usr up to VMBENCH_TREE_MIB (default 48) MiB, sorted by
#   path, so that the same host gives the same tree.
# - uboot.bin: a real bootloader (Debian's u-boot-qemu, qemu_arm), or, without
#   it, the first 512 KiB of the static busybox.
# - image.bin: the update image with all three (bootloader 45.3.2.2,
#   kernel and root filesystem 45.8.0.2, 2024/1/1); *.crc: the CRC-32 of each
#   component as padded in the image, for the read-back checks.
# - image-signed.bin: image.bin signed by release.key; release.pem its public
#   key.
# - parts.sh: the partition sizes in erase blocks (PART_BLOCKS) with room for
#   the components plus two spare blocks in ker1/ker2 and four in fs1/fs2.
# - stats.txt: "VMBENCH asset.*" lines: sizes and the share of pages that are
#   all 0xFF in each component.

BENCH_BLD_VERSION=45.3.2.2
BENCH_BLD_RECORD_VERSION=0x2d030201   # installed bootloader: older, same memory variant

# bench_tree DIR MIB: copies real files from /usr into DIR up to MIB MiB.
bench_tree() {
  python3 - "$1" "$2" <<'PY'
import os, shutil, sys
out, budget = sys.argv[1], int(sys.argv[2]) << 20
half = budget // 2
# Half shared libraries (as a camera's /lib and /usr/lib), half data and
# scripts (as its /usr/share, /etc and web pages).
sources = [(["/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib"], half),
           (["/usr/share", "/usr/lib/python3"], budget)]
total = 0
for roots, limit in sources:
    for root in roots:
        if not os.path.isdir(root):
            continue
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for f in sorted(filenames):
                p = os.path.join(dirpath, f)
                if os.path.islink(p) or not os.path.isfile(p):
                    continue
                size = os.path.getsize(p)
                if size == 0 or size > (4 << 20) or total + size > limit:
                    continue
                dst = os.path.join(out, os.path.relpath(p, "/"))
                os.makedirs(os.path.dirname(dst), exist_ok=True)
                try:
                    shutil.copyfile(p, dst)
                except OSError:
                    continue
                total += size
            if total >= limit:
                break
        if total >= limit:
            break
print(f"tree: {total} bytes")
PY
}

# blank_stats NAME FILE: the component's size and its share of all-0xFF pages
# (2048 bytes; the last short page counted as padded with 0xFF, as written).
blank_stats() {
  python3 - "$1" "$2" <<'PY'
import sys
name, path = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
pages = (len(data) + 2047) // 2048
blank = 0
for i in range(pages):
    p = data[i * 2048:(i + 1) * 2048]
    if p.count(0xFF) == len(p):
        blank += 1
print(f"VMBENCH asset.{name}.bytes {len(data)}")
print(f"VMBENCH asset.{name}.pages {pages}")
print(f"VMBENCH asset.{name}.blank_pages {blank}")
print(f"VMBENCH asset.{name}.blank_share {blank / pages if pages else 0:.3f}")
PY
}

# make_bench_assets DIR TMP MKUPFW
make_bench_assets() {
  local dir=$1 tmp=$2 mkupfw=$3 kver kernel ubiboot lebs used pebs c
  kver=$(cd /lib/modules && ls -d *-amd64 2>/dev/null | sort -V | tail -n 1)
  kernel=/boot/vmlinuz-$kver
  [ -r "$kernel" ] || { echo "no kernel image $kernel" >&2; return 1; }
  cp "$kernel" "$dir/kernel.bin"
  ubiboot=/usr/lib/u-boot/qemu_arm/u-boot.bin
  if [ -r "$ubiboot" ] && [ "$(stat -c %s "$ubiboot")" -le $((896 << 10)) ]; then
    cp "$ubiboot" "$dir/uboot.bin"
    echo "VMBENCH asset.uboot.source u-boot-qemu:qemu_arm" > "$dir/stats.txt"
  else
    head -c $((512 << 10)) /bin/busybox > "$dir/uboot.bin"
    echo "VMBENCH asset.uboot.source busybox-head" > "$dir/stats.txt"
  fi
  # The root filesystem: a real tree, UBIFS with LZO as the camera's.
  mkdir -p "$tmp/tree"
  bench_tree "$tmp/tree" "${VMBENCH_TREE_MIB:-48}" || return 1
  mkfs.ubifs -q -r "$tmp/tree" -m $UBI_MIN_IO -e $UBI_LEB -c 1024 -x lzo -o "$tmp/rootfs.ubifs" || return 1
  used=$(( ($(stat -c %s "$tmp/rootfs.ubifs") + UBI_LEB - 1) / UBI_LEB ))
  lebs=$((used + 8))
  # The volume as large as the file system may grow; the partition holds its
  # PEBs, the layout volume, one for wear levelling and two for bad blocks.
  mkfs.ubifs -q -r "$tmp/tree" -m $UBI_MIN_IO -e $UBI_LEB -c "$lebs" -x lzo -o "$tmp/rootfs.ubifs" || return 1
  cat > "$tmp/rootfs.ini" <<INI
[rootfs]
mode=ubi
image=$tmp/rootfs.ubifs
vol_id=0
vol_size=$(( lebs * UBI_LEB ))
vol_type=dynamic
vol_name=rootfs
INI
  ubinize -o "$dir/rootfs.bin" -m $UBI_MIN_IO -p $UBI_PEB -s $UBI_SUBPAGE "$tmp/rootfs.ini" || return 1
  rm -rf "$tmp/tree" "$tmp/rootfs.ubifs"
  "$mkupfw" "$dir/image.bin" --ai-val 1 \
    --comp "1:uboot:$dir/uboot.bin:$BENCH_BLD_VERSION:2024/1/1" \
    --comp "2:kernel:$dir/kernel.bin:45.8.0.2:2024/1/1" \
    --comp "3:rootfs:$dir/rootfs.bin:45.8.0.2:2024/1/1" >/dev/null || return 1
  # The same image signed with a key of its own (40-signed installs
  # release.pem on the camera).
  "$mkupfw" --genkey "$dir/release.key" "$dir/release.pem" >/dev/null || return 1
  "$mkupfw" --sign "$dir/image.bin" "$dir/image-signed.bin" --key "$dir/release.key" >/dev/null || return 1
  # The components as the image pads them (0xFF to 2048 bytes; 128 KiB for
  # the bootloader): what goes to flash, and what the CRCs cover.
  for c in uboot kernel rootfs; do
    local unit=2048
    [ $c = uboot ] && unit=131072
    python3 - "$dir/$c.bin" "$unit" <<'PY'
import sys, zlib
path, unit = sys.argv[1], int(sys.argv[2])
data = open(path, "rb").read()
data += b"\xff" * (-len(data) % unit)
open(path, "wb").write(data)
open(path[:-4] + ".crc", "w").write("%08x\n" % zlib.crc32(data))
PY
    blank_stats "$c" "$dir/$c.bin" >> "$dir/stats.txt"
  done
  # The same image with the root filesystem's last byte changed: refused by
  # its CRC after the whole CRC pass.
  python3 - "$dir/image.bin" "$dir/image-badcrc.bin" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[-1] ^= 0x01
open(sys.argv[2], "wb").write(data)
PY
  pebs=$(( $(stat -c %s "$dir/rootfs.bin") / UBI_PEB ))
  local kb=$(( ($(stat -c %s "$dir/kernel.bin") + UBI_PEB - 1) / UBI_PEB + 2 ))
  local fb=$(( lebs + 2 + 1 + 2 ))
  [ "$fb" -ge $((pebs + 4)) ] || fb=$((pebs + 4))
  # uboot env1 env2 ker1 ker2 fs1 fs2 cfg oem rsd ai
  echo "PART_BLOCKS=\"2 2 2 $kb $kb $fb $fb 2 2 2 64\"" > "$dir/parts.sh"
  echo "VMBENCH asset.parts $kb $fb" >> "$dir/stats.txt"
  cat "$dir/stats.txt"
  ls -l "$dir"
}
