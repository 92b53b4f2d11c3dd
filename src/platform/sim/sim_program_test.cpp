// The virtual camera's programs under a time limit: a program file is a
// script of its shell, its time is the fake clock's, fault rules set its
// status or make it (or a command in it) take a while.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/sim/sim_faults.h"
#include "platform/sim/sim_platform.h"
#include "support/capture.h"
#include "support/test_util.h"

namespace upd {
namespace {

using test::TempDir;
using test::write_file;

struct Ran {
  int result = 0;
  ProgramRun run;
  std::string output;
  std::vector<size_t> pieces;  // sizes of the pieces handed over
  uint64_t took_us = 0;        // on the fake clock, without its ticks
  int err = 0;
};

Ran run(SimPlatform& sim, const char* path, uint64_t limit_us) {
  Ran r;
  const uint64_t before = sim.monotonic_us();
  r.result = sim.run_program(
      path, limit_us,
      [&r](const char* data, size_t size) {
        r.output.append(data, size);
        r.pieces.push_back(size);
      },
      &r.run);
  r.err = errno;
  r.took_us = sim.monotonic_us() - before - SimPlatform::kClockTickUs;
  return r;
}

TEST(SimProgram, AScriptOfTheShell) {
  TempDir dir;
  write_file(dir / "sim/faults", "command /bin/slow delay=2.5\ncommand true delay=30\n"
                                 "command /bin/failing status=9\ncommand /bin/broken errno=EAGAIN\n");
  write_file(dir / "etc/words", "alpha\n");
  SimPlatform sim(dir.path());
  struct Case {
    const char* name;
    const char* path;
    std::string script;
    unsigned mode;
    uint64_t limit_us;
    int result;
    int status;
    bool timed_out;
    std::string output;
    uint64_t took_us;
  };
  const Case cases[] = {
      {"lines and exit N", "/bin/a", "#!/bin/sh\n\n  # note\necho one\r\necho two; echo three\nexit 4\necho never\n",
       0755, 1000000, 0, 4, false, "one\ntwo\nthree\n", 0},
      {"the last status", "/bin/b", "echo x\ngrep nothing /etc/words\n", 0755, 1000000, 0, 1, false, "x\n", 0},
      {"exit alone", "/bin/c", "grep nothing /etc/words\nexit\n", 0755, 1000000, 0, 1, false, "", 0},
      {"a delay within the limit", "/bin/slow", "echo late\n", 0755, 3000000, 0, 0, false, "late\n",
       2500000},
      {"a delay past the limit", "/bin/slow", "echo late\n", 0755, 2000000, 0, -1, true, "", 2000000},
      {"a command's delay past the limit", "/bin/d", "echo before\ntrue\necho after\n", 0755,
       10000000, 0, -1, true, "before\n", 10000000},
      {"a status rule", "/bin/failing", "exit 0\n", 0755, 1000000, 0, 9, false, "", 0},
      {"not executable", "/bin/e", "exit 0\n", 0644, 1000000, 0, 126, false,
       "cannot execute: Permission denied\n", 0},
      {"missing", "/bin/missing", "", 0, 1000000, 0, 127, false,
       "cannot execute: No such file or directory\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode != 0) {
      write_file(dir.path() + c.path, c.script);
      ASSERT_EQ(::chmod((dir.path() + c.path).c_str(), c.mode), 0);
    }
    const Ran r = run(sim, c.path, c.limit_us);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.run.status, c.status);
    EXPECT_EQ(r.run.timed_out, c.timed_out);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.took_us, c.took_us);
  }
  // A rule with errno: the program cannot be started.
  const Ran broken = run(sim, "/bin/broken", 1000000);
  EXPECT_EQ(broken.result, -1);
  EXPECT_EQ(broken.err, EAGAIN);
  // Each program and each line it ran is a command of the log; no sleep.
  std::string log;
  ASSERT_TRUE(test::file_exists(dir / "sim/commands.log"));
  log = test::read_file(dir / "sim/commands.log");
  EXPECT_EQ(log.rfind("/bin/a\necho one\necho two; echo three\n/bin/b\n", 0), 0u) << log;
  EXPECT_EQ(log.find("echo never"), std::string::npos);
  EXPECT_EQ(log.find("echo after"), std::string::npos);
  EXPECT_EQ(sim.slept_us(), 0u);
}

TEST(SimProgram, DelayRulesAndTheirParsing) {
  const FaultPlan plan = parse_faults("command x delay=1.25\ncommand y delay=3 status=2\n");
  ASSERT_EQ(plan.rules.size(), 2u);
  EXPECT_EQ(plan.rules[0].delay_us, 1250000u);
  EXPECT_TRUE(rule_only_delays(plan.rules[0]));
  EXPECT_EQ(plan.rules[1].delay_us, 3000000u);
  EXPECT_FALSE(rule_only_delays(plan.rules[1]));
  EXPECT_EQ(test::stderr_of([] {
              EXPECT_TRUE(parse_faults("command x delay=\ncommand x delay=1.\ncommand x "
                                       "delay=0.1234567\ncommand x delay=-1\n")
                              .rules.empty());
            }),
            "sim: faults line 1 not understood: command x delay=\n"
            "sim: faults line 2 not understood: command x delay=1.\n"
            "sim: faults line 3 not understood: command x delay=0.1234567\n"
            "sim: faults line 4 not understood: command x delay=-1\n");
  // A command that only takes its time runs as usual; the clock moves, no
  // sleep is made.
  TempDir dir;
  write_file(dir / "sim/faults", "command echo delay=7\ncommand grep delay=1 status=5\n");
  SimPlatform sim(dir.path());
  const uint64_t before = sim.monotonic_us();
  EXPECT_EQ(test::stdout_of([&] { EXPECT_EQ(sim.run_command("echo hi"), 0); }), "hi\n");
  EXPECT_EQ(sim.run_command("grep x /nothing"), 5);
  EXPECT_EQ(sim.monotonic_us() - before, 8000000u + SimPlatform::kClockTickUs);
  EXPECT_EQ(sim.slept_us(), 0u);
}

}  // namespace
}  // namespace upd
