/*
 * Builds one run's --json document inside a JsonReport's hidden Parts. The json_add_* functions
 * set named members of an ordered JSON object as commands run, so the output keeps the order in
 * which members were first added. json_note_error gathers the failure that "error" will report.
 * json_document then puts "schema" and "release" first and the parts after them, adds "error" when
 * the code is not 0, and makes every string valid UTF-8. It then appends "bytes_escaped" and
 * "code" and empties the report for reuse. with_env_changes wraps an action between two reads of
 * the environment in force to record what the action changed.
 */
#include "cli/json_report.h"

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli/cli_context.h"
#include "cli/json_text.h"
#include "cli/options.h"
#include "cli/release.h"
#include "commands/health_fallback.h"
#include "commands/info_display.h"
#include "common/program_version.h"
#include "common/words.h"
#include "engine/system_facts.h"
#include "env/env_store.h"
#include "env/trial_boot.h"
#include "env/fw_records.h"
#include "env/slot_mark.h"
#include "image/header_info.h"
#include "image/img_format.h"
#include "platform/platform.h"

namespace upd {
namespace {

using Json = nlohmann::ordered_json;

// The failure the "error" member reports.
struct NotedError {
  // Kept apart from kind because kind starts as run, so a default NotedError could not otherwise
  // be told from a noted run failure.
  bool noted = false;
  JsonErrorKind kind = JsonErrorKind::run;
  std::string message;
  // The refused command-line word; an empty value means no "option" member is written.
  std::string option;
};

}  // namespace

// Defined only in this file, so the header needs no JSON library; JsonReport reaches it through a
// unique_ptr.
struct JsonReport::Parts {
  Json doc = Json::object();
  NotedError error;
};

// Parts is allocated here once and never replaced, which is why parts() dereferences it without a
// check.
JsonReport::JsonReport() : parts_(std::make_unique<Parts>()) {}

// Defaulted here, where Parts is complete, because unique_ptr must see the full type to delete it.
JsonReport::~JsonReport() = default;

namespace {

Json& document(JsonReport& json) { return json.parts().doc; }

// The trailing return covers a value outside the listed enumerators, which the switch would
// otherwise fall out of.
const char* error_kind_name(JsonErrorKind kind) {
  switch (kind) {
    case JsonErrorKind::usage: return "usage";
    case JsonErrorKind::option: return "option";
    case JsonErrorKind::busy: return "busy";
    case JsonErrorKind::run: return "run";
  }
  return "run";
}

std::string version_text(uint32_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", version_platform(v), version_major(v),
                version_minor(v), version_build(v));
  return text;
}

// Fields are printed unpadded and unchecked, so year 2023, month 1, day 5 gives "2023/1/5", and a
// zero word gives "0/0/0".
std::string date_text(uint32_t d) {
  char text[32];
  std::snprintf(text, sizeof text, "%d/%d/%d", date_year(d), date_month(d), date_day(d));
  return text;
}

// The date word as an ISO 8601 calendar date ("2023-10-26"), or null when
// it names no day (0/0/0, a month 13, a year beyond 9999).
Json date_iso(uint32_t d) {
  // Capping the year at four digits keeps the output at a fixed ten characters, for example 2023,
  // 1, 5 gives "2023-01-05".
  if (!date_is_calendar(d) || date_year(d) > 9999) return nullptr;
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u", date_year(d), date_month(d), date_day(d));
  return text;
}

// Why the environment is not there to show: the loader's reason, or ""
// when it is loaded.
std::string environment_missing(const BootEnv& env) {
  // Callers treat the empty string as "loaded" and test missing.empty().
  if (env_loaded(env)) return "";
  const std::string& reason = env.load_failure();
  // A failed load with no reason still yields non-empty text, so it is never mistaken for a loaded
  // environment.
  return !reason.empty() ? reason : "no boot environment loaded";
}

// The records that pass `keep`, as the two displays list them.
template <typename Keep>
Json records(const BootEnv& env, Keep keep) {
  part_table t;
  flprog_get_part_table(env, &t);
  Json list = Json::array();
  for (const part_info& r : t.records) {
    if (!keep(r)) continue;
    // The name is a fixed-size array that may fill it without a NUL, so strnlen bounds the copy.
    list.push_back({{"partition", std::string(r.name, strnlen(r.name, sizeof r.name))},
                    {"marker", record_marker(t, r.name)},
                    {"version", version_text(r.version)},
                    {"size", r.size},
                    {"date", date_text(r.date)},
                    {"date_iso", date_iso(r.date)}});
  }
  return list;
}

// The kernel's MTD table ("mtd0: 00100000 00020000 \"uboot\"" lines).
Json mtd_table(Platform& p) {
  Json list = Json::array();
  // Lines that do not match all four fields are skipped; the header line fails at the first %x and
  // sscanf returns 1.
  p.read_command_output("cat /proc/mtd", [&](const char* line) {
    char dev[32];
    unsigned size = 0;
    unsigned erasesize = 0;
    char name[64];
    // Widths 31 and 63 leave room for the NUL; the sizes are hex, so "00100000" becomes 1048576.
    if (std::sscanf(line, "%31[^:]: %x %x \"%63[^\"]\"", dev, &size, &erasesize, name) == 4)
      list.push_back({{"device", dev}, {"size", size}, {"erasesize", erasesize}, {"name", name}});
    return true;
  });
  return list;
}

// The environment's entries as an object (the first entry of a name wins,
// as lookups find it), or null when the list cannot be read.
// Entries "name=value" as an object, the first entry of a name counting;
// with `order`, the names in storage order are appended to it.
Json entry_values(const std::vector<std::string>& entries, std::vector<std::string>* order) {
  Json map = Json::object();
  for (const std::string& e : entries) {
    // An entry without '=' gives npos, so the whole entry is the name and the value is "".
    const size_t eq = e.find('=');
    const std::string name = e.substr(0, eq);
    // A repeated name is skipped before it is appended to order, so order lists each name once, at
    // its first position.
    if (map.contains(name)) continue;
    map[name] = eq == std::string::npos ? "" : e.substr(eq + 1);
    if (order != nullptr) order->push_back(name);
  }
  return map;
}

Json environment(const BootEnv& boot_env) {
  std::vector<std::string> entries;
  // A non-zero result gives null, which json_add_uboot_info reports as an unterminated list.
  if (hs_env_entries(boot_env, &entries) != 0) return nullptr;
  return entry_values(entries, nullptr);
}

// `value` with every string (object keys too) made valid UTF-8 by
// json_text; *escaped is set when a byte was replaced anywhere.
Json valid_utf8(const Json& value, bool* escaped) {
  // Recurses through arrays and objects; numbers, booleans and null come back unchanged.
  if (value.is_string()) return json_text(value.get_ref<const std::string&>(), escaped);
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& v : value) out.push_back(valid_utf8(v, escaped));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    // Keys pass through json_text too, and *escaped collects replacements from every level.
    for (const auto& [key, v] : value.items()) out[json_text(key, escaped)] = valid_utf8(v, escaped);
    return out;
  }
  return value;
}

// "incomplete_slots": the slots an update left incomplete, in order; the
// key is there only when a slot is marked.
void add_incomplete_slots(const BootEnv& env, Json* part) {
  Json list = Json::array();
  // Only slots 1 and 2 are examined; with only slot 2 marked the list is [2].
  for (int slot : {1, 2}) {
    if (slot_marked_incomplete(env, slot)) list.push_back(slot);
  }
  if (!list.empty()) (*part)["incomplete_slots"] = list;
}

// "trial"'s "state" for a phase of trial boots that are on.
const char* trial_phase_name(TrialPhase phase) {
  // Both off and none map to "none"; json_add_uboot_info calls this only while trial boots are on.
  switch (phase) {
    case TrialPhase::pending: return "pending";
    case TrialPhase::switched: return "switched";
    case TrialPhase::fell_back: return "fell_back";
    case TrialPhase::off:
    case TrialPhase::none: break;
  }
  return "none";
}

// Indexed by image entry position; callers check that an index lies in range before they read it.
constexpr const char* kComponentNames[kImgEntryCount] = {"cmd", "bld", "ker", "fs",
                                                         "tool", "bld2", "ai"};

}  // namespace

void json_reset(JsonReport& json) {
  json.parts().doc = Json::object();
  json.parts().error = NotedError{};
}

void json_add_help(JsonReport& json, const std::string& text) {
  document(json)["help"] = {{"text", text}};
}

void json_note_error(JsonReport& json, JsonErrorKind kind, const std::string& text,
                     const std::string& option) {
  NotedError& e = json.parts().error;
  // The first kind noted stays unless a later one is usage: option then usage gives usage, while
  // usage then run keeps usage.
  if (!e.noted || kind == JsonErrorKind::usage) e.kind = kind;
  e.noted = true;
  // Texts are appended exactly as given, with nothing inserted between them.
  e.message += text;
  // A later non-empty option replaces an earlier one; an empty one leaves it.
  if (!option.empty()) e.option = option;
}

bool json_error_noted(const JsonReport& json) { return json.parts().error.noted; }

const std::string& json_error_text(const JsonReport& json) { return json.parts().error.message; }

void json_add_env_changes(JsonReport& json, const std::vector<std::string>& before,
                          const std::vector<std::string>& after, const SoleCopy& sole) {
  std::vector<std::string> old_names, new_names;
  // The name lists give the output order: changed or added names in after's order, then removed
  // names in before's order.
  const Json old_values = entry_values(before, &old_names);
  const Json new_values = entry_values(after, &new_names);
  const Json rest_values = entry_values(sole.other_entries, nullptr);
  // operator[] creates a null member when it is absent, and only a non-array is replaced, so
  // repeated calls append to one list.
  Json& changes = document(json)["changes"];
  if (!changes.is_array()) changes = Json::array();
  // The change stands in the sole copy only unless the other copy, valid,
  // holds the same (the value, or the name's absence).
  const auto add = [&](const std::string& name, const Json& old_value, const Json& new_value) {
    Json change = {{"name", name}, {"old", old_value}, {"new", new_value}};
    // A name missing from the other copy compares as null, which matches the null new value of a
    // removed name.
    const Json rest = rest_values.contains(name) ? rest_values[name] : Json(nullptr);
    // With path "/dev/mtd1" and a valid other copy holding the old value, "only_copy" is set; it
    // is omitted when the other copy holds the new value.
    if (!sole.path.empty() && (!sole.other_valid || rest != new_value)) {
      change["only_copy"] = sole.path;
    }
    changes.push_back(change);
  };
  for (const std::string& name : new_names) {
    const bool had = old_values.contains(name);
    // Names whose value is the same on both sides are not reported.
    if (had && old_values[name] == new_values[name]) continue;
    add(name, had ? old_values[name] : Json(nullptr), new_values[name]);
  }
  for (const std::string& name : old_names) {
    if (!new_values.contains(name)) add(name, old_values[name], nullptr);
  }
}

int with_env_changes(CliContext& ctx, const std::function<int()>& action) {
  // Without --json the environment is not read and the action simply runs.
  if (!ctx.options.opt_json) return action();
  std::vector<std::string> before;
  std::vector<std::string> after;
  env_in_force_entries(ctx.env, &before);
  const int r = action();
  // The second read happens whatever the action returned, so a failing action still reports what
  // it changed.
  env_in_force_entries(ctx.env, &after);
  SoleCopy sole;
  // A null result means both copies hold the environment, and the path stays "".
  if (const char* path = env_sole_copy(ctx.env, &sole.other_entries, &sole.other_valid)) {
    sole.path = path;
  }
  // Called even when nothing changed, so "changes" is present and empty.
  json_add_env_changes(ctx.json, before, after, sole);
  return r;
}

void json_add_confirm(JsonReport& json, const HealthReport& health, int code) {
  Json checks = Json::array();
  for (const HealthCheck& c : health.checks) {
    // A check that never started or that timed out gets a null status, not its stored value.
    Json check = {{"name", c.name},
                  {"status", c.started && !c.timed_out ? Json(c.status) : Json(nullptr)},
                  {"timed_out", c.timed_out},
                  {"duration_us", c.duration_us}};
    // Only checks that never started carry their error text.
    if (!c.started) check["error"] = c.error;
    checks.push_back(check);
  }
  Json skipped = Json::array();
  for (const HealthSkip& s : health.skipped) skipped.push_back({{"name", s.name}, {"reason", s.reason}});
  Json confirm = {{"timeout_s", health.timeout_s}, {"checks", checks}, {"skipped", skipped}};
  if (!health.dir_error.empty()) confirm["directory_error"] = health.dir_error;
  // The failed check is named from the last entry in checks.
  confirm["failed"] = health.failed ? Json(health.checks.back().name) : Json(nullptr);
  // Result 0 gives "confirmed", kResultTrialHealthFailed gives "fell_back", and any other code
  // gives "left_pending".
  confirm["decision"] = code == 0                          ? "confirmed"
                        : code == kResultTrialHealthFailed ? "fell_back"
                                                           : "left_pending";
  document(json)["confirm"] = confirm;
}

void json_add_version_info(JsonReport& json, const BootEnv& env) {
  const std::string missing = environment_missing(env);
  Json version = {{"program_version", kUpdateVersion},
                  {"release", {{"version", release_version()}, {"build", release_build()}}}};
  if (missing.empty()) {
    // -v keeps records with a non-zero version, while --show keeps those with a non-zero size.
    version["records"] = records(env, [](const part_info& r) { return r.version != 0; });
  } else {
    version["records"] = nullptr;
    version["environment_error"] = missing;
  }
  document(json)["version"] = version;
  // Added after the assignment, so the key lands in the member stored in the document.
  add_incomplete_slots(env, &document(json)["version"]);
}

void json_add_uboot_info(JsonReport& json, const BootEnv& env) {
  const std::string missing = environment_missing(env);
  Json show = {{"program_version", "1.0.1"}};
  show["records"] = missing.empty() ? records(env, [](const part_info& r) { return r.size != 0; })
                                    : Json(nullptr);
  // The MTD table is read whatever the state of the environment.
  show["mtd"] = mtd_table(env.platform());
  show["environment"] = missing.empty() ? environment(env) : Json(nullptr);
  if (!missing.empty()) {
    show["environment_error"] = missing;
  } else if (show["environment"].is_null()) {
    show["environment_error"] = "the environment's list of variables is not terminated";
  }
  document(json)["show"] = show;
  add_incomplete_slots(env, &document(json)["show"]);
  // Trial boots, when the environment turns them on (docs/trial-boot.md).
  const TrialState t = trial_state(env);
  if (t.on) {
    // The running slot is passed to trial_phase to decide which phase the trial is in.
    const int running = get_active_slot(env.platform());
    Json trial = {{"state", trial_phase_name(trial_phase(t, running))}, {"limit", t.limit}};
    // Slot, boot count, fallback and running slot are given only while a trial is pending.
    if (t.pending) {
      trial["slot"] = t.slot;
      trial["boots"] = t.count;
      trial["fallback"] = t.fallback;
      trial["running"] = running;
    }
    if (const HealthFallbackNote note = health_fallback_note(env); note.present) {
      trial["health_fallback"] = {{"slot", note.slot},
                                  {"check", note.check},
                                  {"status", note.code >= 0 ? Json(note.code) : Json(nullptr)},
                                  {"timed_out", note.status == "timeout"}};
    }
    document(json)["show"]["trial"] = trial;
  }
}

void json_add_list(JsonReport& json, UpdateImage& image, const char* upfw_file, int code) {
  Json list = {{"image", upfw_file}, {"code", code}};
  img_header h{};
  // The header is read again only when the listing succeeded; if that read fails, the member has
  // no "entries".
  if (code == 0 && image_get_header_info(image, upfw_file, &h) == 0) {
    Json entries = Json::array();
    for (int i = 0; i < kImgEntryCount; ++i) {
      const img_entry& e = h.entries[i];
      // Unnamed entries are skipped, while "index" keeps each entry's position in the header.
      if (e.name[0] == '\0') continue;
      Json entry = {{"index", i},
                    {"name", std::string(e.name, strnlen(e.name, sizeof e.name))},
                    {"carries_data", img_entry_has_data(e)}};
      // Location, date and CRC fields are given only for entries that carry data; the version is
      // always given.
      if (img_entry_has_data(e)) {
        entry["offset"] = e.offset;
        entry["size"] = e.size;
        entry["addr"] = e.addr;
        entry["flag"] = e.flag;
        entry["date"] = date_text(e.date);
        entry["date_iso"] = date_iso(e.date);
        entry["crc32"] = e.crc32;
      }
      entry["version"] = version_text(e.version);
      entries.push_back(entry);
    }
    list["ai_upfw_val"] = h.ai_upfw_val;
    list["entries"] = entries;
  }
  document(json)["list"] = list;
}

void json_add_update(JsonReport& json, int code, const char* message, bool preflight,
                     const RunRecord& run) {
  Json update = {{"code", code}, {"message", message}, {"refused_by_preflight", preflight}};
  if (run.started) {
    update["slot_before"] = run.slot_before;
    // Slots are 1 and 2: success reports the other slot, so before 2 with code 0 gives after 1,
    // and failure keeps the slot it started from.
    const int other = run.slot_before == 1 ? 2 : 1;
    update["slot_after"] = code == 0 ? other : run.slot_before;
  }
  Json components = Json::array();
  for (const ComponentRecord& c : run.components) {
    components.push_back(
        {{"index", c.index},
         {"component", c.index >= 0 && c.index < kImgEntryCount ? kComponentNames[c.index] : ""},
         {"partition", c.part_name},
         {"device", c.dev},
         {"bytes_written", c.bytes_written},
         {"bytes_skipped", c.bytes_skipped},
         {"readback_crc", c.readback_done ? Json(c.readback_crc) : Json(nullptr)},
         {"result", c.result},
         {"duration_us", c.duration_us}});
  }
  update["components"] = components;
  document(json)["update"] = update;
}

namespace {

Json record_json(const part_info& r) {
  return {{"partition", std::string(r.name, strnlen(r.name, sizeof r.name))},
          {"version", version_text(r.version)},
          {"size", r.size},
          {"date", date_text(r.date)},
          {"date_iso", date_iso(r.date)}};
}

// The boot string is bounded by kBootStringSize, since it may fill its buffer without a NUL.
std::string boot_text(const char* s) { return std::string(s, strnlen(s, kBootStringSize)); }

}  // namespace

void json_add_analysis(JsonReport& json, const char* upfw_file, int code, const char* message,
                       bool preflight) {
  document(json)["analysis"] = {{"image", upfw_file},
                                {"code", code},
                                {"message", message},
                                {"refused_by_preflight", preflight}};
}

void json_add_plan(JsonReport& json, const char* upfw_file, int code, const char* message,
                   bool preflight, const UpdatePlan* plan) {
  Json out = {{"image", upfw_file},
              {"code", code},
              {"message", message},
              {"refused_by_preflight", preflight}};
  if (plan != nullptr) {
    out["slot_before"] = plan->slot;
    out["slot_after"] = plan->slot == 1 ? 2 : 1;
    Json components = Json::array();
    const part_info& uboot = plan->table.records[kPartUboot];
    // The loop starts at UPFW_BLD, so entries before it are never listed.
    for (int i = UPFW_BLD; i < kImgEntryCount; ++i) {
      const PlanComponent& c = plan->components[i];
      const img_entry& e = plan->header.entries[i];
      if (!img_entry_has_data(e)) continue;
      const bool bootloader = i == UPFW_BLD || i == UPFW_BLD2;
      // Both bootloader entries compare against the uboot record; other entries have an installed
      // record only when chosen, and otherwise null.
      const part_info* installed = bootloader ? &uboot : c.chosen ? &c.installed : nullptr;
      Json entry = {{"index", i}, {"component", kComponentNames[i]}};
      entry["device"] = c.chosen ? Json(c.job.dev) : Json(nullptr);
      entry["partition"] = c.chosen ? Json(c.job.part_name) : Json(nullptr);
      entry["size"] = e.size;
      entry["capacity"] = c.chosen ? Json(c.target.capacity) : Json(nullptr);
      entry["installed_version"] = installed ? Json(version_text(installed->version)) : Json(nullptr);
      entry["installed_date"] = installed ? Json(date_text(installed->date)) : Json(nullptr);
      entry["installed_date_iso"] = installed ? date_iso(installed->date) : Json(nullptr);
      entry["version"] = version_text(e.version);
      entry["date"] = date_text(e.date);
      entry["date_iso"] = date_iso(e.date);
      entry["decision"] = plan_decision_text(c);
      entry["reason"] = plan_reason_text(c.reason);
      components.push_back(entry);
    }
    out["components"] = components;
    out["bootargs_before"] = boot_text(plan->bootargs_before);
    out["bootargs_after"] = boot_text(plan->table.bootargs);
    out["bootcmd_before"] = boot_text(plan->bootcmd_before);
    out["bootcmd_after"] = boot_text(plan->table.bootcmd);
    Json changes = Json::array();
    for (int i = UPFW_BLD; i < kImgEntryCount; ++i) {
      part_info after;
      // A negative result means the component's record does not change, so it is left out of
      // "records".
      if (plan_record_change(plan->components[i], &after) < 0) continue;
      changes.push_back({{"before", record_json(plan->components[i].installed)},
                         {"after", record_json(after)}});
    }
    out["records"] = changes;
  }
  document(json)["plan"] = out;
}

std::string json_document(JsonReport& json, int code) {
  // Texts that are not valid UTF-8 (environment bytes, paths) are escaped
  // reversibly, so that the writer never refuses them; a document in which
  // that happened says so.
  Json whole = {{"schema", kJsonSchemaVersion},
                {"release", {{"version", release_version()}, {"build", release_build()}}}};
  // The parts follow "schema" and "release" in the order they were added.
  for (const auto& [key, value] : document(json).items()) whole[key] = value;
  const NotedError& e = json.parts().error;
  if (code != 0) {
    whole["error"] = {{"code", code},
                      {"kind", error_kind_name(e.noted ? e.kind : JsonErrorKind::run)},
                      {"message", e.message}};
    if (!e.option.empty()) whole["error"]["option"] = e.option;
  }
  bool escaped = false;
  // Escaping runs over the whole document, "error" included, before "bytes_escaped" and "code" are
  // added.
  Json doc = valid_utf8(whole, &escaped);
  if (escaped) doc["bytes_escaped"] = true;
  // Set after escaping, so "code" is always the last key.
  doc["code"] = code;
  // The report is emptied, so a second call returns only "schema", "release", "code" and any
  // "error".
  json_reset(json);
  return doc.dump(2);
}

void json_print(JsonReport& json, int code) {
  const std::string text = json_document(json, code);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed so the document reaches standard output even if the process exits right after.
  std::fflush(stdout);
}

}  // namespace upd
