// Test support for the command line: stand-in operations that record their
// calls, output capture and argument vectors.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/option_tables.h"
#include "cli/cli_context.h"
#include "cli/cli_ops.h"
#include "platform/sim/sim_platform.h"
#include "support/capture.h"
#include "support/help_text.h"
#include "support/test_util.h"

namespace upd::test {

// Every stand-in appends "name(argument)" to calls and returns the result
// set for its name (0 when none). pre_check and analysis_img return their
// message with it.
struct FakeCli {
  static inline std::vector<std::string> calls;
  static inline std::map<std::string, int> results;
  static inline std::string pre_check_msg;
  static inline std::string analysis_msg;

  static int record(const std::string& name, const std::string& arg = "") {
    calls.push_back(name + "(" + arg + ")");
    const auto it = results.find(name);
    return it == results.end() ? 0 : it->second;
  }

  static CliOps ops() {
    CliOps o{};
    o.hs_env_load = [](BootEnv&) { return record("hs_env_load"); };
    o.hs_env_release = [](BootEnv&) { return record("hs_env_release"); };
#define UPD_FAKE_TEXT(f) o.f = [](BootEnv&, const char* s) { return record(#f, s); };
#define UPD_FAKE_NUM(f, T) o.f = [](BootEnv&, T v) { return record(#f, std::to_string(v)); };
    UPD_FAKE_TEXT(set_sn)
    UPD_FAKE_TEXT(set_bootargs)
    UPD_FAKE_TEXT(set_bootcmd)
    UPD_FAKE_NUM(set_bootdelay, uint8_t)
    UPD_FAKE_NUM(set_auto_boot, uint8_t)
    UPD_FAKE_NUM(set_auto_dl, uint8_t)
    UPD_FAKE_NUM(set_pri_addr, uint32_t)
    UPD_FAKE_TEXT(set_pri_file)
    UPD_FAKE_TEXT(set_serverip)
    UPD_FAKE_TEXT(set_eth0_mac)
    UPD_FAKE_TEXT(set_eth0_ip)
    UPD_FAKE_TEXT(set_eth0_mask)
    UPD_FAKE_TEXT(set_eth0_gw)
    UPD_FAKE_TEXT(set_wifi0_mac)
    UPD_FAKE_TEXT(set_wifi0_ip)
    UPD_FAKE_TEXT(set_wifi0_mask)
    UPD_FAKE_TEXT(set_wifi0_gw)
    UPD_FAKE_NUM(switch_system, unsigned)
    o.list_upfw_info = [](UpdateImage&, const char* s) { return record("list_upfw_info", s); };
    o.run_update = [](RunContext&, const char* s) { return record("run_update", s); };
#undef UPD_FAKE_TEXT
#undef UPD_FAKE_NUM
    o.show_uboot_info = [](const BootEnv&) { return record("show_uboot_info"); };
    o.show_version_info = [](const BootEnv&) { record("show_version_info"); };
    o.pre_check = [](RunContext&, const char* f) {
      const int r = record("pre_check", f);
      return Outcome::with(r, pre_check_msg);
    };
    o.analysis_img = [](UpdateImage&, const char* f) {
      const int r = record("analysis_img", f);
      return Outcome::with(r, analysis_msg);
    };
    return o;
  }
};

// The stand-ins of a test, with nothing recorded yet; the test hands
// fake_ops() to what it runs.
class FakeCliFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeCli::calls.clear();
    FakeCli::results.clear();
    FakeCli::pre_check_msg.clear();
    FakeCli::analysis_msg.clear();
  }
  const CliOps& fake_ops() const { return ops_; }

 private:
  CliOps ops_ = FakeCli::ops();
};

// A command line's context of its own on `platform`, as the program's
// entry makes one: a fresh environment, image file and flash counters, the
// initial run options, an empty JSON report and the operations `ops`.
struct TestCli {
  TestCli(Platform& platform, const CliOps& ops)
      : env(platform, flash), image(platform), ctx(platform, env, image, flash, ops) {}
  TestCli(const TestCli&) = delete;
  TestCli& operator=(const TestCli&) = delete;

  FlashCounts flash;
  BootEnv env;
  UpdateImage image;
  CliContext ctx;
};

struct Output {
  std::string out;
  std::string err;
  int result = 0;
};

// Runs `body` with standard output and standard error captured.
inline Output capture(const std::function<int()>& body) {
  Output o;
  Captured c = capture_output([&] { o.result = body(); });
  o.out = std::move(c.out);
  o.err = std::move(c.err);
  return o;
}

// A mutable argument vector for the option parser, program name first.
class Argv {
 public:
  explicit Argv(std::vector<std::string> args) : store_(std::move(args)) {
    store_.insert(store_.begin(), "update");
    for (auto& a : store_) ptrs_.push_back(a.data());
    ptrs_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(store_.size()); }
  char** argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> store_;
  std::vector<char*> ptrs_;
};

}  // namespace upd::test
