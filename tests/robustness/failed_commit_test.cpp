// A commit that fails tells what the flash holds. Each commit writes the
// other environment copy first and then rewrites the current one; here the
// copy whose erase or write fails is chosen as it happens in the field, for
// a setter, -S, --confirm (a trial pending after a boot of the new slot)
// and -u's switching commit, each run as update-sim with --json. Every
// case is judged on the flash by the boot loader's own reading
// (platform/sim/boot_loader_env): which copy it loads and what that copy
// holds; standard error is compared whole, and the document's "changes"
// with the change of what the boot loader loads.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/env_copy.h"
#include "support/help_text.h"
#include "support/json_docs.h"
#include "support/test_util.h"
#include "support/update_run_fixture.h"

namespace upd::test {
namespace {

using Entries = std::vector<std::string>;

// A camera ready to update from slot 1, with trial boots on (bootlimit 3)
// and the image in place.
struct CommitCamera : UpdateCamera {
  CommitCamera() : UpdateCamera(config()) { put_image(update_image_spec()); }
  static CameraSpec config() {
    CameraSpec c = update_camera_spec(1);
    c.env.push_back("bootlimit=3");
    return c;
  }
  RunResult run(const std::vector<std::string>& args) const {
    return run_program(UPDATE_SIM_BIN, args, {{"UPDATE_SIM_ROOT", root()}});
  }
  // The copy the boot loader loads (0: env1, 1: env2) and its entries.
  int loaded() const {
    const bootenv::Copy a = bootenv::read_copy(device_bytes("env1"));
    const bootenv::Copy b = bootenv::read_copy(device_bytes("env2"));
    return bootenv::choose(a, bootenv::kNand, b, bootenv::kNand);
  }
  Entries booted() const {
    const bootenv::Copy a = bootenv::read_copy(device_bytes("env1"));
    const bootenv::Copy b = bootenv::read_copy(device_bytes("env2"));
    return bootenv::booted_entries(a, b, loaded());
  }
  std::string get(const std::string& name) const {
    return bootenv::value_of(booted(), name).value_or("<unset>");
  }
  std::string copy_device(int copy) const { return device(copy == 0 ? "env1" : "env2"); }
  // The flash operations of the last run that start with `op` on `dev`.
  size_t ops(const std::string& op, const std::string& dev) const {
    size_t n = 0;
    for (const std::string& line : flash_log()) n += line.rfind(op + " " + dev + " ", 0) == 0;
    return n;
  }
};

// A change as (name, old, new, only_copy), "<none>" for a variable that is
// not there and "" for no only_copy.
using Change = std::tuple<std::string, std::string, std::string, std::string>;

std::set<Change> changes_between(const Entries& before, const Entries& after,
                                 const std::string& only_copy) {
  std::set<Change> out;
  for (const auto& [name, old, now] : entry_changes(before, after)) {
    out.insert({name, old, now, only_copy});
  }
  return out;
}

std::set<Change> document_changes(const nlohmann::json& changes) {
  const auto text = [](const nlohmann::json& v) {
    return v.is_null() ? "<none>" : v.get<std::string>();
  };
  std::set<Change> out;
  for (const nlohmann::json& c : changes) {
    out.insert({c["name"].get<std::string>(), text(c["old"]), text(c["new"]),
                c.contains("only_copy") ? c["only_copy"].get<std::string>() : ""});
  }
  return out;
}

// One command whose (last) commit meets the fault.
struct Command {
  const char* name;
  std::vector<std::string> args;
  std::function<void(CommitCamera&)> prepare;
  std::string clean_err;       // standard error without the fault
  int status;                  // exit status when the commit fails
  std::string tail;            // standard error after the store's lines
  std::map<std::string, std::string> made;  // what the commit stores
  // Changes of an action before the one that meets the fault (-u's
  // pre-flight stores the product identity): they reached both copies.
  std::set<std::string> earlier;
};

// A fault on one copy's erase or write at the command's last commit.
struct Fault {
  const char* name;
  bool current;  // the current copy (else the other, written first)
  const char* op;       // "erase" or "write"
  const char* message;  // its line, without " on DEV: ..."
};

void prepare_trial(CommitCamera& cam) {
  ASSERT_EQ(cam.run({"-u"}).status, 0);
  cam.write("/sim/boot.log", "");
  ASSERT_EQ(cam.sim().run_command("reboot"), 0);  // slot 2 comes up: bootcount 1
  ASSERT_EQ(cam.read("/sim/boot.log"), "boot 1: bootcmd, slot 2, bootcount 1, up\n");
}

TEST(FailedCommit, TellsWhatTheFlashHolds) {
  const std::string kEio = "Input/output error";
  const std::vector<Command> commands = {
      {"setter", {"-D", "9"}, nullptr, "", 255, "update bootdelay faild.\n" + kHelpText,
       {{"bootdelay", "9"}}, {}},
      {"switch", {"-S", "2"}, nullptr, "", 255, "switch system faild.\n" + kHelpText,
       {{"bootargs", bootargs_for_slot(2)}, {"upgrade_available", "1"}}, {}},
      {"confirm", {"--confirm"}, prepare_trial, "", 255,
       "Error: trial boot of slot 2 confirmed, but in one copy of the environment only\n",
       {{"upgrade_available", "0"}, {"bootcount", "0"}}, {}},
      {"update", {"-u"}, nullptr, "update success!\n", 18,
       "set boot args  faild!\nErrCode(0x00000012) \n",
       {{"bootargs", bootargs_for_slot(2)}, {"slot_incomplete", "<unset>"},
        {"upgrade_available", "1"}},
       {"chipinfo"}},
  };
  const auto is = [](const Command& c, const char* name) { return std::string(c.name) == name; };
  const Fault faults[] = {
      {"current copy's erase", true, "erase", "MTD erase error"},
      {"current copy's write", true, "write", "Write error"},
      {"other copy's write", false, "write", "Write error"},
  };
  for (const Command& cmd : commands) {
    for (const Fault& f : faults) {
      SCOPED_TRACE(std::string(cmd.name) + ", " + f.name);
      std::vector<std::string> args = cmd.args;
      args.push_back("--json");
      // The command without the fault: its standard error and how many of
      // the operation its commits made on each copy's device.
      CommitCamera ref;
      if (cmd.prepare) cmd.prepare(ref);
      const int current = ref.loaded();
      ASSERT_GE(current, 0);
      const std::string cur_dev = ref.copy_device(current);
      const std::string other_dev = ref.copy_device(1 - current);
      const std::string dev = f.current ? cur_dev : other_dev;
      ref.clear_logs();
      const RunResult clean = ref.run(args);
      ASSERT_EQ(clean.status, 0) << clean.err;
      EXPECT_EQ(clean.err, cmd.clean_err);
      const size_t before_last = ref.ops(f.op, dev) - 1;

      CommitCamera cam;
      if (cmd.prepare) cmd.prepare(cam);
      ASSERT_EQ(cam.loaded(), current);
      const Entries before = cam.booted();
      cam.clear_logs();
      cam.set_faults(std::string(f.op) + " " + dev + " after=" + std::to_string(before_last) +
                     " errno=EIO\n");
      const RunResult r = cam.run(args);
      cam.set_faults("");
      EXPECT_EQ(r.status, cmd.status);

      // The boot loader loads the other copy, which holds the change, when
      // only the rewrite of the current copy failed; else the current copy
      // as it was.
      const bool in_force = f.current;
      EXPECT_EQ(cam.loaded(), in_force ? 1 - current : current);
      for (const auto& [name, value] : cmd.made) {
        if (in_force) {
          EXPECT_EQ(cam.get(name), value) << name;
        } else {
          EXPECT_NE(cam.get(name), value) << name;
        }
      }
      if (!in_force && !is(cmd, "update")) {
        EXPECT_EQ(cam.booted(), before);  // the one commit reached no copy
      }
      std::string err = std::string(f.message) + " on " + dev + ": " + kEio + "\n" +
                        "Error: can't write fw_env to flash\n";
      if (in_force) {
        err += "Error: the change is in force: " + other_dev + " holds it, but " + cur_dev +
               " could not be rewritten (" + f.message + ": " + kEio + ")\n";
      }
      const std::string tail =
          !in_force && is(cmd, "confirm") ? "Error: trial boot of slot 2 not confirmed\n" : cmd.tail;
      EXPECT_EQ(r.err, err + tail);

      // "changes": what the boot loader loads now against before. The copy
      // that failed holds nothing known afterwards, so every change of the
      // action names the copy the boot loader loads as the only one that
      // holds it (with -u also the records committed to both copies before
      // the failing commit).
      keep_json_document(r.out);
      const nlohmann::json doc = nlohmann::json::parse(r.out);
      std::set<Change> want;
      for (Change c : changes_between(before, cam.booted(), in_force ? other_dev : cur_dev)) {
        if (cmd.earlier.count(std::get<0>(c)) != 0) std::get<3>(c) = "";
        want.insert(c);
      }
      EXPECT_EQ(document_changes(doc["changes"]), want);
      if (!is(cmd, "update")) {
        EXPECT_EQ(doc["changes"].empty(), !in_force);
      }

      // The next boot: the slot the loaded copy names, counted only while
      // a trial is pending in it.
      if (is(cmd, "update")) {
        EXPECT_EQ(cam.read("/mnt/nand/upfw.log").substr(0, 3), "18\n");
      }
      cam.write("/sim/boot.log", "");
      ASSERT_EQ(cam.sim().run_command("reboot"), 0);
      const bool trial = cam.get("upgrade_available") == "1";
      const int slot = is(cmd, "confirm") || (in_force && cmd.made.count("bootargs") != 0) ? 2 : 1;
      EXPECT_EQ(cam.read("/sim/boot.log"),
                "boot 1: bootcmd, slot " + std::to_string(slot) +
                    (trial ? ", bootcount " + std::to_string(is(cmd, "confirm") ? 2 : 1) : "") +
                    ", up\n");
    }
  }
}

}  // namespace
}  // namespace upd::test

namespace upd::test {
namespace {

// -u cut by a power failure after every flash operation in turn (the
// program goes on, and every later flash operation fails): "changes" is
// always what the boot loader loads now against before, never what the run
// changed in memory (a cut during the bootloader's write leaves the slot
// mark uncommitted, and it is not reported); a change that stands in one
// copy names the copy the boot loader loads.
TEST(FailedCommit, ChangesOfAnUpdateCutAnywhereAreWhatReachedFlash) {
  size_t total = 0;
  {
    CommitCamera cam;
    cam.clear_logs();
    ASSERT_EQ(cam.run({"-u", "--json"}).status, 0);
    total = cam.flash_log().size();
  }
  ASSERT_GT(total, 8u);
  size_t one_copy = 0;
  for (size_t cut = 0; cut < total; ++cut) {
    SCOPED_TRACE("cut after flash operation " + std::to_string(cut));
    CommitCamera cam;
    const Entries before = cam.booted();
    cam.set_faults("power_cut after=" + std::to_string(cut) + "\n");
    const RunResult r = cam.run({"-u", "--json"});
    cam.set_faults("");
    EXPECT_NE(r.status, 0);
    keep_json_document(r.out);
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    std::set<Change> got;
    for (Change c : document_changes(doc["changes"])) {
      if (!std::get<3>(c).empty()) {
        EXPECT_EQ(std::get<3>(c), cam.copy_device(cam.loaded())) << std::get<0>(c);
        ++one_copy;
      }
      std::get<3>(c) = "";
      got.insert(c);
    }
    EXPECT_EQ(got, changes_between(before, cam.booted(), ""));
  }
  EXPECT_GT(one_copy, 0u);
  std::printf("update cut at %zu flash operations; %zu changes in one copy\n", total, one_copy);
}

}  // namespace
}  // namespace upd::test
