// The --json document: one JSON object on standard output, written when the
// run ends, instead of the human text (which goes to /dev/null meanwhile;
// standard error and the update log are unchanged). Every run with --json
// writes one, a refused command line too. It is described in docs/json.md
// and, for programs, by the JSON Schema docs/update.schema.json. Keys:
// first "schema" (kJsonSchemaVersion) and "release"; then in the order the
// parts were added "help" (--help), "version" (-v), "show" (--show),
// "changes" (an option that changes the environment ran), "list" (-l),
// "analysis" (-a), "update" (-u, also a pre-flight refusal), "plan"
// (--plan), "confirm" (--confirm ran health checks); then "error" (only
// when the code is not 0), "bytes_escaped" (only when a text was not valid
// UTF-8), and last "code", the exit status's result code. One run's document is one JsonReport, held by the
// command line's context (cli/cli_context.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/run_watch.h"
#include "commands/health_checks.h"
#include "engine/update_plan.h"
#include "env/boot_env.h"
#include "image/update_image.h"

namespace upd {

struct CliContext;  // cli/cli_context.h

// The document's format version ("schema"): raised when a member is
// removed, renamed or changes its type or meaning; members added beside
// the others keep it.
constexpr int kJsonSchemaVersion = 1;

// What ended a run that failed, as "error"."kind" names it.
enum class JsonErrorKind {
  usage,   // the command line was refused: nothing behind the fault acted
  option,  // an option's action failed (a setter, -S, --confirm); the scan went on
  busy,    // another writer holds the boot environment
  run,     // an image action (pre-flight, -l, -a, -u, --plan) ended the run
};

// The document of one run while it is built, and the failure it reports;
// empty when made.
class JsonReport {
 public:
  JsonReport();
  ~JsonReport();
  JsonReport(const JsonReport&) = delete;
  JsonReport& operator=(const JsonReport&) = delete;

  // What the document holds so far (defined where it is built).
  struct Parts;
  Parts& parts() const { return *parts_; }

 private:
  std::unique_ptr<Parts> parts_;
};

// Empties the document.
void json_reset(JsonReport& json);

// The help text as --help prints it (version line and own options included).
void json_add_help(JsonReport& json, const std::string& text);

// Notes a failure for the "error" member: its kind (usage wins over the
// others) and its text, appended to the texts noted before; `option` (may
// be empty) is the command-line word the parser refused.
void json_note_error(JsonReport& json, JsonErrorKind kind, const std::string& text,
                     const std::string& option = "");
// True when a failure was noted since the document was made or emptied,
// and the texts noted.
bool json_error_noted(const JsonReport& json);
const std::string& json_error_text(const JsonReport& json);

// The copy that alone holds the environment in force (env_sole_copy):
// its device path ("" when both copies hold it) and what the other copy
// holds, when it holds anything valid.
struct SoleCopy {
  std::string path;
  std::vector<std::string> other_entries;
  bool other_valid = false;
};

// Adds to "changes" what became of the environment's entries ("name=value",
// storage order, the first entry of a name counting) between `before` and
// `after`: one {name, old, new} per name whose value changed, appeared
// (old null) or went (new null); with "only_copy", the sole copy's path,
// when `sole` names one and its other copy does not hold the same, valid. With
// nothing changed "changes" is still there, empty: an option that may
// change the environment ran.
void json_add_env_changes(JsonReport& json, const std::vector<std::string>& before,
                          const std::vector<std::string>& after, const SoleCopy& sole = {});

// Runs `action` (a setter, -S, --confirm, the pre-flight checks, the
// update) and returns its result; with --json (the context's options) adds
// to "changes" of the context's document what it changed in the context's
// environment in force, the one that reached flash (env_in_force_entries;
// json_add_env_changes).
int with_env_changes(CliContext& ctx, const std::function<int()>& action);

// The health checks --confirm ran (`health`, when it has something to
// report) and what became of the trial, from --confirm's result `code`:
// "confirmed" (0), "fell_back" (kResultTrialHealthFailed) or
// "left_pending" (any other).
void json_add_confirm(JsonReport& json, const HealthReport& health, int code);

// The installed firmware records as -v lists them.
void json_add_version_info(JsonReport& json, const BootEnv& env);
// The records as --show lists them, the kernel's MTD table (read through
// the environment's platform) and the environment's entries.
void json_add_uboot_info(JsonReport& json, const BootEnv& env);
// The header of the image (read through `image`) as -l lists it; with
// `code` not 0 the listing failed and only the image and the code are
// given.
void json_add_list(JsonReport& json, UpdateImage& image, const char* upfw_file, int code);
// The update's result: its code and logged message, whether the pre-flight
// checks refused it, the slots and every component the run handled.
void json_add_update(JsonReport& json, int code, const char* message, bool preflight,
                     const RunRecord& run);

// The analysis (-a): its code and logged message, whether the pre-flight
// checks refused the image.
void json_add_analysis(JsonReport& json, const char* upfw_file, int code, const char* message,
                       bool preflight);

// The plan --plan shows: its code and message, whether the pre-flight
// checks refused it, and with `plan` (a checked plan; nullptr when refused)
// the slots, the components, the boot strings and the records that change.
void json_add_plan(JsonReport& json, const char* upfw_file, int code, const char* message,
                   bool preflight, const UpdatePlan* plan);

// The document as text: "schema" and "release", the parts, "error" when
// `code` is not 0, every string (keys too) made valid UTF-8 by json_text
// (cli/json_text.h), then "bytes_escaped": true when a byte was replaced
// anywhere, and last "code". Empties the document.
std::string json_document(JsonReport& json, int code);

// Writes json_document(json, code) and a line end to standard output.
void json_print(JsonReport& json, int code);

}  // namespace upd
