// CRC-32 of the program beside zlib's crc32, for a build without Google
// Benchmark (the camera's ARM build, run under qemu-arm-static):
//
//   crc32_compare [MIB]
//
// For buffer sizes of 1 KiB, 2 KiB, 64 KiB and 1 MiB it checksums MIB MiB
// (default 64) of random bytes in buffers of that size with each
// implementation, five times alternating, and prints per size the best time
// of each and the program's speed over zlib's:
// "crc32 SIZE update_s zlib_s update/zlib".
// Under an emulator the absolute times mean nothing; the ratio is the figure.
// Exit status 1 when the two disagree on a checksum.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/crc32.h"

namespace {

template <typename F>
double seconds(F&& run) {
  const auto t0 = std::chrono::steady_clock::now();
  run();
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  return d.count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  if (mib == 0) {
    std::fprintf(stderr, "usage: crc32_compare [MIB]\n");
    return 2;
  }
  const size_t sizes[] = {1024, 2048, 64 << 10, 1 << 20};
  std::vector<unsigned char> buf(1 << 20);
  std::mt19937 rng(7);
  for (auto& b : buf) b = static_cast<unsigned char>(rng());
  volatile uint32_t sink = 0;
  for (const size_t size : sizes) {
    const size_t rounds = (mib << 20) / size;
    if (upd::crc32(0, buf.data(), size) != ::crc32(0, buf.data(), static_cast<uInt>(size))) {
      std::fprintf(stderr, "crc32_compare: the implementations disagree at %zu bytes\n", size);
      return 1;
    }
    // Alternating, best of five each: the machine may be busy.
    double tu = 1e30, tz = 1e30;
    for (int k = 0; k < 5; ++k) {
      tu = std::min(tu, seconds([&] {
        uint32_t c = 0;
        for (size_t i = 0; i < rounds; ++i) c = upd::crc32(c, buf.data(), size);
        sink = c;
      }));
      tz = std::min(tz, seconds([&] {
        uLong c = 0;
        for (size_t i = 0; i < rounds; ++i) c = ::crc32(c, buf.data(), static_cast<uInt>(size));
        sink = static_cast<uint32_t>(c);
      }));
    }
    std::printf("crc32 %zu %.3f %.3f %.2f\n", size, tu, tz, tz / tu);
  }
  (void)sink;
  return 0;
}
