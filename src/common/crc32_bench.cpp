// CRC-32 throughput of the program's implementation beside zlib's crc32 on
// the same buffers.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "common/crc32.h"

namespace {

// Fixed seed 7, so every run and both benchmarks checksum the same bytes, each the generator's
// output cut to its low eight bits.
std::vector<unsigned char> random_buffer(size_t n) {
  std::mt19937 rng(7);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

void BM_Crc32Update(benchmark::State& state) {
  const auto buf = random_buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(upd::crc32(0, buf.data(), buf.size()));
  // Bytes per iteration is the buffer size, so both benchmarks report comparable throughput.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Crc32Zlib(benchmark::State& state) {
  const auto buf = random_buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(::crc32(0, buf.data(), static_cast<uInt>(buf.size())));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

}  // namespace

// Sizes 1 KiB to 1 MiB all exceed two lane blocks, so each takes the braided path.
BENCHMARK(BM_Crc32Update)->Arg(1024)->Arg(2048)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Crc32Zlib)->Arg(1024)->Arg(2048)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK_MAIN();
