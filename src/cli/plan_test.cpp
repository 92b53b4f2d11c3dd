// --plan IMAGE on a virtual camera ready to be updated: the plan's text for
// each kind of update and refusal, the exit status the update would end
// with, and that nothing under the camera's root (flash devices, the
// environment copies, the update log, the identity) changed.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_fixture.h"
#include "support/json_docs.h"
#include "cli/run.h"
#include "engine/identity.h"
#include "support/update_run_fixture.h"

namespace upd::test {
namespace {

// The text with the PHY probe's mapped address (a heap address, another one
// in every run) blanked out.
std::string without_mapped_address(const std::string& text) {
  // The mapped address differs from run to run, so the text and JSON runs' standard error can only
  // be compared after the address is blanked.
  return std::regex_replace(text, std::regex("map_base=0x[0-9a-f]+"), "map_base=ADDRESS");
}

// Runs the whole program on the test platform and returns its exit status together with both
// captured streams.
Output run_main(std::vector<std::string> args) {
  Argv a(std::move(args));
  return capture([&] { return update_main(platform(), a.argc(), a.argv()); });
}

// Every file of the camera under `root` with its bytes (the simulator's
// logs of commands and PHY accesses under sim/ aside; its flash log stays).
std::map<std::string, std::string> snapshot(const std::string& root) {
  // Maps each regular file's full path to its bytes. The simulator's commands.log and mdio.log are
  // left out because a plan may still add lines to them. The flash log stays in the snapshot, so
  // any flash write would show.
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    // Only those two names directly under root/sim are skipped; files with the same name elsewhere
    // are compared.
    if (e.path().parent_path() == root + "/sim" && (name == "commands.log" || name == "mdio.log")) {
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[e.path().string()] = bytes.str();
  }
  return files;
}

// Only the lines of the plan itself: from "Plan for " on.
std::string plan_part(const std::string& out) {
  // Returns an empty string when no plan was printed, which is what the refusal cases expect.
  const size_t at = out.find("Plan for ");
  return at == std::string::npos ? std::string() : out.substr(at);
}

const std::string kArgs1 = bootargs_for_slot(1);
const std::string kArgs2 = bootargs_for_slot(2);
// Replaces the first occurrence of `from`. `from` must occur in s; otherwise find returns npos and
// replace throws std::out_of_range.
std::string with_slot(std::string s, const char* from, const char* to) {
  s.replace(s.find(from), std::strlen(from), to);
  return s;
}
const std::string kArgsIp = with_slot(kArgs1, "ubi.mtd=fs1", "ubi.mtd=fs1 ip=10.0.0.9:::::eth0");
const std::string kCmd1 = kBootcmdKer1;
const std::string kCmd2 = with_slot(kBootcmdKer1, "ker1", "ker2");

using nlohmann::json;

// The edit hooks run in a fixed order: on the camera spec, then on the image spec, then on the
// flash once the image is in place. status is both the expected exit status and the "code" member
// of the JSON document.
struct PlanCase {
  const char* name;
  int slot;
  void (*edit_camera)(CameraSpec*);  // nullptr: as update_camera_spec
  void (*edit_image)(ImageSpec*);    // nullptr: as update_image_spec
  bool ai_update_file;               // /tmp/ai_update exists
  int status;
  std::string plan;  // expected text from "Plan for " on ("" for refusals)
  std::string err_tail;  // expected end of standard error
  json plan_json;        // expected member "plan" of the --json document
  void (*edit_flash)(UpdateCamera*) = nullptr;  // after the image is in place
};

std::string records_lines(int target) {
  const std::string k = target == 2 ? "ker2" : "ker1";
  const std::string f = target == 2 ? "fs2" : "fs1";
  return "record " + k + ": " + k + " 45.8.0.1 (2023-01-01) 6144 bytes -> " + k +
         " 45.8.2.3 (2023-10-26) 6144 bytes\n"
         "record " + f + ": " + f + " 45.8.0.1 (2023-01-01) 10240 bytes -> " + f +
         " 45.8.2.3 (2023-10-26) 10240 bytes\n";
}

// The target is the other slot. From slot 1 it is slot 2, with ker2 on /dev/mtd4 and fs2 on
// /dev/mtd6; from slot 2 it is ker1 on /dev/mtd3 and fs1 on /dev/mtd5. Kernel and filesystem are
// always written, and bootcmd changes to the target's. The bootloader and AI lines, and their
// records, are passed in because they differ from case to case.
std::string plan_text(int slot, const std::string& bootloader, const std::string& ai,
                      const std::string& args_after, const std::string& uboot_record = "",
                      const std::string& ai_record = "") {
  const int target = slot == 1 ? 2 : 1;
  const std::string k = target == 2 ? "ker2" : "ker1";
  const std::string f = target == 2 ? "fs2" : "fs1";
  const std::string kdev = target == 2 ? "/dev/mtd4" : "/dev/mtd3";
  const std::string fdev = target == 2 ? "/dev/mtd6" : "/dev/mtd5";
  const std::string args_before = slot == 1 ? kArgs1 : kArgs2;
  return "Plan for /dev/shm/updateFM.bin: running system " + std::to_string(slot) +
         ", new system " + std::to_string(target) + "\n" + bootloader +
         "kernel: " + kdev + " (" + k + "), 6144 of 65536 bytes\n"
         "  installed 45.8.0.1 (2023-01-01), image 45.8.2.3 (2023-10-26): written (always)\n"
         "root filesystem: " + fdev + " (" + f + "), 10240 of 65536 bytes\n"
         "  installed 45.8.0.1 (2023-01-01), image 45.8.2.3 (2023-10-26): written (always)\n" +
         ai + "bootargs before: " + args_before + "\nbootargs after:  " + args_after +
         "\nbootcmd before: " + (slot == 1 ? kCmd1 : kCmd2) +
         "\nbootcmd after:  " + (slot == 1 ? kCmd2 : kCmd1) + "\n" + uboot_record +
         records_lines(target) + ai_record;
}

// The bootloader line when it is written; its record is kUbootRecord.
const std::string kBootloaderWritten =
    "bootloader: /dev/mtd0 (uboot), 131072 of 262144 bytes\n"
    "  installed 45.3.5.47 (2023-01-01), image 45.3.5.48 (2023-10-26): written (not older than "
    "installed)\n";
const std::string kUbootRecord =
    "record uboot: uboot 45.3.5.47 (2023-01-01) 131072 bytes -> uboot 45.3.5.48 (2023-10-26) "
    "131072 bytes\n";
// The AI component chosen: its lines with the decision and reason given.
std::string ai_chosen(const std::string& decision) {
  // The chosen AI entry always names /dev/mtd10 and the same versions; only the decision text
  // differs between cases.
  return "AI partition: /dev/mtd10 (ai), 4096 of 65536 bytes\n"
         "  installed 45.8.0.1 (2023-01-01), image 45.8.2.3 (2023-10-26): " + decision + "\n";
}
const std::string kAiWritten = ai_chosen("written (content differs)");
const std::string kAiRecord =
    "record ai: ai 45.8.0.1 (2023-01-01) 4096 bytes -> ai 45.8.2.3 (2023-10-26) 4096 bytes\n";

// The same plans as JSON: a PLANNED entry, a RECORD, the whole plan.
json planned(int index, const char* component, const char* device, const char* partition,
             int size, const json& installed_version, const char* version, const char* decision,
             const char* reason) {
  // A null device marks a component that is not written. Device, partition and capacity are then
  // null. Capacity is 262144 for index 1 (the bootloader) and 65536 for every other index.
  const bool written = device != nullptr;
  return {{"index", index},
          {"component", component},
          {"device", written ? json(device) : json(nullptr)},
          {"partition", written ? json(partition) : json(nullptr)},
          {"size", size},
          {"capacity", written ? json(index == 1 ? 262144 : 65536) : json(nullptr)},
          {"installed_version", installed_version},
          {"installed_date", installed_version.is_null()        ? json(nullptr)
                             : installed_version == "0.0.0.0" ? json("0/0/0")  // no record
                                                              : json("2023/1/1")},
          {"version", version},
          {"date", "2023/10/26"},
          {"decision", decision},
          {"reason", reason}};
}

// Before and after name the same partition and size; only version and date change.
json record_change(const char* partition, const char* before, const char* after, int size) {
  return {{"before", {{"partition", partition}, {"version", before}, {"size", size}, {"date", "2023/1/1"}}},
          {"after", {{"partition", partition}, {"version", after}, {"size", size}, {"date", "2023/10/26"}}}};
}

const json kBootloaderWrittenJson = planned(1, "bld", "/dev/mtd0", "uboot", 131072, "45.3.5.47",
                                            "45.3.5.48", "written", "not older than installed");
const json kUbootRecordJson = record_change("uboot", "45.3.5.47", "45.3.5.48", 131072);
json ai_chosen_json(const char* decision, const char* reason) {
  return planned(6, "ai", "/dev/mtd10", "ai", 4096, "45.8.0.1", "45.8.2.3", decision, reason);
}
const json kAiWrittenJson = ai_chosen_json("written", "content differs");
const json kAiRecordJson = record_change("ai", "45.8.0.1", "45.8.2.3", 4096);

// The plan of update_image_spec from `slot` with the bootloader and AI
// entries given (null: none), and the records of bootloader and AI given
// (null: unchanged).
json plan_json(int slot, const json& bootloader, const json& ai, const std::string& args_after,
               const json& uboot_record, const json& ai_record,
               const std::string& args_before = "") {
  // Components are listed in index order, 1, 2, 3 and 6, and records in the order uboot, kernel,
  // filesystem, ai; null entries are left out. args_before overrides the slot's usual bootargs, as
  // in the ip= case.
  const bool to2 = slot == 1;
  const char* k = to2 ? "ker2" : "ker1";
  const char* f = to2 ? "fs2" : "fs1";
  json components = json::array();
  if (!bootloader.is_null()) components.push_back(bootloader);
  components.push_back(planned(2, "ker", to2 ? "/dev/mtd4" : "/dev/mtd3", k, 6144, "45.8.0.1",
                               "45.8.2.3", "written", "always"));
  components.push_back(planned(3, "fs", to2 ? "/dev/mtd6" : "/dev/mtd5", f, 10240, "45.8.0.1",
                               "45.8.2.3", "written", "always"));
  if (!ai.is_null()) components.push_back(ai);
  json records = json::array();
  if (!uboot_record.is_null()) records.push_back(uboot_record);
  records.push_back(record_change(k, "45.8.0.1", "45.8.2.3", 6144));
  records.push_back(record_change(f, "45.8.0.1", "45.8.2.3", 10240));
  if (!ai_record.is_null()) records.push_back(ai_record);
  return {{"image", kImagePath},
          {"code", 0},
          {"message", ""},
          {"refused_by_preflight", false},
          {"slot_before", slot},
          {"slot_after", to2 ? 2 : 1},
          {"components", components},
          {"bootargs_before", args_before.empty() ? (to2 ? kArgs1 : kArgs2) : args_before},
          {"bootargs_after", args_after},
          {"bootcmd_before", to2 ? kCmd1 : kCmd2},
          {"bootcmd_after", to2 ? kCmd2 : kCmd1},
          {"records", records}};
}

// A refusal's plan has only these four members: no slots, components or records.
json refusal_json(int code, const std::string& message, bool preflight) {
  return {{"image", kImagePath}, {"code", code}, {"message", message}, {"refused_by_preflight", preflight}};
}

// The component of `index` as the writer lays it on flash: whole pages.
std::string on_flash(const UpdateCamera& cam, int index) {
  // Rounds the component up to whole 2048-byte pages and fills the rest with 0xFF bytes. For
  // example, 4092 bytes gives (4092 + 2047) / 2048 * 2048 = 4096.
  std::string bytes = cam.component(index);
  bytes.resize((bytes.size() + 2047) / 2048 * 2048, '\xFF');
  return bytes;
}

std::vector<PlanCase> plan_cases() {
  return {
      {"from slot 1", 1, nullptr, nullptr, false, 0,
       plan_text(1, kBootloaderWritten, kAiWritten, kArgs2, kUbootRecord, kAiRecord), "",
       plan_json(1, kBootloaderWrittenJson, kAiWrittenJson, kArgs2, kUbootRecordJson, kAiRecordJson)},
      {"from slot 2", 2, nullptr, nullptr, false, 0,
       plan_text(2, kBootloaderWritten, kAiWritten, kArgs1, kUbootRecord, kAiRecord), "",
       plan_json(2, kBootloaderWrittenJson, kAiWrittenJson, kArgs1, kUbootRecordJson, kAiRecordJson)},
      {"older bootloader", 1, nullptr,
       [](ImageSpec* s) { component_of(*s, UPFW_BLD)->version = 0x2D03052E; }, false, 0,
       plan_text(1,
                 "bootloader:\n  installed 45.3.5.47 (2023-01-01), image 45.3.5.46 (2023-10-26): "
                 "not written (older than installed)\n",
                 kAiWritten, kArgs2, "", kAiRecord),
       "",
       plan_json(1,
                 planned(1, "bld", nullptr, nullptr, 131072, "45.3.5.47", "45.3.5.46", "not written",
                         "older than installed"),
                 kAiWrittenJson, kArgs2, nullptr, kAiRecordJson)},
      {"other memory variant", 1, nullptr,
       [](ImageSpec* s) { component_of(*s, UPFW_BLD)->version = 0x2D030630; }, false, 0,
       plan_text(1,
                 "bootloader:\n  installed 45.3.5.47 (2023-01-01), image 45.3.6.48 (2023-10-26): "
                 "not written (built for another memory variant)\n",
                 kAiWritten, kArgs2, "", kAiRecord),
       "",
       plan_json(1,
                 planned(1, "bld", nullptr, nullptr, 131072, "45.3.5.47", "45.3.6.48", "not written",
                         "built for another memory variant"),
                 kAiWrittenJson, kArgs2, nullptr, kAiRecordJson)},
      // The bootloader partition already holds the image's bootloader: not
      // rewritten, but recorded with the image's version.
      {"unchanged bootloader", 1, nullptr, nullptr, false, 0,
       plan_text(1,
                 "bootloader: /dev/mtd0 (uboot), 131072 of 262144 bytes\n"
                 "  installed 45.3.5.47 (2023-01-01), image 45.3.5.48 (2023-10-26): unchanged: not "
                 "rewritten (not older than installed)\n",
                 kAiWritten, kArgs2, kUbootRecord, kAiRecord),
       "",
       plan_json(1,
                 planned(1, "bld", "/dev/mtd0", "uboot", 131072, "45.3.5.47", "45.3.5.48",
                         "unchanged: not rewritten", "not older than installed"),
                 kAiWrittenJson, kArgs2, kUbootRecordJson, kAiRecordJson),
       [](UpdateCamera* cam) { cam->put_device_bytes("uboot", 0, on_flash(*cam, UPFW_BLD)); }},
      {"AI requested, other variant", 1, nullptr,
       [](ImageSpec* s) { s->ai_upfw_val = 2; }, true, 0,
       plan_text(1, kBootloaderWritten,
                 ai_chosen("written (requested by /tmp/ai_update)"), kArgs2, kUbootRecord, kAiRecord),
       "",
       plan_json(1, kBootloaderWrittenJson,
                 ai_chosen_json("written", "requested by /tmp/ai_update"),
                 kArgs2, kUbootRecordJson, kAiRecordJson)},
      // The AI partition already holds the image's AI component: chosen by
      // the request or by its CRC (records carry none), it is not rewritten
      // but recorded. A component whose CRC is that of the installed one
      // (0) is left alone.
      {"AI requested, unchanged", 1, nullptr, nullptr, true, 0,
       plan_text(1, kBootloaderWritten,
                 ai_chosen("unchanged: not rewritten (requested by /tmp/ai_update)"), kArgs2,
                 kUbootRecord, kAiRecord),
       "",
       plan_json(1, kBootloaderWrittenJson,
                 ai_chosen_json("unchanged: not rewritten", "requested by /tmp/ai_update"),
                 kArgs2, kUbootRecordJson, kAiRecordJson),
       [](UpdateCamera* cam) { cam->put_device_bytes("ai", 0, on_flash(*cam, UPFW_AI)); }},
      {"AI unchanged, CRC differs", 1, nullptr, nullptr, false, 0,
       plan_text(1, kBootloaderWritten,
                 ai_chosen("unchanged: not rewritten (content differs)"), kArgs2, kUbootRecord, kAiRecord),
       "",
       plan_json(1, kBootloaderWrittenJson,
                 ai_chosen_json("unchanged: not rewritten", "content differs"),
                 kArgs2, kUbootRecordJson, kAiRecordJson),
       [](UpdateCamera* cam) { cam->put_device_bytes("ai", 0, on_flash(*cam, UPFW_AI)); }},
      {"same AI variant and content", 1, nullptr,
       [](ImageSpec* s) {
         // Here the expected plan shows installed "-" and a null installed_version, and it has no
         // AI record.
         ImageComponent* ai = component_of(*s, UPFW_AI);
         ai->pad = false;  // the entry's CRC covers exactly these bytes
         ai->data = with_crc_zero(component_data(UPFW_AI, 4092));
       },
       false, 0,
       plan_text(1, kBootloaderWritten,
                 "AI partition:\n  installed -, image 45.8.2.3 (2023-10-26): not written (same AI "
                 "variant and content)\n",
                 kArgs2, kUbootRecord),
       "",
       plan_json(1, kBootloaderWrittenJson,
                 planned(6, "ai", nullptr, nullptr, 4096, nullptr, "45.8.2.3", "not written",
                         "same AI variant and content"),
                 kArgs2, kUbootRecordJson, nullptr)},
      // A camera without an AI record: the record changes from nothing.
      {"AI without a record", 1, [](CameraSpec* c) { c->env.pop_back(); }, nullptr, false, 0,
       plan_text(1, kBootloaderWritten,
                 "AI partition: /dev/mtd10 (ai), 4096 of 65536 bytes\n"
                 "  installed 0.0.0.0 (0000-00-00), image 45.8.2.3 (2023-10-26): written (content "
                 "differs)\n",
                 kArgs2, kUbootRecord,
                 "record ai:  0.0.0.0 (0000-00-00) 0 bytes -> ai 45.8.2.3 (2023-10-26) 4096 bytes\n"),
       "",
       plan_json(1, kBootloaderWrittenJson,
                 planned(6, "ai", "/dev/mtd10", "ai", 4096, "0.0.0.0", "45.8.2.3", "written",
                         "content differs"),
                 kArgs2, kUbootRecordJson,
                 {{"before", {{"partition", ""}, {"version", "0.0.0.0"}, {"size", 0}, {"date", "0/0/0"}}},
                  {"after", {{"partition", "ai"}, {"version", "45.8.2.3"}, {"size", 4096}, {"date", "2023/10/26"}}}})},
      {"other AI variant", 1, nullptr, [](ImageSpec* s) { s->ai_upfw_val = 0x41; }, false, 0,
       plan_text(1, kBootloaderWritten,
                 ai_chosen("written (built for another AI variant)"), kArgs2, kUbootRecord, kAiRecord),
       "",
       plan_json(1, kBootloaderWrittenJson,
                 ai_chosen_json("written", "built for another AI variant"),
                 kArgs2, kUbootRecordJson, kAiRecordJson)},
      {"ip= in the boot arguments", 1,
       [](CameraSpec* c) { c->env[0] = "bootargs=" + kArgsIp; }, nullptr, false, 0,
       with_slot(plan_text(1, kBootloaderWritten, kAiWritten, kArgs2, kUbootRecord, kAiRecord),
                 ("bootargs before: " + kArgs1).c_str(), ("bootargs before: " + kArgsIp).c_str()),
       "",
       plan_json(1, kBootloaderWrittenJson, kAiWrittenJson, kArgs2, kUbootRecordJson, kAiRecordJson,
                 kArgsIp)},
      {"refused by the pre-flight checks", 1, nullptr,
       [](ImageSpec* s) { component_of(*s, UPFW_FS)->version = 0x2D070032; }, false, -16, "",
       "AV300/DV300 version must >= XX.7.0.77.\n",
       refusal_json(-16, "AV300/DV300 version must >= XX.7.0.77.\n", true)},
      {"kernel too big for its partition", 1, nullptr,
       [](ImageSpec* s) { component_of(*s, UPFW_KER)->data = component_data(UPFW_KER, 70000); },
       false, 0xA07, "", "ErrCode(0x00000a07) \n", refusal_json(0xA07, "ErrCode(0x00000a07) \n", false)},
      {"no kernel", 1, nullptr,
       [](ImageSpec* s) {
         // Removes the second component of the image spec; the expected refusal, -9, names the
         // kernel partition.
         auto& c = s->components;
         c.erase(c.begin() + 1);
       },
       false, -9, "", "update kernel partition faild!\n",
       refusal_json(-9, "update kernel partition faild!\n", false)},
  };
}

// Every file under the camera's root as in `before`.
void expect_unchanged(const std::map<std::string, std::string>& before,
                      const std::map<std::string, std::string>& after) {
  // Each file after the run must exist before it with the same bytes. The equal counts then rule
  // out any added file.
  for (const auto& [path, bytes] : after) {
    const auto it = before.find(path);
    EXPECT_TRUE(it != before.end() && it->second == bytes) << "changed: " << path;
  }
  EXPECT_EQ(after.size(), before.size());
}

// Each case as text and as JSON, on the same camera: the same status and
// standard error, and no byte written by either.
TEST(Plan, TextStatusAndNothingWritten) {
  for (const PlanCase& t : plan_cases()) {
    SCOPED_TRACE(t.name);
    // Every case starts from a fresh camera, so no case sees another case's files.
    CameraSpec config = update_camera_spec(t.slot);
    // An identity in the EEPROM, which the pre-flight checks would store.
    config.eeprom = kDefaultChipinfo;
    if (t.edit_camera != nullptr) t.edit_camera(&config);
    UpdateCamera cam(config);
    ImageSpec image = update_image_spec();
    if (t.edit_image != nullptr) t.edit_image(&image);
    cam.put_image(image);
    if (t.edit_flash != nullptr) t.edit_flash(&cam);
    cam.write("/mnt/nand/keep", "");
    cam.write("/mnt/nand3/keep", "");
    if (t.ai_update_file) cam.write("/tmp/ai_update", "");
    // The camera's environment is released before each run_main, both here and before the JSON
    // run.
    hs_env_release(cam.env());
    // One snapshot serves both runs; the text run must leave it untouched for the JSON run to be
    // compared against it.
    const auto before = snapshot(cam.root());

    const Output o = run_main({"--plan", kImagePath});
    EXPECT_EQ(o.result, t.status) << o.out << o.err;
    EXPECT_EQ(plan_part(o.out), t.plan);
    // Only the end of standard error is compared, because the run writes other lines before the
    // plan's verdict.
    if (!t.err_tail.empty()) {
      ASSERT_GE(o.err.size(), t.err_tail.size()) << o.err;
      EXPECT_EQ(o.err.substr(o.err.size() - t.err_tail.size()), t.err_tail);
    }
    expect_unchanged(before, snapshot(cam.root()));

    hs_env_release(cam.env());
    // The same plan with --json must give the same status and standard error, differing only in
    // the blanked address.
    const Output j = run_main({"--json", "--plan", kImagePath});
    EXPECT_EQ(j.result, t.status) << j.out << j.err;
    EXPECT_EQ(without_mapped_address(j.err), without_mapped_address(o.err));
    keep_json_document(j.out);
    const json doc = json::parse(j.out);
    // The document's code equals the exit status, including negative refusal codes and 0xA07.
    EXPECT_EQ(doc["code"], t.status);
    EXPECT_EQ(without_iso_dates(doc["plan"]), t.plan_json) << doc["plan"].dump(2);
    // schema, release, plan, code, and error when refused.
    EXPECT_EQ(doc.size(), t.status == 0 ? 4u : 5u) << j.out;
    expect_unchanged(before, snapshot(cam.root()));
  }
}

// Compares the plan member by member, so a failure names the member that differs.
TEST(Plan, JsonFieldByField) {
  using nlohmann::json;
  CameraSpec config = update_camera_spec(1);
  config.eeprom = kDefaultChipinfo;
  UpdateCamera cam(config);
  cam.put_image(update_image_spec());
  hs_env_release(cam.env());
  const auto before = snapshot(cam.root());
  const Output o = run_main({"--json", "--plan", kImagePath});
  ASSERT_EQ(o.result, 0) << o.err;
  // The snapshot is compared as a whole: any changed, added or missing file fails.
  EXPECT_TRUE(snapshot(cam.root()) == before);
  keep_json_document(o.out);
  const json doc = json::parse(o.out);
  EXPECT_EQ(doc["code"], 0);
  const json p = without_iso_dates(doc["plan"]);
  EXPECT_EQ(p["image"], kImagePath);
  EXPECT_EQ(p["code"], 0);
  EXPECT_EQ(p["message"], "");
  EXPECT_EQ(p["refused_by_preflight"], false);
  EXPECT_EQ(p["slot_before"], 1);
  EXPECT_EQ(p["slot_after"], 2);
  EXPECT_EQ(p["bootargs_before"], kArgs1);
  EXPECT_EQ(p["bootargs_after"], kArgs2);
  EXPECT_EQ(p["bootcmd_before"], kCmd1);
  EXPECT_EQ(p["bootcmd_after"], kCmd2);
  const json components = {
      {{"index", 1}, {"component", "bld"}, {"device", "/dev/mtd0"}, {"partition", "uboot"},
       {"size", 131072}, {"capacity", 262144}, {"installed_version", "45.3.5.47"},
       {"installed_date", "2023/1/1"}, {"version", "45.3.5.48"}, {"date", "2023/10/26"},
       {"decision", "written"}, {"reason", "not older than installed"}},
      {{"index", 2}, {"component", "ker"}, {"device", "/dev/mtd4"}, {"partition", "ker2"},
       {"size", 6144}, {"capacity", 65536}, {"installed_version", "45.8.0.1"},
       {"installed_date", "2023/1/1"}, {"version", "45.8.2.3"}, {"date", "2023/10/26"},
       {"decision", "written"}, {"reason", "always"}},
      {{"index", 3}, {"component", "fs"}, {"device", "/dev/mtd6"}, {"partition", "fs2"},
       {"size", 10240}, {"capacity", 65536}, {"installed_version", "45.8.0.1"},
       {"installed_date", "2023/1/1"}, {"version", "45.8.2.3"}, {"date", "2023/10/26"},
       {"decision", "written"}, {"reason", "always"}},
      {{"index", 6}, {"component", "ai"}, {"device", "/dev/mtd10"}, {"partition", "ai"},
       {"size", 4096}, {"capacity", 65536}, {"installed_version", "45.8.0.1"},
       {"installed_date", "2023/1/1"}, {"version", "45.8.2.3"}, {"date", "2023/10/26"},
       {"decision", "written"}, {"reason", "content differs"}},
  };
  EXPECT_EQ(p["components"], components);
  // Four records: uboot, ker2, fs2 and ai. Index 1 is the kernel record of the new slot.
  ASSERT_EQ(p["records"].size(), 4u);
  EXPECT_EQ(p["records"][1]["before"],
            json({{"partition", "ker2"}, {"version", "45.8.0.1"}, {"size", 6144}, {"date", "2023/1/1"}}));
  EXPECT_EQ(p["records"][1]["after"],
            json({{"partition", "ker2"}, {"version", "45.8.2.3"}, {"size", 6144}, {"date", "2023/10/26"}}));
}

// --json takes effect even after the image path. A refusal by the pre-flight checks gives code
// -16, and the plan then has only the four refusal members, with refused_by_preflight true.
TEST(Plan, JsonOfARefusal) {
  using nlohmann::json;
  UpdateCamera cam(update_camera_spec(1));
  ImageSpec image = update_image_spec();
  component_of(image, UPFW_FS)->version = 0x2D070032;
  cam.put_image(image);
  hs_env_release(cam.env());
  const Output o = run_main({"--plan", kImagePath, "--json"});
  EXPECT_EQ(o.result, -16);
  keep_json_document(o.out);
  const json doc = json::parse(o.out);
  EXPECT_EQ(doc["code"], -16);
  EXPECT_EQ(doc["plan"], json({{"image", kImagePath},
                               {"code", -16},
                               {"message", "AV300/DV300 version must >= XX.7.0.77.\n"},
                               {"refused_by_preflight", true}}));
}

}  // namespace
}  // namespace upd::test
