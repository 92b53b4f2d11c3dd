# Test assets made on the host (sourced by run.sh): root filesystems as UBI
# images, the AI partition's UBI image, kernel bytes and the update images.
#
# UBI geometry of the camera's NAND as nandsim presents it: 2048-byte pages,
# 512-byte sub-pages (software Hamming ECC, 8 steps), 512 KiB erase blocks,
# so the VID header sits at 512 and a LEB holds 524288 - 2048 bytes.
UBI_MIN_IO=2048
UBI_SUBPAGE=512
UBI_PEB=524288
UBI_LEB=522240

# ubi_image OUT VOLNAME:DIR:LEBS... : one UBIFS volume per argument
ubi_image() {
  local out=$1 tmp=$2 cfg id=0
  shift 2
  cfg=$tmp/$(basename "$out").ini
  : > "$cfg"
  for vol in "$@"; do
    local name=${vol%%:*} rest=${vol#*:}
    local dir=${rest%%:*} lebs=${rest#*:}
    mkfs.ubifs -q -r "$dir" -m $UBI_MIN_IO -e $UBI_LEB -c "$lebs" -x lzo -o "$tmp/$name.ubifs"
    cat >> "$cfg" <<INI
[$name]
mode=ubi
image=$tmp/$name.ubifs
vol_id=$id
vol_size=$(( lebs * UBI_LEB ))
vol_type=dynamic
vol_name=$name
INI
    id=$((id + 1))
  done
  ubinize -o "$out" -m $UBI_MIN_IO -p $UBI_PEB -s $UBI_SUBPAGE "$cfg"
}

# make_assets DIR TMP MKUPFW
make_assets() {
  local dir=$1 tmp=$2 mkupfw=$3
  # Root filesystems A (installed from slot 1) and B (installed from slot 2).
  for v in A B; do
    mkdir -p "$tmp/root$v/etc" "$tmp/root$v/bin"
    echo "camera firmware $v" > "$tmp/root$v/etc/version"
    head -c 300000 /dev/urandom > "$tmp/root$v/bin/payload"
    md5sum < "$tmp/root$v/bin/payload" | cut -d' ' -f1 > "$dir/payload$v.md5"
    ubi_image "$dir/rootfs$v.ubi" "$tmp" "rootfs:$tmp/root$v:24"
    head -c 1234567 /dev/urandom > "$dir/kernel$v.bin"
  done
  # Root filesystems that bring health checks in /etc/update/health.d (with
  # kernel A, as image A): HF a failing check (20-net) between a passing
  # one and one that must not run; HP a passing check that records how it
  # is run, and a file without execute bits; HT a check that outlasts its
  # time limit and leaves a child behind.
  local h
  for h in HF HP HT; do
    mkdir -p "$tmp/root$h/etc/update/health.d"
    echo "camera firmware $h" > "$tmp/root$h/etc/version"
    printf '#!/bin/sh\necho video ok\n' > "$tmp/root$h/etc/update/health.d/10-video"
  done
  printf '#!/bin/sh\necho no uplink on eth0\nexit 3\n' > "$tmp/rootHF/etc/update/health.d/20-net"
  printf '#!/bin/sh\ntouch /tmp/health-30-clock-ran\necho clock synced\n' \
    > "$tmp/rootHF/etc/update/health.d/30-clock"
  cat > "$tmp/rootHP/etc/update/health.d/10-video" <<'CHECK'
#!/bin/sh
# Standard input is /dev/null: read to its end at once. The descriptors
# open in the check, for the scenario to look at.
cat > /tmp/health-stdin
ls -l /proc/$$/fd > /tmp/health-fds
echo "video ok"
echo "encoder warm" >&2
CHECK
  echo "notes, not a check" > "$tmp/rootHP/etc/update/health.d/README"
  cat > "$tmp/rootHT/etc/update/health.d/20-slow" <<'CHECK'
#!/bin/sh
sleep 120 &
echo $! > /tmp/health-child.pid
echo "waiting for the stream"
sleep 120
CHECK
  for h in HF HP HT; do
    chmod 755 "$tmp/root$h"/etc/update/health.d/[0-9]*
    ubi_image "$dir/rootfs$h.ubi" "$tmp" "rootfs:$tmp/root$h:24"
    "$mkupfw" "$dir/image$h.bin" --ai-val 1 \
      --comp "2:kernel:$dir/kernelA.bin:45.8.0.2:2024/1/1" \
      --comp "3:rootfs:$dir/rootfs$h.ubi:45.8.0.2:2024/1/1" >/dev/null
  done
  # The AI partition: two volumes, as mounted at /mnt/nand4 and /mnt/nand5.
  mkdir -p "$tmp/ai4" "$tmp/ai5"
  echo "ai model four" > "$tmp/ai4/model.txt"
  echo "ai model five" > "$tmp/ai5/model.txt"
  ubi_image "$dir/ai.ubi" "$tmp" "ai4:$tmp/ai4:23" "ai5:$tmp/ai5:23"
  # Update images: platform 45 (0x2D), version 8.0.x, AI-support bit 0.
  "$mkupfw" "$dir/imageA.bin" --ai-val 1 \
    --comp "2:kernel:$dir/kernelA.bin:45.8.0.2:2024/1/1" \
    --comp "3:rootfs:$dir/rootfsA.ubi:45.8.0.2:2024/1/1" >/dev/null
  "$mkupfw" "$dir/imageB.bin" --ai-val 1 \
    --comp "2:kernel:$dir/kernelB.bin:45.8.0.3:2024/2/1" \
    --comp "3:rootfs:$dir/rootfsB.ubi:45.8.0.3:2024/2/1" >/dev/null
  "$mkupfw" "$dir/imageAI.bin" --ai-val 1 \
    --comp "2:kernel:$dir/kernelA.bin:45.8.0.2:2024/1/1" \
    --comp "3:rootfs:$dir/rootfsA.ubi:45.8.0.2:2024/1/1" \
    --comp "6:ai:$dir/ai.ubi:45.8.0.2:2024/1/1" >/dev/null
  # A bootloader (45.3.5.48, the 1 GB memory variant) with kernel and root
  # filesystem A: for a camera whose bootloader partition already holds it.
  head -c 300000 /dev/urandom > "$dir/uboot.bin"
  "$mkupfw" "$dir/imageU.bin" --ai-val 1 \
    --comp "1:uboot:$dir/uboot.bin:45.3.5.48:2024/1/1" \
    --comp "2:kernel:$dir/kernelA.bin:45.8.0.2:2024/1/1" \
    --comp "3:rootfs:$dir/rootfsA.ubi:45.8.0.2:2024/1/1" >/dev/null
  # Every kind of component: the bootloader of imageU, kernel and root
  # filesystem A, the AI partition's UBI image (for the plan scenario).
  "$mkupfw" "$dir/imageP.bin" --ai-val 1 \
    --comp "1:uboot:$dir/uboot.bin:45.3.5.48:2024/1/1" \
    --comp "2:kernel:$dir/kernelA.bin:45.8.0.2:2024/1/1" \
    --comp "3:rootfs:$dir/rootfsA.ubi:45.8.0.2:2024/1/1" \
    --comp "6:ai:$dir/ai.ubi:45.8.0.2:2024/1/1" >/dev/null
  # Image A signed with a test key (release.pem goes into the camera's key
  # directory), and the same signed image with one byte of its kernel
  # changed (offset and size from the header's entry 2, little-endian).
  "$mkupfw" --genkey "$dir/release.key" "$dir/release.pem" >/dev/null
  "$mkupfw" --sign "$dir/imageA.bin" "$dir/imageAS.bin" --key "$dir/release.key" >/dev/null
  cp "$dir/imageAS.bin" "$dir/imageAT.bin"
  local off size at byte
  off=$(od -An -t u4 -j 160 -N 4 "$dir/imageAS.bin" | tr -d ' ')
  size=$(od -An -t u4 -j 164 -N 4 "$dir/imageAS.bin" | tr -d ' ')
  at=$(( off + size / 2 ))
  byte=$(od -An -t u1 -j "$at" -N 1 "$dir/imageAS.bin" | tr -d ' ')
  printf "\\$(printf %03o $(( byte ^ 0x40 )))" |
    dd of="$dir/imageAT.bin" bs=1 seek="$at" conv=notrunc status=none
  cmp -s "$dir/imageAS.bin" "$dir/imageAT.bin" && { echo "assets: tampering changed nothing" >&2; return 1; }
  # Image A signed in the trailer layout (its signature after the
  # components: a file installs, a stream is refused).
  "$mkupfw" --sign "$dir/imageA.bin" "$dir/imageASt.bin" --layout trailer \
    --key "$dir/release.key" >/dev/null
  # CRC-32 of each component as the image header holds it (for the checks).
  ls -l "$dir"
}
