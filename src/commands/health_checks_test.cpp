// Health checks of --confirm on the virtual camera: a slot on trial that
// runs but whose checks in /etc/update/health.d/ fail is not confirmed; the
// camera falls back in one commit and reboots. Every run is update-sim; the
// flash is judged by the boot loader's own reading and its boot.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/health_checks.h"
#include "commands/health_fallback.h"
#include "support/capture.h"
#include "support/json_docs.h"
#include "support/trial_camera.h"

namespace upd::test {
namespace {

constexpr int kStatusHealthFailed = 256 - 45;
constexpr int kStatusNotBooted = 256 - 44;
constexpr int kStatusFellBack = 256 - 43;
const std::string kConfirmed = "Trial boot: slot 2 confirmed\n";
const std::string kSwitchTo1 = "\tFilesys will switch to fs1 after reboot!\n";

// One entry of the check directory: a file with its mode, a directory
// (`mode` 0) or a symbolic link to `script` (`mode` 1).
struct Entry {
  std::string name;
  std::string script;
  unsigned mode = 0755;
};

const Entry kVideo{"10-video", "#!/bin/sh\necho video ok\n"};
const Entry kNet{"20-net", "#!/bin/sh\n# the uplink\necho network up\n"};
const Entry kClock{"30-clock", "#!/bin/sh\necho clock synced\nexit 0\n"};
Entry failing(const Entry& e) {
  return {e.name, "#!/bin/sh\necho " + e.name + " broken\nexit 3\n", e.mode};
}

// A camera whose update to slot 2 booted once: the trial of slot 2 is
// pending and slot 2 runs (limit 3, one boot counted).
struct HealthCamera : TrialCamera {
  explicit HealthCamera(const std::string& limit = "3", bool boot = true)
      : HealthCamera(camera_config(limit), boot) {}
  explicit HealthCamera(const CameraSpec& config, bool boot = true) : TrialCamera(config) {
    EXPECT_EQ(run({"-u"}).status, 0);
    if (boot) reboot();
    clear_logs();
    write("/sim/boot.log", "");
  }
  void put(const Entry& e) const {
    const std::string at = path(std::string(kHealthCheckDir) + "/" + e.name);
    if (e.mode == 0) {
      ::mkdir(path("/etc/update").c_str(), 0755);
      ::mkdir(path(kHealthCheckDir).c_str(), 0755);
      ::mkdir(at.c_str(), 0755);
    } else if (e.mode == 1) {
      write(std::string(kHealthCheckDir) + "/.keep", "");
      EXPECT_EQ(::symlink(e.script.c_str(), at.c_str()), 0);
    } else {
      write(std::string(kHealthCheckDir) + "/" + e.name, e.script);
      EXPECT_EQ(::chmod(at.c_str(), e.mode), 0);
    }
  }
  // The checks run, in order (their lines of the command log).
  std::vector<std::string> checks_run() const {
    std::vector<std::string> run;
    for (const std::string& line : command_log()) {
      if (line.rfind(std::string(kHealthCheckDir) + "/", 0) == 0)
        run.push_back(line.substr(sizeof kHealthCheckDir));
    }
    return run;
  }
};

std::string log_of(int code, const std::string& message) {
  std::string log(512, '\0');
  const std::string c = std::to_string(code) + "\n";
  log.replace(0, c.size(), c);
  log.replace(256, message.size(), message);
  return log;
}

std::string failure_lines(const std::string& check, const std::string& result) {
  return "Trial boot: health check " + check + " failed (" + result +
         "): slot 2 not confirmed\ntrial boot health check " + check + " failed (" + result +
         "), fell back from slot 2 to slot 1; slot 2 is incomplete\n";
}

// What the camera is left with, judged on the flash by the boot loader.
void expect_verdict(HealthCamera& cam, int status, const std::vector<std::string>& devices_before,
                    const std::string& log_before, const std::string& note) {
  const bootenv::BootRun next = bootenv::boot_once(cam.booted());
  const std::vector<std::string> boots = TrialCamera::lines_of(cam.read("/sim/boot.log"));
  if (status == kStatusHealthFailed) {
    // One commit (one erase and one write per copy) names slot 1, ends the
    // trial and marks slot 2; then the wait and the reboot into slot 1.
    EXPECT_EQ(cam.flash_ops_on("/dev/mtd1").size() + cam.flash_ops_on("/dev/mtd2").size(), 4u);
    EXPECT_EQ(cam.flash_log().size(), 4u);
    EXPECT_EQ(cam.get("bootargs"), bootargs_for_slot(1));
    EXPECT_EQ(cam.get("bootcmd"), kBootcmdKer1);
    EXPECT_EQ(cam.get("upgrade_available"), "0");
    EXPECT_EQ(cam.get("bootcount"), "0");
    EXPECT_EQ(cam.get("slot_incomplete"), "2");
    EXPECT_EQ(cam.get("health_fallback"), note);
    const std::vector<std::string> commands = cam.command_log();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[commands.size() - 2], "sleep 3000000");
    EXPECT_EQ(commands.back(), "reboot");
    EXPECT_EQ(boots, std::vector<std::string>{"boot 1: bootcmd, slot 1, up"});
    EXPECT_EQ(cam.read("/proc/cmdline"), cmdline_for_slot(1));
    EXPECT_EQ(bootenv::booted_slot(next.bootargs), 1);
    EXPECT_FALSE(next.counted);
    return;
  }
  EXPECT_TRUE(boots.empty());
  EXPECT_EQ(cam.get("bootargs"), bootargs_for_slot(2));
  EXPECT_EQ(cam.get("slot_incomplete"), "<unset>");
  EXPECT_EQ(cam.get("health_fallback"), "<unset>");
  EXPECT_EQ(cam.read("/mnt/nand/upfw.log"), log_before);
  EXPECT_EQ(bootenv::booted_slot(next.bootargs), 2);
  if (status == 0) {
    EXPECT_EQ(cam.flash_log().size(), 4u);
    EXPECT_EQ(cam.get("upgrade_available"), "0");
    EXPECT_FALSE(next.counted);  // confirmed: never counted again
  } else {
    EXPECT_TRUE(cam.flash_log().empty());
    EXPECT_TRUE(all_devices(cam) == devices_before);
    EXPECT_EQ(cam.get("upgrade_available"), "1");
    EXPECT_TRUE(next.counted);  // still on trial: the boot loader's count decides
  }
}

TEST(HealthChecks, ConfirmRunsTheChecksAndFallsBackOnTheFirstFailure) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string faults;
    std::vector<std::string> extra_args;
    int status;
    std::string err;
    std::vector<std::string> run;  // the checks run, in order
    std::string note;              // health_fallback after a fall-back
  };
  const std::string all_ok = "10-video: video ok\n20-net: network up\n30-clock: clock synced\n";
  const std::vector<std::string> all{"10-video", "20-net", "30-clock"};
  const Case cases[] = {
      {"no directory", {}, "", {}, 0, "", {}, ""},
      {"an empty directory", {{".keep", "", 0644}}, "", {}, 0,
       "Warning: health check .keep skipped: hidden\n", {}, ""},
      {"all pass", {kClock, kNet, kVideo}, "", {}, 0, all_ok, all, ""},
      {"the first fails", {failing(kVideo), kNet, kClock}, "", {}, kStatusHealthFailed,
       "10-video: 10-video broken\n" + failure_lines("10-video", "status 3"), {"10-video"},
       "slot=2 status=3 check=10-video"},
      {"a middle one fails", {kVideo, failing(kNet), kClock}, "", {}, kStatusHealthFailed,
       "10-video: video ok\n20-net: 20-net broken\n" + failure_lines("20-net", "status 3"),
       {"10-video", "20-net"}, "slot=2 status=3 check=20-net"},
      {"the last fails", {kVideo, kNet, failing(kClock)}, "", {}, kStatusHealthFailed,
       "10-video: video ok\n20-net: network up\n30-clock: 30-clock broken\n" +
           failure_lines("30-clock", "status 3"),
       all, "slot=2 status=3 check=30-clock"},
      {"one times out", {kVideo, kNet, kClock}, "command /etc/update/health.d/20-net delay=61\n",
       {}, kStatusHealthFailed,
       "10-video: video ok\n" + failure_lines("20-net", "timed out after 60 s"),
       {"10-video", "20-net"}, "slot=2 status=timeout check=20-net"},
      {"one takes the whole limit", {kVideo, kNet, kClock},
       "command /etc/update/health.d/20-net delay=60\n", {}, kStatusHealthFailed,
       "10-video: video ok\n" + failure_lines("20-net", "timed out after 60 s"),
       {"10-video", "20-net"}, "slot=2 status=timeout check=20-net"},
      {"a command inside one outlasts --health-timeout",
       {kVideo, {"20-net", "echo probing\ntrue\necho up\n"}, kClock}, "command true delay=6\n",
       {"--health-timeout", "5"}, kStatusHealthFailed,
       "10-video: video ok\n20-net: probing\n" + failure_lines("20-net", "timed out after 5 s"),
       {"10-video", "20-net"}, "slot=2 status=timeout check=20-net"},
      {"it ends within --health-timeout",
       {kVideo, {"20-net", "echo probing\ntrue\necho up\n"}, kClock}, "command true delay=4\n",
       {"--health-timeout", "5"}, 0,
       "10-video: video ok\n20-net: probing\n20-net: up\n30-clock: clock synced\n", all, ""},
      {"a fault rule sets the status", {kVideo, kNet, kClock},
       "command /etc/update/health.d/20-net status=7\n", {}, kStatusHealthFailed,
       "10-video: video ok\n" + failure_lines("20-net", "status 7"), {"10-video", "20-net"},
       "slot=2 status=7 check=20-net"},
      {"one cannot be started", {kVideo, kNet, kClock},
       "command /etc/update/health.d/20-net errno=EAGAIN\n", {}, kStatusHealthFailed,
       "10-video: video ok\n" +
           failure_lines("20-net", "cannot start: Resource temporarily unavailable"),
       {"10-video", "20-net"}, "slot=2 status=error check=20-net"},
      {"exit alone keeps the last status", {{"20-net", "grep nothing /proc/cmdline\nexit\n"}}, "",
       {}, kStatusHealthFailed, failure_lines("20-net", "status 1"), {"20-net"},
       "slot=2 status=1 check=20-net"},
      {"one is not executable", {kVideo, failing({"20-net", "", 0644}), kClock}, "", {}, 0,
       "10-video: video ok\nWarning: health check 20-net skipped: not executable\n"
       "30-clock: clock synced\n",
       {"10-video", "30-clock"}, ""},
      {"one is a directory", {kVideo, {"20-net", "", 0}, kClock}, "", {}, 0,
       "10-video: video ok\nWarning: health check 20-net skipped: not a regular file\n"
       "30-clock: clock synced\n",
       {"10-video", "30-clock"}, ""},
      {"one is hidden", {kVideo, failing({".20-net", ""}), kClock}, "", {}, 0,
       "Warning: health check .20-net skipped: hidden\n10-video: video ok\n30-clock: clock synced\n",
       {"10-video", "30-clock"}, ""},
      {"one is a dangling link", {kVideo, {"20-net", "/nowhere", 1}}, "", {}, 0,
       "Warning: health check .keep skipped: hidden\n10-video: video ok\n"
       "Warning: health check 20-net skipped: No such file or directory\n",
       {"10-video"}, ""},
      {"the directory cannot be read", {failing(kVideo)},
       "opendir /etc/update/health.d errno=EACCES\n", {}, 255,
       "Error: cannot read the health checks in /etc/update/health.d: Permission denied; trial "
       "boot of slot 2 left pending\n",
       {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealthCamera cam;
    for (const Entry& e : c.entries) cam.put(e);
    const std::vector<std::string> before = all_devices(cam);
    const std::string log_before = cam.read("/mnt/nand/upfw.log");
    cam.set_faults(c.faults);
    std::vector<std::string> args{"--confirm"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    const RunResult r = cam.run(args);
    cam.set_faults("");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.status == 0 ? kConfirmed : c.status == kStatusHealthFailed ? kSwitchTo1 : "");
    EXPECT_EQ(cam.checks_run(), c.run);
    expect_verdict(cam, c.status, before, log_before, c.note);
    if (c.status == kStatusHealthFailed) {
      const std::string message = r.err.substr(r.err.find("trial boot health check"));
      EXPECT_EQ(cam.read("/mnt/nand/upfw.log"), log_of(-45, message));
      // The failed slot is refused by -S until an update installs it again.
      const RunResult s = cam.run({"-S", "2"});
      EXPECT_EQ(s.status, 255);
      EXPECT_EQ(cam.get("bootargs"), bootargs_for_slot(1));
    }
  }
}

// Health checks run only while the slot on trial runs: not with trial boots
// off, not before the slot's first boot, not after the boot loader fell
// back.
TEST(HealthChecks, OnlyAPendingTrialWhoseSlotRunsRunsThem) {
  struct Case {
    const char* name;
    std::string limit;
    bool boot;
    int failing_slot;  // the reboot resets every boot of it (0: none)
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {"trial boots off", "", true, 0, 0, "Trial boot: nothing pending\n", ""},
      {"switched, not booted yet", "3", false, 0, kStatusNotBooted, "",
       "Trial boot: slot 2 has not booted yet; reboot first\n"},
      {"the boot loader fell back", "3", true, 2, kStatusFellBack,
       "Trial boot: the camera fell back from slot 2 to slot 1\n",
       "trial boot failed, fell back from slot 2 to slot 1; slot 2 is incomplete\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealthCamera cam(c.limit, false);
    if (c.boot) cam.reboot(c.failing_slot);
    cam.put(failing(kVideo));
    cam.clear_logs();
    const RunResult r = cam.run({"--confirm"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(cam.checks_run().empty());
    EXPECT_EQ(cam.get("health_fallback"), "<unset>");
  }
}

// --show tells that the last fall-back was a failed check's, and which;
// the boot loader's next fall-back, once recorded, is the last one.
TEST(HealthChecks, ShowNamesTheCheckOfTheLastFallBack) {
  HealthCamera cam;
  cam.put(failing(kNet));
  ASSERT_EQ(cam.run({"--confirm"}).status, kStatusHealthFailed);
  const std::string note = "Trial boot: last fall-back: slot 2's health check 20-net failed (status 3)\n";
  RunResult show = cam.run({"--show"});
  EXPECT_NE(show.out.find("Trial boot: on (limit 3), nothing pending\n" + note), std::string::npos)
      << show.out;
  show = cam.run({"--show", "--json"});
  keep_json_document(show.out);
  EXPECT_EQ(nlohmann::json::parse(show.out)["show"]["trial"],
            (nlohmann::json{{"state", "none"},
                            {"limit", 3},
                            {"health_fallback",
                             {{"slot", 2}, {"check", "20-net"}, {"status", 3}, {"timed_out", false}}}}));
  // The update installs slot 2 again (its mark goes), which never comes up:
  // the boot loader falls back, and --confirm records that fall-back.
  ASSERT_EQ(cam.run({"-u"}).status, 0);
  EXPECT_EQ(cam.get("health_fallback"), "slot=2 status=3 check=20-net");
  cam.reboot(2);
  ASSERT_EQ(cam.run({"--confirm"}).status, kStatusFellBack);
  EXPECT_EQ(cam.get("health_fallback"), "<unset>");
  EXPECT_EQ(cam.get("slot_incomplete"), "2");
  EXPECT_EQ(cam.run({"--show"}).out.find("last fall-back"), std::string::npos);
}

// --confirm --json reports each check (name, status or timed out,
// duration on the platform's clock), what was skipped, and the decision.
TEST(HealthChecks, JsonListsTheChecksAndTheDecision) {
  using nlohmann::json;
  const auto check = [](const char* name, json status, bool timed_out, uint64_t us) {
    return json{{"name", name}, {"status", status}, {"timed_out", timed_out}, {"duration_us", us}};
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string faults;
    int code;
    json confirm;
  };
  const Case cases[] = {
      {"confirmed, one skipped", {kVideo, {"20-net", "", 0644}}, "", 0,
       {{"timeout_s", 60},
        {"checks", {check("10-video", 0, false, 1000)}},
        {"skipped", {{{"name", "20-net"}, {"reason", "not executable"}}}},
        {"failed", nullptr},
        {"decision", "confirmed"}}},
      {"a check fails", {kVideo, failing(kNet), kClock}, "", -45,
       {{"timeout_s", 60},
        {"checks", {check("10-video", 0, false, 1000), check("20-net", 3, false, 1000)}},
        {"skipped", json::array()},
        {"failed", "20-net"},
        {"decision", "fell_back"}}},
      {"a check times out", {kVideo, kNet}, "command /etc/update/health.d/20-net delay=75\n", -45,
       {{"timeout_s", 60},
        {"checks", {check("10-video", 0, false, 1000), check("20-net", nullptr, true, 60001000)}},
        {"skipped", json::array()},
        {"failed", "20-net"},
        {"decision", "fell_back"}}},
      {"a check cannot start", {kNet}, "command /etc/update/health.d/20-net errno=ENOMEM\n", -45,
       {{"timeout_s", 60},
        {"checks",
         {{{"name", "20-net"}, {"status", nullptr}, {"timed_out", false}, {"duration_us", 1000},
           {"error", "Cannot allocate memory"}}}},
        {"skipped", json::array()},
        {"failed", "20-net"},
        {"decision", "fell_back"}}},
      {"the directory cannot be read", {kVideo}, "opendir /etc/update/health.d errno=EIO\n", -1,
       {{"timeout_s", 60},
        {"checks", json::array()},
        {"skipped", json::array()},
        {"directory_error", "Input/output error"},
        {"failed", nullptr},
        {"decision", "left_pending"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealthCamera cam;
    for (const Entry& e : c.entries) cam.put(e);
    cam.set_faults(c.faults);
    const RunResult r = cam.run({"--confirm", "--json"});
    cam.set_faults("");
    keep_json_document(r.out);
    const json doc = json::parse(r.out);
    EXPECT_EQ(r.status, c.code & 0xFF);
    EXPECT_EQ(doc["code"], c.code);
    EXPECT_EQ(doc["confirm"], c.confirm);
    if (c.code != 0) {
      EXPECT_EQ(doc["error"]["kind"], "option");
      EXPECT_EQ(doc["error"]["message"], r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1));
    }
  }
}

// Without checks (no directory, an empty one) every output, status and
// byte on flash is that of --confirm before health checks; checks that
// pass change only standard error and the document's "confirm".
TEST(HealthChecks, WithoutChecksConfirmIsAsBefore) {
  struct Outcome {
    RunResult text, json;
    std::vector<std::string> devices, flash_log;
  };
  const auto confirm = [](const std::vector<Entry>& entries) {
    HealthCamera cam;
    for (const Entry& e : entries) cam.put(e);
    Outcome o;
    o.text = cam.run({"--confirm"});
    o.devices = all_devices(cam);
    o.flash_log = cam.flash_log();
    HealthCamera again;
    for (const Entry& e : entries) again.put(e);
    o.json = again.run({"--confirm", "--json"});
    keep_json_document(o.json.out);
    return o;
  };
  const Outcome none = confirm({});
  const Outcome empty = confirm({{"", "", 0}});  // the directory alone
  const Outcome passing = confirm({kVideo, kNet});
  EXPECT_EQ(none.text.status, 0);
  EXPECT_EQ(none.text.out, kConfirmed);
  EXPECT_EQ(none.text.err, "");
  EXPECT_FALSE(nlohmann::json::parse(none.json.out).contains("confirm"));
  for (const Outcome* o : {&empty, &passing}) {
    EXPECT_EQ(o->text.status, none.text.status);
    EXPECT_EQ(o->text.out, none.text.out);
    EXPECT_TRUE(o->devices == none.devices);
    EXPECT_EQ(o->flash_log, none.flash_log);
    EXPECT_EQ(o->json.status, none.json.status);
  }
  EXPECT_EQ(empty.text.err, "");
  EXPECT_EQ(empty.json.out, none.json.out);
  EXPECT_EQ(passing.text.err, "10-video: video ok\n20-net: network up\n");
  nlohmann::json doc = nlohmann::json::parse(passing.json.out);
  doc.erase("confirm");
  EXPECT_EQ(doc, nlohmann::json::parse(none.json.out));
}

// A power cut at every flash operation of the fall-back commit leaves the
// trial pending or the fall-back whole, never a camera that boots a marked
// slot; the next --confirm (the checks fail again) or the reboot finishes
// the fall-back.
TEST(HealthChecks, PowerCutsInTheFallBackCommit) {
  size_t ops = 0;
  {
    HealthCamera cam;
    cam.put(failing(kNet));
    ASSERT_EQ(cam.run({"--confirm"}).status, kStatusHealthFailed);
    ops = cam.flash_log().size();
  }
  ASSERT_EQ(ops, 4u);
  size_t pending = 0, whole = 0;
  for (size_t k = 0; k < ops; ++k) {
    SCOPED_TRACE("cut after flash operation " + std::to_string(k));
    HealthCamera cam;
    cam.put(failing(kNet));
    cam.set_faults("power_cut after=" + std::to_string(k) + "\n");
    const RunResult r = cam.run({"--confirm"});
    cam.set_faults("");
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(TrialCamera::lines_of(cam.read("/sim/boot.log")).empty());
    const bool named = cam.get("bootargs") == bootargs_for_slot(1);
    (named ? whole : pending)++;
    // What the program says is what the flash holds; a fall-back in force
    // is logged.
    const std::string said =
        named ? "Error: the fall-back from slot 2 to slot 1 is recorded, but in one copy of the "
                "environment only; no reboot\n"
              : "Error: the fall-back from slot 2 to slot 1 was not committed; no reboot\n";
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), said.size())), said) << r.err;
    EXPECT_EQ(cam.read("/mnt/nand/upfw.log").substr(0, 4), named ? std::string("-45\n") : std::string("0\n\0\0", 4));
    EXPECT_EQ(cam.get("bootcmd"), named ? std::string(kBootcmdKer1)
                                        : "nand read 0x82000000 ker2 0x400000; bootm 0x82000000");
    EXPECT_EQ(cam.get("upgrade_available"), named ? "0" : "1");
    EXPECT_EQ(cam.get("slot_incomplete"), named ? "2" : "<unset>");
    EXPECT_EQ(cam.get("health_fallback"), named ? "slot=2 status=3 check=20-net" : "<unset>");
    // The boot loader never boots a marked slot.
    const bootenv::BootRun next = bootenv::boot_once(cam.booted());
    EXPECT_EQ(bootenv::booted_slot(next.bootargs), named ? 1 : 2);
    // The next --confirm decides: the checks fail again and the camera
    // falls back (or, the fall-back whole, nothing is pending any more).
    const RunResult again = cam.run({"--confirm"});
    EXPECT_EQ(again.status, named ? 0 : kStatusHealthFailed);
    EXPECT_EQ(cam.get("bootargs"), bootargs_for_slot(1));
    EXPECT_EQ(cam.get("slot_incomplete"), "2");
    const std::vector<std::string> boots = cam.reboot();
    EXPECT_EQ(boots, std::vector<std::string>{"boot 1: bootcmd, slot 1, up"});
  }
  EXPECT_GT(pending, 0u);
  EXPECT_GT(whole, 0u);
}

// A fallback slot that is marked incomplete, or whose kernel partition is
// erased, is not fallen back to; a reboot that fails after the fall-back
// leaves it to the next boot.
TEST(HealthChecks, MarkedFallbackAndFailedReboot) {
  CameraSpec marked = TrialCamera::camera_config("3");
  marked.env.push_back("slot_incomplete=1");
  HealthCamera cam(marked);
  cam.put(failing(kNet));
  std::vector<std::string> before = all_devices(cam);
  RunResult r = cam.run({"--confirm"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "20-net: 20-net broken\nTrial boot: health check 20-net failed (status 3): slot "
                   "2 not confirmed\nError: slot 1 to fall back to is incomplete; trial boot of "
                   "slot 2 left pending\n");
  EXPECT_TRUE(all_devices(cam) == before);
  EXPECT_TRUE(cam.flash_log().empty());

  // A fallback whose kernel partition is erased: nothing to boot there.
  HealthCamera erased;
  erased.put(failing(kNet));
  erased.put_device_bytes("ker1", 0, std::string(erased.device_bytes("ker1").size(), '\xFF'));
  before = all_devices(erased);
  r = erased.run({"--confirm"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(r.err.find("Error:")),
            "Error: slot 1 (ker1/fs1) holds no kernel: the first pages of ker1 are erased; nothing "
            "changed\nError: no fall-back to slot 1; trial boot of slot 2 left pending\n");
  EXPECT_TRUE(all_devices(erased) == before);
  EXPECT_EQ(erased.get("upgrade_available"), "1");

  HealthCamera other;
  other.put(failing(kNet));
  other.set_faults("command reboot status=1\n");
  r = other.run({"--confirm"});
  EXPECT_EQ(r.status, kStatusHealthFailed);
  EXPECT_EQ(r.out, kSwitchTo1);
  EXPECT_EQ(r.err.substr(r.err.rfind("Error:")),
            "Error: the reboot command failed (status 1): slot 1 starts at the next boot\n");
  EXPECT_EQ(other.get("bootargs"), bootargs_for_slot(1));
  EXPECT_EQ(other.get("slot_incomplete"), "2");
}

// A check's output on standard error: every line prefixed by its name, a
// long line in pieces, what is left without a line end given one.
TEST(HealthChecks, OutputIsPrefixedLineByLine) {
  const std::string long_line(kHealthLinePiece + 5, 'x');
  const std::string err = stderr_of([&] {
    PrefixedOutput out("10-video");
    out.feed("one\ntw", 6);
    out.feed("o\n\nthree", 8);
    out.finish();
    PrefixedOutput again("20-net");
    again.feed(long_line.data(), long_line.size());
    again.finish();
    again.finish();
  });
  EXPECT_EQ(err, "10-video: one\n10-video: two\n10-video: \n10-video: three\n20-net: " +
                     std::string(kHealthLinePiece, 'x') + "\n20-net: xxxxx\n");
}

// The variable health_fallback read back, and its line of --show: only
// its own form counts.
TEST(HealthChecks, FallbackNoteIsReadInItsFormOnly) {
  struct Case {
    const char* value;
    bool present;
    int slot, code;
    std::string check, text;
  };
  const Case cases[] = {
      {"slot=2 status=3 check=20-net", true, 2, 3, "20-net",
       "last fall-back: slot 2's health check 20-net failed (status 3)"},
      {"slot=1 status=timeout check=a b", true, 1, -1, "a b",
       "last fall-back: slot 1's health check a b failed (timed out)"},
      {"slot=2 status=error check=x", true, 2, -1, "x",
       "last fall-back: slot 2's health check x failed (could not start)"},
      {"slot=2 status=255 check= check=", true, 2, 255, " check=",
       "last fall-back: slot 2's health check  check= failed (status 255)"},
      {nullptr, false, -1, -1, "", ""},
      {"", false, -1, -1, "", ""},
      {"slot=3 status=1 check=x", false, -1, -1, "", ""},
      {"slot=2 status=256 check=x", false, -1, -1, "", ""},
      {"slot=2 status=9999999999 check=x", false, -1, -1, "", ""},
      {"slot=2 status= check=x", false, -1, -1, "", ""},
      {"slot=2 status=3 check=", false, -1, -1, "", ""},
      {"slot=2 status=late check=x", false, -1, -1, "", ""},
      {"slot=2 check=x", false, -1, -1, "", ""},
      {"slot=22 status=3 check=x", false, -1, -1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(none)" : c.value);
    const HealthFallbackNote note = parse_health_fallback(c.value);
    EXPECT_EQ(note.present, c.present);
    EXPECT_EQ(health_fallback_text(note), c.text);
    if (c.present) {
      EXPECT_EQ(note.slot, c.slot);
      EXPECT_EQ(note.code, c.code);
      EXPECT_EQ(note.check, c.check);
    }
  }
}

}  // namespace
}  // namespace upd::test
