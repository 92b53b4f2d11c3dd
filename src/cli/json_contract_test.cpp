// The --json contract: every run of the program (update-sim, a process of
// its own) with --json writes exactly one document on standard output,
// whatever it does: each option, usage errors, refusals, setters, -u that
// succeeds and fails, --plan, with and without a loaded environment. Every
// document is kept for the schema check (tests/support/json_docs.h); here
// the members that carry the contract are checked against the camera, its
// flash decoded independently, and the exact texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/option_tables.h"
#include "cli/run.h"
#include "support/camera_fixture.h"
#include "support/cli_fixture.h"
#include "support/env_copy.h"
#include "support/help_text.h"
#include "support/json_docs.h"
#include "support/test_util.h"
#include "support/update_run_fixture.h"

namespace upd::test {
namespace {

using nlohmann::json;

// What the environment loader says on a camera without environment devices.
const std::string kNoEnv = "Cannot access MTD device /dev/mtd1: No such file or directory\n";
const std::string kNotLoaded =
    "Boot environment not loaded: cannot access /dev/mtd1: No such file or directory\n";
const std::string kNoEnvReason = "cannot access /dev/mtd1: No such file or directory";

// A camera ready to be updated, with the image in place.
struct ReadyCamera : UpdateCamera {
  ReadyCamera() {
    put_image(update_image_spec());
    write("/mnt/nand/keep", "");
    write("/mnt/nand3/keep", "");
  }
};

// Standard output must be one document and its line end, nothing else;
// it is kept for the schema check.
json only_document(const RunResult& r) {
  EXPECT_FALSE(r.out.empty());
  if (r.out.empty()) return json();
  EXPECT_EQ(r.out.back(), '\n');
  keep_json_document(r.out);
  json doc;
  EXPECT_NO_THROW(doc = json::parse(r.out)) << r.out;
  return doc;
}

// A change as (name, old, new), "<none>" for a variable that is not there.
using Change = EntryChange;
std::set<Change> flash_changes(const std::vector<std::string>& before,
                               const std::vector<std::string>& after) {
  return entry_changes(before, after);
}

std::set<Change> document_changes(const json& changes) {
  std::set<Change> out;
  for (const json& c : changes) {
    out.insert({c["name"].get<std::string>(), c["old"].is_null() ? "<none>" : c["old"].get<std::string>(),
                c["new"].is_null() ? "<none>" : c["new"].get<std::string>()});
  }
  return out;
}

struct ContractCase {
  const char* name;
  std::vector<std::string> args;
  bool environment;         // a camera ready to be updated; otherwise one without environment devices
  int status;               // exit status
  std::vector<std::string> members;  // the document's members between "release" and "code"/"error"
  std::string error_kind;   // "" when the code is 0
  std::string error_message;
  std::string error_option;  // "" when the document names none
};

const std::vector<ContractCase>& contract_cases() {
  static const std::vector<ContractCase> cases = {
      {"nothing", {"--json"}, true, 0, {}, "", "", ""},
      {"help", {"--help", "--json"}, true, 0, {"help"}, "", "", ""},
      {"release", {"--json", "--release"}, true, 0, {}, "", "", ""},
      {"version", {"-v", "--json"}, true, 0, {"version"}, "", "", ""},
      {"version without environment", {"-v", "--json"}, false, 0, {"version"}, "", "", ""},
      {"show", {"--json", "--show"}, true, 0, {"show"}, "", "", ""},
      {"show without environment", {"--json", "--show"}, false, 0, {"show"}, "", "", ""},
      {"list", {"-l", "--json"}, true, 0, {"list"}, "", "", ""},
      {"list of a missing image", {"-l", "--json", "/none.bin"}, true, 255, {"list"}, "run",
       "List upfw /none.bin infomation failed!\n", ""},
      {"analysis", {"-a", "--json"}, true, 0, {"changes", "analysis"}, "", "", ""},
      {"update", {"-u", "--json"}, true, 0, {"changes", "update"}, "", "", ""},
      // Without records the installed platform reads as 0.
      {"update without environment", {"-u", "--json"}, false, 241, {"changes", "update"}, "run",
       "CPU not match firmware, version[0, 45], update exit.", ""},
      {"plan", {"--json", "--plan", kImagePath}, true, 0, {"plan"}, "", "", ""},
      {"plan without environment", {"--json", "--plan", kImagePath}, false, 241, {"plan"}, "run",
       "CPU not match firmware, version[0, 45], update exit.", ""},
      {"a setter", {"-D", "3", "--json"}, true, 0, {"changes"}, "", "", ""},
      {"two setters", {"--json", "-N", "QV123", "--serverip", "10.0.0.7"}, true, 0, {"changes"}, "", "", ""},
      {"setters that change nothing", {"--json", "--auto_boot", "1", "--auto_dl", "0", "--pri_addr", "1"},
       true, 0, {"changes"}, "", "", ""},
      {"the progress line", {"-u", "--progress", "--json"}, true, 0, {"changes", "update"}, "", "", ""},
      {"JSON progress lines", {"-u", "--progress=json", "--json"}, true, 0, {"changes", "update"}, "", "",
       ""},
      {"everything that reads", {"-l", "--json", "-v", "--show", "--release"}, true, 0,
       {"version", "show", "list"}, "", "", ""},
      {"a setter without environment", {"-D", "3", "--json"}, false, 255, {"changes"}, "option",
       "update bootdelay faild.\n", ""},
      {"the switch", {"-S", "2", "--json"}, true, 0, {"changes"}, "", "", ""},
      {"confirm with nothing pending", {"--json", "--confirm"}, true, 0, {"changes"}, "", "", ""},
      {"confirm without environment", {"--json", "--confirm"}, false, 255, {"changes"}, "option",
       "Error: no boot environment; trial boot not confirmed\n", ""},
      {"unknown option", {"--bogus", "--json"}, true, 255, {}, "usage", "Error: Unknow option\n",
       "--bogus"},
      {"unknown short option", {"--json", "-x", "-D", "4"}, true, 255, {}, "usage",
       "Error: Unknow option\n", "-x"},
      {"missing argument", {"--json", "-D"}, true, 255, {}, "usage", "Error: Unknow option\n", "-D"},
      {"missing long argument", {"--json", "--serverip"}, true, 255, {}, "usage",
       "Error: Unknow option\n", "--serverip"},
      {"-?", {"--json", "-?"}, true, 255, {}, "usage", "Error: Unknow option\n", ""},
      {"a bad progress value", {"-u", "--json", "--progress=xml"}, true, 255, {}, "usage",
       "Error: --progress takes text or json, not 'xml'\n", ""},
      {"a closed progress descriptor", {"-u", "--json", "--progress=json", "--progress-fd", "9"}, true,
       255, {}, "usage", "Error: --progress-fd 9: no file descriptor open for writing\n", ""},
      {"progress on the document's descriptor", {"-u", "--json", "--progress=json", "--progress-fd=1"},
       true, 255, {}, "usage", "Error: --progress-fd 1: standard output carries the JSON document\n", ""},
      {"a progress descriptor without JSON lines", {"-u", "--json", "--progress-fd", "2"}, true, 255, {},
       "usage", "Error: --progress-fd needs --progress=json\n", ""},
      {"an image path too long", {"--json", "-l", path_of_length(128)}, true, 255, {}, "usage",
       "Error: image path too long (128 characters, at most 127)\n", ""},
  };
  return cases;
}

TEST(JsonContract, EveryRunWritesOneDocument) {
  for (const ContractCase& c : contract_cases()) {
    SCOPED_TRACE(c.name);
    TempDir empty;
    auto cam = std::make_unique<ReadyCamera>();
    if (!c.environment) {
      // The same image on a camera without environment devices.
      std::filesystem::create_directories(empty.path() + "/dev/shm");
      std::ofstream(empty.path() + kImagePath, std::ios::binary)
          .write(reinterpret_cast<const char*>(cam->image().data()),
                 static_cast<std::streamsize>(cam->image().size()));
    }
    const RunResult r = run_update_sim(c.environment ? cam->root() : empty.path(), c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    const json doc = only_document(r);
    std::vector<std::string> keys;
    if (doc.is_object()) {
      const auto ordered = nlohmann::ordered_json::parse(r.out);
      for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    }
    std::vector<std::string> expected_keys = {"schema", "release"};
    expected_keys.insert(expected_keys.end(), c.members.begin(), c.members.end());
    if (!c.error_kind.empty()) expected_keys.push_back("error");
    expected_keys.push_back("code");
    EXPECT_EQ(keys, expected_keys);
    if (!doc.is_object()) continue;
    EXPECT_EQ(doc["schema"], 1);
    EXPECT_EQ(doc["release"], (json{{"version", UPDATE_PROJECT_VERSION}, {"build", doc["release"]["build"]}}));
    EXPECT_EQ(doc["code"].get<int>() & 0xFF, c.status);
    if (c.error_kind.empty()) continue;
    json error = {{"code", doc["code"]}, {"kind", c.error_kind}, {"message", c.error_message}};
    if (!c.error_option.empty()) error["option"] = c.error_option;
    EXPECT_EQ(doc["error"], error);
    // The help of a refusal or of a setter's failure goes to standard error:
    // standard output has the document only. (--confirm prints no help.)
    const bool confirm = std::find(c.args.begin(), c.args.end(), "--confirm") != c.args.end();
    if (c.error_kind == "usage" || (c.error_kind == "option" && !confirm)) {
      EXPECT_EQ(r.err.substr(r.err.size() - kHelpText.size()), kHelpText);
    }
  }
}

// The exact standard error of refusals, and that the document's text is
// what standard error says.
TEST(JsonContract, RefusalsWriteTheirTextToStandardError) {
  TempDir empty;
  const std::string bin = UPDATE_SIM_BIN;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--bogus", "--json"}, kNoEnv + bin + ": unrecognized option '--bogus'\nError: Unknow option\n" + kHelpText},
      {{"--json", "--progress-fd"},
       kNoEnv + bin + ": option '--progress-fd' requires an argument\nError: Unknow option\n" + kHelpText},
      {{"-D", "3", "--json"}, kNoEnv + kNotLoaded + "update bootdelay faild.\n" + kHelpText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const RunResult r = run_update_sim(empty.path(), c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
    (void)only_document(r);
  }
  // Without --json the same refusal prints the help on standard output, as ever.
  const RunResult plain = run_update_sim(empty.path(), {"--bogus"});
  EXPECT_EQ(plain.out, kHelpText);
}

TEST(JsonContract, HelpCarriesTheWholeText) {
  ReadyCamera cam;
  const RunResult r = run_update_sim(cam.root(), {"--json", "--help"});
  const json doc = only_document(r);
  EXPECT_EQ(doc["help"]["text"], "Quorvanta update version: 0.1.0.1\n" + kHelpText + kOwnOptionsHelpText);
}

TEST(JsonContract, AnEnvironmentNotLoadedIsNullWithItsReason) {
  TempDir empty;
  const RunResult r = run_update_sim(empty.path(), {"--json", "-v", "--show"});
  EXPECT_EQ(r.status, 0);
  const json doc = only_document(r);
  EXPECT_EQ(doc["version"]["records"], nullptr);
  EXPECT_EQ(doc["version"]["environment_error"], kNoEnvReason);
  EXPECT_EQ(doc["show"]["records"], nullptr);
  EXPECT_EQ(doc["show"]["environment"], nullptr);
  EXPECT_EQ(doc["show"]["environment_error"], kNoEnvReason);

  // Loaded: lists, and no reason.
  ReadyCamera cam;
  const json loaded = only_document(run_update_sim(cam.root(), {"--json", "-v", "--show"}));
  EXPECT_TRUE(loaded["version"]["records"].is_array());
  EXPECT_TRUE(loaded["show"]["environment"].is_object());
  EXPECT_FALSE(loaded["version"].contains("environment_error"));
  EXPECT_FALSE(loaded["show"].contains("environment_error"));
}

// Each setter's document lists what it changed, as the flash (decoded by
// the test's own reader) shows it changed.
TEST(JsonContract, SettersReportWhatTheyChanged) {
  struct Case {
    std::vector<std::string> args;
    std::set<Change> changes;
  };
  const std::string other_args = bootargs_for_slot(2);
  const Case cases[] = {
      {{"-D", "3", "--json"}, {{"bootdelay", "1", "3"}}},
      {{"-D", "1", "--json"}, {}},  // the value it had: nothing changed
      {{"--json", "-N", "QV123", "--serverip", "10.0.0.7"},
       {{"sn", "<none>", "QV123"}, {"serverip", "<none>", "10.0.0.7"}}},
      {{"-C", "console=ttyAMA0", "--json"}, {{"bootargs", bootargs_for_slot(1), "console=ttyAMA0"}}},
      {{"--bootargs", "mem=64M", "--json"}, {{"bootargs", bootargs_for_slot(1), "mem=64M"}}},
      {{"--bootcmd", "boot", "--json"}, {{"bootcmd", kBootcmdKer1, "boot"}}},
      {{"--pri_file", "up.bin", "--json"}, {{"bootfile", "<none>", "up.bin"}}},
      {{"-E", "00:11:22:33:44:55", "--json"}, {{"ethaddr", "<none>", "00:11:22:33:44:55"}}},
      {{"--eth0_ip", "10.0.0.2", "--json"}, {{"ipaddr", "<none>", "10.0.0.2"}}},
      {{"--eth0_mask", "255.255.255.0", "--json"}, {{"netmask", "<none>", "255.255.255.0"}}},
      {{"--eth0_gw", "10.0.0.1", "--json"}, {{"gateway", "<none>", "10.0.0.1"}}},
      {{"-W", "00:11:22:33:44:66", "--json"}, {{"wifimac", "<none>", "00:11:22:33:44:66"}}},
      {{"--wifi0_ip", "10.0.1.2", "--json"}, {{"wifiip", "<none>", "10.0.1.2"}}},
      {{"--wifi0_mask", "255.255.0.0", "--json"}, {{"wifinm", "<none>", "255.255.0.0"}}},
      {{"--wifi0_gw", "10.0.1.1", "--json"}, {{"wifigw", "<none>", "10.0.1.1"}}},
      // The three that keep their number and change nothing.
      {{"--auto_boot", "1", "--json", "--auto_dl", "1", "--pri_addr", "0x100"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ReadyCamera cam;
    const std::vector<std::string> before = parse_env_copy(cam.device_bytes("env1")).entries;
    const json doc = only_document(run_update_sim(cam.root(), c.args));
    const std::vector<std::string> after = cam.flash_env().entries;
    EXPECT_EQ(document_changes(doc["changes"]), c.changes);
    EXPECT_EQ(flash_changes(before, after), c.changes);
  }
  // The switch and the update: whatever they changed, as the flash shows.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-S", "2", "--json"}, std::vector<std::string>{"--json", "-u"}}) {
    SCOPED_TRACE(args[0]);
    ReadyCamera cam;
    const std::vector<std::string> before = parse_env_copy(cam.device_bytes("env1")).entries;
    const json doc = only_document(run_update_sim(cam.root(), args));
    const std::set<Change> changes = document_changes(doc["changes"]);
    EXPECT_EQ(changes, flash_changes(before, cam.flash_env().entries));
    EXPECT_EQ(changes.count({"bootargs", bootargs_for_slot(1), other_args}), 1u);
  }
}

TEST(JsonContract, DatesInIsoFormBesideTheWords) {
  ReadyCamera cam;
  const json doc = only_document(run_update_sim(cam.root(), {"--json", "-v", "-l"}));
  const json plan = only_document(run_update_sim(cam.root(), {"--json", "--plan", kImagePath}));
  for (const json& r : doc["version"]["records"]) {
    EXPECT_EQ(r["date"], "2023/1/1");
    EXPECT_EQ(r["date_iso"], "2023-01-01");
  }
  for (const json& e : doc["list"]["entries"]) {
    if (!e["carries_data"].get<bool>()) continue;
    EXPECT_EQ(e["date"], "2023/10/26");
    EXPECT_EQ(e["date_iso"], "2023-10-26");
  }
  ASSERT_FALSE(plan["plan"]["components"].empty());
  for (const json& c : plan["plan"]["components"]) {
    EXPECT_EQ(c["date_iso"], "2023-10-26");
    if (!c["installed_date"].is_null()) {
      EXPECT_EQ(c["installed_date_iso"], "2023-01-01");
    }
  }
}

}  // namespace
}  // namespace upd::test

namespace upd::test {
namespace {

Output run_in_process(std::vector<std::string> args) {
  Argv a(std::move(args));
  return capture([&] { return update_main(platform(), a.argc(), a.argv()); });
}

// The JSON progress lines a run wrote, parsed; kept for the schema check.
std::vector<json> progress_lines(const std::string& text) {
  keep_progress_lines(text);
  std::vector<json> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "a line without its end";
    if (end == std::string::npos) break;
    json line;
    EXPECT_NO_THROW(line = json::parse(text.substr(at, end - at))) << text.substr(at, end - at);
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// Timestamps never go back; the last line, and only it, is the result.
void expect_well_formed(const std::vector<json>& lines, int code, const std::string& message) {
  ASSERT_FALSE(lines.empty());
  uint64_t last = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const uint64_t t = lines[i]["time_us"].get<uint64_t>();
    EXPECT_GE(t, last) << i;
    last = t;
    EXPECT_EQ(lines[i]["event"], i + 1 == lines.size() ? "result" : "progress") << i;
  }
  EXPECT_EQ(lines.back()["code"], code);
  EXPECT_EQ(lines.back()["message"], message);
}

std::string file_text(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// --plan: standard output carries the plan alone; what the pre-flight
// checks print on the way (which -u prints on standard output) goes to
// standard error, the PHY probe's mapped address among it.
TEST(PlanOutput, StandardOutputCarriesThePlanAlone) {
  ReadyCamera cam;
  hs_env_release(cam.env());
  const Output o = run_in_process({"--plan", kImagePath});
  EXPECT_EQ(o.result, 0) << o.err;
  EXPECT_EQ(o.out.rfind("Plan for " + std::string(kImagePath), 0), 0u) << o.out;
  EXPECT_EQ(o.out.find("map_base"), std::string::npos);
  EXPECT_EQ(o.out.find("$$$$$$ product="), std::string::npos);
  EXPECT_EQ(o.err.rfind("==date:2023, 10, 26==\nversion = 45.8.2.3\n", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("\ninit=====map_base=0x"), std::string::npos) << o.err;
}

TEST(JsonProgress, ADescriptorGetsTheLinesOnly) {
  ReadyCamera plain;
  const Output without = run_in_process({"-u"});
  ASSERT_EQ(without.result, 0) << without.err;
  std::string plain_flash;
  for (const auto& p : plain.config().parts) plain_flash += plain.device_bytes(p.name);

  ReadyCamera cam;
  TempDir dir;
  const std::string file = dir.path() + "/progress";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const Output o = run_in_process({"-u", "--progress=json", "--progress-fd", std::to_string(fd)});
  ::close(fd);
  EXPECT_EQ(o.result, 0);
  // Standard error, standard output (but for the address the PHY probe
  // maps) and the flash are as without the options.
  EXPECT_EQ(o.err, without.err);
  const std::regex address("map_base=0x[0-9a-f]+");
  EXPECT_EQ(std::regex_replace(o.out, address, ""), std::regex_replace(without.out, address, ""));
  std::string flash;
  for (const auto& p : cam.config().parts) flash += cam.device_bytes(p.name);
  EXPECT_EQ(flash, plain_flash);

  const std::vector<json> lines = progress_lines(file_text(file));
  expect_well_formed(lines, 0, "update success!\n");
  // Every phase starts at 0 and reaches its total; verify works on the
  // image (no partition), the others on the partition they write.
  std::map<std::string, std::set<std::string>> finished;  // phase -> partitions (or names)
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const json& l = lines[i];
    const std::string phase = l["phase"];
    if (phase == "verify") {
      EXPECT_EQ(l["partition"], nullptr);
    } else {
      EXPECT_EQ(l["partition"], l["name"]);
    }
    EXPECT_LE(l["bytes_done"].get<uint64_t>(), l["bytes_total"].get<uint64_t>());
    if (l["bytes_done"] == l["bytes_total"]) finished[phase].insert(l["name"].get<std::string>());
  }
  EXPECT_EQ(finished["erase"], (std::set<std::string>{"uboot", "ker2", "fs2", "ai"}));
  EXPECT_EQ(finished["write"], (std::set<std::string>{"uboot", "ker2", "fs2", "ai"}));
  EXPECT_EQ(finished["read-back"], (std::set<std::string>{"uboot", "ker2", "fs2", "ai"}));
  EXPECT_FALSE(finished["verify"].empty());
  EXPECT_EQ(lines.front()["phase"], "verify");
  EXPECT_EQ(lines.front()["bytes_done"], 0);
}

TEST(JsonProgress, OnStandardErrorBesideTheMessages) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool without_kernel;
    int code;
    std::string message;
    std::string err;  // standard error without the JSON lines
  };
  const Case cases[] = {
      {"success", {"-u", "--progress=json"}, false, 0, "update success!\n", "update success!\n"},
      {"the run refuses", {"--progress=json", "-u"}, true, -9, "update kernel partition faild!\n",
       "update kernel partition faild!\n"},
      {"a refused command line", {"--pro=json", "-u", "--bogus"}, false, -1, "Error: Unknow option\n",
       "update: unrecognized option '--bogus'\nError: Unknow option\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadyCamera cam;
    if (c.without_kernel) {
      ImageSpec image = update_image_spec();
      component_of(image, UPFW_KER)->has_data = false;
      cam.put_image(image);
    }
    const Output o = run_in_process(c.args);
    EXPECT_EQ(o.result, c.code);
    std::string json_lines, rest;
    std::istringstream in(o.err);
    for (std::string line; std::getline(in, line);) {
      (line.rfind("{\"event\":", 0) == 0 ? json_lines : rest) += line + "\n";
    }
    EXPECT_EQ(rest, c.err);
    expect_well_formed(progress_lines(json_lines), c.code, c.message);
  }
}

}  // namespace
}  // namespace upd::test
