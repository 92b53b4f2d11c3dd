// Trial boots on the virtual camera: the update's switching commit starts a
// trial, the camera's boot loader counts the boots and falls back, and
// --confirm, -u, --plan and -S act on the trial. Every run is update-sim; the
// environment is judged by the boot loader's own reading.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "env/trial_boot.h"
#include "support/json_docs.h"
#include "support/trial_camera.h"
#include "support/update_run_fixture.h"
#include "support/test_util.h"

namespace upd::test {
namespace {

constexpr char kAltBootcmdPrefix[] = "setenv bootargs ${altbootargs}; ";
constexpr int kStatusTrialPending = 256 - 42;
constexpr int kStatusFellBack = 256 - 43;
constexpr int kStatusNotBooted = 256 - 44;

TEST(TrialBoot, UpdateStartsTheTrialInItsSwitchingCommit) {
  TrialCamera cam;
  const RunResult r = cam.run({"-u"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cam.get("bootargs"), bootargs_for_slot(2));
  EXPECT_EQ(cam.get("upgrade_available"), "1");
  EXPECT_EQ(cam.get("bootcount"), "0");
  EXPECT_EQ(cam.get("altbootargs"), bootargs_for_slot(1));
  EXPECT_EQ(cam.get("altbootcmd"), std::string(kAltBootcmdPrefix) + kBootcmdKer1);
}

TEST(TrialBoot, GoodSlotIsConfirmedAfterItsFirstBootAndNeverCountedAgain) {
  TrialCamera cam;
  ASSERT_EQ(cam.run({"-u"}).status, 0);
  EXPECT_EQ(cam.reboot(), std::vector<std::string>{"boot 1: bootcmd, slot 2, bootcount 1, up"});
  EXPECT_EQ(cam.read("/proc/cmdline"), cmdline_for_slot(2));
  EXPECT_EQ(cam.get("bootcount"), "1");
  RunResult show = cam.run({"--show"});
  EXPECT_NE(show.out.find("Trial boot: pending: slot 2, 1 of 3 boots, falls back to slot 1\n"),
            std::string::npos)
      << show.out;

  const RunResult r = cam.run({"--confirm"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Trial boot: slot 2 confirmed\n");
  EXPECT_EQ(cam.get("upgrade_available"), "0");
  EXPECT_EQ(cam.get("bootcount"), "0");
  for (int boot = 0; boot < 3; ++boot) {
    EXPECT_EQ(cam.reboot(), std::vector<std::string>{"boot 1: bootcmd, slot 2, up"});
  }
  EXPECT_EQ(cam.get("bootcount"), "0");
  const RunResult again = cam.run({"--confirm"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Trial boot: nothing pending\n");
}

TEST(TrialBoot, FailingSlotFallsBackAfterLimitPlusOneBootsAndIsMarked) {
  for (int limit : {1, 3}) {
    SCOPED_TRACE("bootlimit " + std::to_string(limit));
    TrialCamera cam(std::to_string(limit));
    ASSERT_EQ(cam.run({"-u"}).status, 0);
    std::vector<std::string> expected;
    for (int b = 1; b <= limit; ++b) {
      expected.push_back("boot " + std::to_string(b) + ": bootcmd, slot 2, bootcount " +
                         std::to_string(b) + ", watchdog reset");
    }
    expected.push_back("boot " + std::to_string(limit + 1) + ": altbootcmd, slot 1, bootcount " +
                       std::to_string(limit + 1) + ", up");
    EXPECT_EQ(cam.reboot(2), expected);
    EXPECT_EQ(cam.read("/proc/cmdline"), cmdline_for_slot(1));
    const RunResult show = cam.run({"--show"});
    EXPECT_NE(show.out.find("Trial boot: fell back: slot 2 did not boot, slot 1 runs\n"),
              std::string::npos);

    const RunResult r = cam.run({"--confirm"});
    EXPECT_EQ(r.status, kStatusFellBack);
    EXPECT_EQ(r.out, "Trial boot: the camera fell back from slot 2 to slot 1\n");
    const std::string message =
        "trial boot failed, fell back from slot 2 to slot 1; slot 2 is incomplete\n";
    EXPECT_EQ(r.err, message);
    std::string log(512, '\0');
    log.replace(0, 4, "-43\n");
    log.replace(256, message.size(), message);
    EXPECT_EQ(cam.read("/mnt/nand/upfw.log"), log);
    EXPECT_EQ(cam.get("bootargs"), bootargs_for_slot(1));
    EXPECT_EQ(cam.get("bootcmd"), kBootcmdKer1);
    EXPECT_EQ(cam.get("upgrade_available"), "0");
    EXPECT_EQ(cam.get("slot_incomplete"), "2");

    const std::vector<std::string> before = all_devices(cam);
    const RunResult s = cam.run({"-S", "2"});
    EXPECT_EQ(s.status, 255);
    EXPECT_EQ(s.err.rfind("Error: slot 2 (ker2/fs2) is incomplete: an update stopped while writing it and must "
                        "install it first; nothing changed\n"
                          "switch system faild.\n", 0), 0u) << s.err;
    EXPECT_EQ(all_devices(cam), before);
    EXPECT_EQ(cam.reboot(2), std::vector<std::string>{"boot 1: bootcmd, slot 1, up"});
  }
}

// With --json the document's error carries what --confirm reported.
TEST(TrialBoot, ConfirmFallBackIsTheJsonError) {
  TrialCamera cam("1");
  ASSERT_EQ(cam.run({"-u"}).status, 0);
  cam.reboot(2);
  const RunResult r = cam.run({"--confirm", "--json"});
  EXPECT_EQ(r.status, kStatusFellBack);
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["error"],
            (nlohmann::json{{"code", -43},
                            {"kind", "option"},
                            {"message",
                             "trial boot failed, fell back from slot 2 to slot 1; slot 2 is incomplete\n"}}));
}

TEST(TrialBoot, UpdateAndPlanAreRefusedWhileATrialIsPending) {
  TrialCamera cam;
  ASSERT_EQ(cam.run({"-u"}).status, 0);
  cam.reboot();
  const std::vector<std::string> before = all_devices(cam);
  const std::string text =
      "Error: a trial boot of slot 2 is pending and its fallback, slot 1, is the slot an update "
      "would overwrite: run update --confirm first\n";
  // The image path names no file: the refusal comes before anything reads it.
  cam.clear_logs();
  RunResult r = cam.run({"-u", "/dev/shm/missing.bin"});
  EXPECT_EQ(r.status, kStatusTrialPending);
  EXPECT_EQ(r.err, text + "trial boot pending, confirm first!\n");
  r = cam.run({"--plan", "/dev/shm/missing.bin"});
  EXPECT_EQ(r.status, kStatusTrialPending);
  EXPECT_EQ(r.err, text);
  EXPECT_EQ(all_devices(cam), before);
  EXPECT_TRUE(cam.flash_log().empty());
  // Confirmed, the update may go on.
  cam.run({"--confirm"});
  EXPECT_EQ(cam.run({"--plan", kImagePath}).status, 0);
}

TEST(TrialBoot, SwitchRollsBackOrStartsATrial) {
  struct Case {
    const char* name;
    std::string limit;
    bool update_first;  // a trial of slot 2 pending (not yet booted)
    const char* slot;
    std::string upgrade_available, bootcount, altbootargs, cmdline;
  };
  const std::string slot1 = bootargs_for_slot(1);
  const Case cases[] = {
      {"rollback to the fallback", "3", true, "1", "0", "0", slot1, cmdline_for_slot(1)},
      {"trial of the other slot", "3", false, "2", "1", "1", slot1, cmdline_for_slot(2)},
      {"trial boots off", "", false, "2", "<unset>", "<unset>", "<unset>", cmdline_for_slot(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrialCamera cam(c.limit);
    if (c.update_first) {
      ASSERT_EQ(cam.run({"-u"}).status, 0);
    }
    const RunResult r = cam.run({"-S", c.slot});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cam.get("upgrade_available"), c.upgrade_available);
    EXPECT_EQ(cam.get("altbootargs"), c.altbootargs);
    EXPECT_EQ(cam.get("bootcount"), c.bootcount);  // the reboot of -S counted a trial's boot
    EXPECT_EQ(cam.read("/proc/cmdline"), c.cmdline);
  }
}

// The trial as the boot loader finds it is whole: either the state before
// the commit (`old_slot` named, no trial started / the trial still pending)
// or the state after it, never a mixture; and the camera comes up.
void expect_whole_trial(TrialCamera& cam, bool confirm_cut) {
  const std::string args = cam.get("bootargs");
  const bool slot2 = args == bootargs_for_slot(2);
  ASSERT_TRUE(slot2 || args == bootargs_for_slot(1)) << args;
  const bool pending = slot2;  // the trial of slot 2 starts and ends with the switch to it
  EXPECT_EQ(cam.get("upgrade_available"), pending ? "1" : confirm_cut ? "0" : "<unset>");
  EXPECT_EQ(cam.get("bootcmd"), slot2 ? "nand read 0x82000000 ker2 0x400000; bootm 0x82000000"
                                      : kBootcmdKer1);
  if (pending) {
    EXPECT_EQ(cam.get("altbootargs"), bootargs_for_slot(1));
    EXPECT_EQ(cam.get("altbootcmd"), std::string(kAltBootcmdPrefix) + kBootcmdKer1);
  }
  // Slot 2 is marked until the commit that names it (the update marks it
  // before its first erase), and again once the fall-back is recorded.
  EXPECT_EQ(cam.get("slot_incomplete"), pending ? "<unset>" : "2");
  // Slot 2 never comes up: the camera still does, on slot 1.
  const std::vector<std::string> boots = cam.reboot(2);
  ASSERT_FALSE(boots.empty());
  EXPECT_NE(boots.back().find("slot 1"), std::string::npos) << boots.back();
  EXPECT_NE(boots.back().find(", up"), std::string::npos) << boots.back();
}

// Flash operations at the end of the log that go to the environment devices.
size_t trailing_env_ops(const std::vector<std::string>& log) {
  size_t n = 0;
  for (auto it = log.rbegin(); it != log.rend(); ++it, ++n) {
    if (it->find(" /dev/mtd1 ") == std::string::npos && it->find(" /dev/mtd2 ") == std::string::npos)
      break;
  }
  return n;
}

TEST(TrialBoot, PowerCutsInTheSwitchingCommitAndInConfirm) {
  size_t total = 0, commit = 0, confirm = 0;
  {
    TrialCamera cam;
    ASSERT_EQ(cam.run({"-u"}).status, 0);
    total = cam.flash_log().size();
    commit = trailing_env_ops(cam.flash_log());
    cam.reboot(2);
    cam.clear_logs();
    ASSERT_EQ(cam.run({"--confirm"}).status, kStatusFellBack);
    confirm = cam.flash_log().size();
  }
  ASSERT_GT(commit, 0u);
  ASSERT_GT(confirm, 0u);
  for (size_t k = total - commit; k < total; ++k) {
    SCOPED_TRACE("update cut after flash operation " + std::to_string(k));
    TrialCamera cam;
    cam.set_faults("power_cut after=" + std::to_string(k) + "\n");
    cam.run({"-u"});
    cam.set_faults("");
    expect_whole_trial(cam, false);
  }
  for (size_t k = 0; k < confirm; ++k) {
    SCOPED_TRACE("--confirm cut after flash operation " + std::to_string(k));
    TrialCamera cam;
    ASSERT_EQ(cam.run({"-u"}).status, 0);
    cam.reboot(2);
    cam.set_faults("power_cut after=" + std::to_string(k) + "\n");
    cam.run({"--confirm"});
    cam.set_faults("");
    expect_whole_trial(cam, true);
  }
  std::printf("trial power cuts: switching commit %zu, --confirm %zu flash operations\n", commit,
              confirm);
}

// With trial boots off the update makes the same flash operations and the
// same environment as it always did; with them on, the four variables ride
// on the switching commit: not one flash operation more.
TEST(TrialBoot, WithoutBootlimitCommitsAreUnchangedAndTheTrialCostsNoCommit) {
  TrialCamera off("");
  TrialCamera on("3");
  ASSERT_EQ(off.run({"-u"}).status, 0);
  ASSERT_EQ(on.run({"-u"}).status, 0);
  EXPECT_EQ(off.flash_log(), on.flash_log());
  std::vector<std::string> expected = off.booted();
  for (const char* trial : {"upgrade_available=1", "bootcount=0"}) expected.push_back(trial);
  expected.push_back("altbootargs=" + bootargs_for_slot(1));
  expected.push_back(std::string("altbootcmd=") + kAltBootcmdPrefix + kBootcmdKer1);
  std::vector<std::string> with_limit = on.booted();
  std::erase(with_limit, "bootlimit=3");
  EXPECT_EQ(with_limit, expected);
  for (const std::string& e : off.booted()) {
    EXPECT_EQ(e.find("upgrade_available"), std::string::npos);
    EXPECT_EQ(e.find("altboot"), std::string::npos);
  }
  EXPECT_EQ(off.run({"--show"}).out.find("Trial boot"), std::string::npos);
}

// The phase of a pending trial (limit 3, slot 2 on trial, slot 1 its
// fallback) from the running slot and the count: only a count past the
// limit with the other slot running is a fall-back.
TEST(TrialBoot, PhaseIsJudgedByTheRunningSlotAndTheCount) {
  struct Case {
    bool on, pending;
    unsigned count;
    int running;
    TrialPhase phase;
    const char* text;
  };
  const Case cases[] = {
      {false, false, 0, 1, TrialPhase::off, "off"},
      {true, false, 5, 1, TrialPhase::none, "on (limit 3), nothing pending"},
      {true, true, 0, 1, TrialPhase::switched,
       "switched: slot 2 has not booted yet, 0 of 3 boots, slot 1 runs"},
      {true, true, 3, 1, TrialPhase::switched,
       "switched: slot 2 has not booted yet, 3 of 3 boots, slot 1 runs"},
      {true, true, 4, 1, TrialPhase::fell_back, "fell back: slot 2 did not boot, slot 1 runs"},
      {true, true, 9, 1, TrialPhase::fell_back, "fell back: slot 2 did not boot, slot 1 runs"},
      {true, true, 0, 2, TrialPhase::pending,
       "pending: slot 2, 0 of 3 boots, falls back to slot 1"},
      {true, true, 4, 2, TrialPhase::pending,
       "pending: slot 2, 4 of 3 boots, falls back to slot 1"},
      {true, true, 4, -1, TrialPhase::pending,
       "pending: slot 2, 4 of 3 boots, falls back to slot 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TrialState t;
    t.on = c.on;
    t.limit = c.on ? 3 : 0;
    t.pending = c.pending;
    t.count = c.count;
    t.slot = 2;
    t.fallback = 1;
    EXPECT_EQ(trial_phase(t, c.running), c.phase);
    EXPECT_EQ(trial_state_text(t, c.running), c.text);
  }
}

// The camera as it is in the field: a program's reboot (-S) starts the
// system's way down and returns, and the camera comes up again only later
// (the test's reboot), so a command after -S, on the same line or not,
// still runs on the slot that ran before.
struct FieldCamera : TrialCamera {
  explicit FieldCamera(const std::string& limit) : TrialCamera(limit) {}
  RunResult field_run(const std::vector<std::string>& args) {
    set_faults("command reboot status=0\n");
    RunResult r = run(args);
    set_faults("");
    return r;
  }
  // Runs the steps: "reboot" (every boot comes up), "reboot 2" (every boot
  // of slot 2 is reset by the watchdog) or a command line split at blanks.
  void steps(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      if (line.rfind("reboot", 0) == 0) {
        reboot(line == "reboot" ? 0 : std::stoi(line.substr(7)));
        continue;
      }
      std::vector<std::string> args;
      for (size_t at = 0; at < line.size();) {
        const size_t end = std::min(line.find(' ', at), line.size());
        args.push_back(line.substr(at, end - at));
        at = end + 1;
      }
      const RunResult r = field_run(args);
      ASSERT_EQ(r.status, 0) << line << ": " << r.err;
    }
  }
  // The trial line of --show ("" when there is none) and --json's state.
  std::string show_line() const {
    const std::string out = run({"--show"}).out;
    const size_t at = out.find("Trial boot: ");
    if (at == std::string::npos) return "";
    return out.substr(at + 12, out.find('\n', at) - at - 12);
  }
  std::string json_state() const {
    const RunResult r = run({"--show", "--json"});
    keep_json_document(r.out);
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    if (!doc["show"].contains("trial")) return "";
    return doc["show"]["trial"]["state"];
  }
};

// --confirm (alone or behind -S on the same line) in each situation of the
// field, judged on the flash by the boot loader's own reading: which slot
// the next boot starts, the trial's variables, and what the update log
// holds. Before the slot on trial has booted, --confirm changes nothing and
// the next boot is the new slot's first counted one; then --confirm
// confirms it.
TEST(TrialBoot, ConfirmInTheFieldKeepsAGoodUpdate) {
  const std::string not_booted = "Trial boot: slot 2 has not booted yet; reboot first\n";
  const std::string switch2 = "\tFilesys will switch to fs2 after reboot!\n";
  const std::string fell_back_log =
      "trial boot failed, fell back from slot 2 to slot 1; slot 2 is incomplete\n";
  struct Case {
    const char* name;
    std::string limit;
    std::vector<std::string> before;  // FieldCamera::steps
    std::vector<std::string> args;
    std::string show, json_state;     // before the command
    int status;
    std::string out, err;
    bool flash_kept;                  // every partition as before the command
    std::string log;                  // the log's message after ("": as before)
    // The boot loader's verdict after the command: the next boot's slot and
    // command, the variables, and the next --confirm after that boot.
    int next_slot;
    bool alternative;
    std::string upgrade_available, bootcount, slot_incomplete, confirm_after;
  };
  const std::string confirmed = "Trial boot: slot 2 confirmed\n";
  const std::string nothing = "Trial boot: nothing pending\n";
  const std::string switched = "switched: slot 2 has not booted yet, 0 of 3 boots, slot 1 runs";
  const Case cases[] = {
      {"-u, then --confirm before the reboot", "3", {"-u"}, {"--confirm"}, switched, "switched",
       kStatusNotBooted, "", not_booted, true, "", 2, false, "1", "0", "<unset>", confirmed},
      {"-S 2, then --confirm before the reboot", "3", {"-S 2"}, {"--confirm"}, switched,
       "switched", kStatusNotBooted, "", not_booted, true, "", 2, false, "1", "0", "<unset>",
       confirmed},
      {"-S 2 --confirm on one line", "3", {}, {"-S", "2", "--confirm"},
       "on (limit 3), nothing pending", "none", kStatusNotBooted, switch2, not_booted, false, "",
       2, false, "1", "0", "<unset>", confirmed},
      {"-u, then -S 2 --confirm before the reboot", "3", {"-u"}, {"-S", "2", "--confirm"},
       switched, "switched", kStatusNotBooted, switch2, not_booted, true, "", 2, false, "1", "0",
       "<unset>", confirmed},
      {"-u, then -S 1 --confirm: the rollback", "3", {"-u"}, {"-S", "1", "--confirm"}, switched,
       "switched", 0, "\tFilesys will switch to fs1 after reboot!\n" + nothing, "", false, "", 1,
       false, "0", "0", "<unset>", nothing},
      {"after a real fall-back", "3", {"-u", "reboot 2"}, {"--confirm"},
       "fell back: slot 2 did not boot, slot 1 runs", "fell_back", kStatusFellBack,
       "Trial boot: the camera fell back from slot 2 to slot 1\n", fell_back_log, false,
       fell_back_log, 1, false, "0", "0", "2", nothing},
      {"after a good boot of the new slot", "3", {"-u", "reboot"}, {"--confirm"},
       "pending: slot 2, 1 of 3 boots, falls back to slot 1", "pending", 0, confirmed, "", false,
       "", 2, false, "0", "0", "<unset>", nothing},
      {"-S 2 --confirm while slot 2 runs on trial", "3", {"-u", "reboot"},
       {"-S", "2", "--confirm"}, "pending: slot 2, 1 of 3 boots, falls back to slot 1", "pending",
       0, switch2 + confirmed, "", false, "", 2, false, "0", "0", "<unset>", nothing},
      {"trial boots off: -u, then --confirm", "", {"-u"}, {"--confirm"}, "", "", 0, nothing, "",
       true, "", 2, false, "<unset>", "<unset>", "<unset>", nothing},
      {"trial boots off: -S 2 --confirm", "", {}, {"-S", "2", "--confirm"}, "", "", 0,
       switch2 + nothing, "", false, "", 2, false, "<unset>", "<unset>", "<unset>", nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FieldCamera cam(c.limit);
    cam.steps(c.before);
    EXPECT_EQ(cam.show_line(), c.show);
    EXPECT_EQ(cam.json_state(), c.json_state);
    const std::vector<std::string> before = all_devices(cam);
    const std::string log_before = cam.read("/mnt/nand/upfw.log");
    cam.clear_logs();

    const RunResult r = cam.field_run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(all_devices(cam) == before, c.flash_kept);
    if (c.flash_kept) {
      EXPECT_TRUE(cam.flash_log().empty());
    }
    const std::string log = cam.read("/mnt/nand/upfw.log");
    if (c.log.empty()) {
      EXPECT_EQ(log, log_before);
    } else {
      ASSERT_EQ(log.size(), 512u);
      EXPECT_EQ(log.substr(256, c.log.size() + 1), c.log + '\0');
    }

    if (c.status == kStatusNotBooted) {
      // Asked again, with --json: the same refusal is the document's error.
      const std::vector<std::string> kept = all_devices(cam);
      const RunResult again = cam.field_run({"--json", "--confirm"});
      keep_json_document(again.out);
      EXPECT_EQ(again.status, kStatusNotBooted);
      EXPECT_EQ(nlohmann::json::parse(again.out)["error"],
                (nlohmann::json{{"code", -44}, {"kind", "option"}, {"message", not_booted}}));
      EXPECT_EQ(all_devices(cam), kept);
    }
    const bootenv::BootRun next = bootenv::boot_once(cam.booted());
    EXPECT_EQ(bootenv::booted_slot(next.bootargs), c.next_slot);
    EXPECT_EQ(next.alternative, c.alternative);
    EXPECT_EQ(cam.get("upgrade_available"), c.upgrade_available);
    EXPECT_EQ(cam.get("bootcount"), c.bootcount);
    EXPECT_EQ(cam.get("slot_incomplete"), c.slot_incomplete);
    EXPECT_EQ(cam.get("bootargs"), bootargs_for_slot(c.next_slot));
    const std::vector<std::string> boots = cam.reboot();
    ASSERT_EQ(boots.size(), 1u);
    EXPECT_NE(boots[0].find("slot " + std::to_string(c.next_slot)), std::string::npos) << boots[0];
    EXPECT_EQ(cam.read("/proc/cmdline"), cmdline_for_slot(c.next_slot));
    const RunResult after = cam.field_run({"--confirm"});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out, c.confirm_after);
  }
}

// -u and --plan while a trial is pending: refused with -42 before anything
// reads the image, with a line that names the slots as they are and the
// step that comes first; the update log of -u says it too.
TEST(TrialBoot, UpdateAndPlanRefusalsNameTheStepThatComesFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::string err, log;
    int next_slot;  // the slot the boot loader boots next, before and after
  };
  const std::string reboot_first =
      "Error: the camera is switched to slot 2, which has not booted yet, and an update would "
      "overwrite it (slot 1 runs): reboot first\n";
  const Case cases[] = {
      {"switched by -u, not booted yet", {"-u"}, reboot_first,
       "trial boot pending, reboot first!\n", 2},
      {"switched by -S 2, not booted yet", {"-S 2"}, reboot_first,
       "trial boot pending, reboot first!\n", 2},
      {"the slot on trial runs", {"-u", "reboot"},
       "Error: a trial boot of slot 2 is pending and its fallback, slot 1, is the slot an update "
       "would overwrite: run update --confirm first\n",
       "trial boot pending, confirm first!\n", 2},
      {"fell back", {"-u", "reboot 2"},
       "Error: the trial boot of slot 2 failed and the camera fell back to slot 1: run update "
       "--confirm first to record the fall-back\n",
       "trial boot pending, confirm first!\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FieldCamera cam("3");
    cam.steps(c.before);
    const std::vector<std::string> before = all_devices(cam);
    cam.clear_logs();
    RunResult r = cam.field_run({"-u", "/dev/shm/missing.bin"});
    EXPECT_EQ(r.status, kStatusTrialPending);
    EXPECT_EQ(r.err, c.err + c.log);
    std::string log(512, '\0');
    log.replace(0, 4, "-42\n");
    log.replace(256, c.log.size(), c.log);
    EXPECT_EQ(cam.read("/mnt/nand/upfw.log"), log);
    r = cam.field_run({"--plan", "/dev/shm/missing.bin"});
    EXPECT_EQ(r.status, kStatusTrialPending);
    EXPECT_EQ(r.err, c.err);
    r = cam.field_run({"--json", "--plan", "/dev/shm/missing.bin"});
    EXPECT_EQ(r.status, kStatusTrialPending);
    keep_json_document(r.out);
    EXPECT_EQ(nlohmann::json::parse(r.out)["plan"]["message"], c.log);
    EXPECT_EQ(all_devices(cam), before);
    EXPECT_TRUE(cam.flash_log().empty());
    // The boot loader still boots as before the refusals.
    const bootenv::BootRun next = bootenv::boot_once(cam.booted());
    EXPECT_EQ(bootenv::booted_slot(next.bootargs), c.next_slot);
  }
}

}  // namespace
}  // namespace upd::test
