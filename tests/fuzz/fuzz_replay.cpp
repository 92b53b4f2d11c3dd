// The seed and regression inputs of every fuzz target, replayed in the unit
// suite (and under the sanitizers by scripts/sanitize.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_targets.h"
#include "support/capture.h"

namespace upd::fuzz {
namespace {

// The checks the targets report as broken while an input runs.
std::vector<std::string> g_broken;
void record_broken(const char* what) { g_broken.push_back(what); }

class FuzzReplay : public ::testing::TestWithParam<NamedTarget> {
 protected:
  void SetUp() override {
    g_broken.clear();
    set_violation_handler(record_broken);
  }
  void TearDown() override { set_violation_handler(nullptr); }
};

TEST_P(FuzzReplay, CorpusInputsRunCleanly) {
  const NamedTarget t = GetParam();
  const std::filesystem::path dir =
      std::filesystem::path(__FILE__).parent_path() / "corpus" / t.name;
  std::vector<std::filesystem::path> inputs;
  for (const auto& e : std::filesystem::directory_iterator(dir)) inputs.push_back(e.path());
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty()) << dir;
  FuzzCamera camera;
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.string());
    const std::string bytes = test::read_file(input.string());
    g_broken.clear();
    test::capture_output([&] {
      t.target(camera, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    });
    EXPECT_EQ(g_broken, std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kFuzzTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace upd::fuzz
