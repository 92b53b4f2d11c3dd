// The --json document: one JSON object on standard output, written when the
// run ends, instead of the human text (which goes to /dev/null meanwhile;
// standard error and the update log are unchanged). Its schema is
// docs/json.md. Keys, in the order the parts were added:
//   "version" (-v), "show" (--show), "list" (-l), "update" (-u, also a
//   pre-flight refusal), "plan" (--plan), "bytes_escaped" (only when a text
//   was not valid UTF-8), and last "code", the exit status's result code.
#pragma once

#include "cli/run_watch.h"
#include "engine/update_plan.h"
#include "env/boot_env.h"

namespace upd {

// Empties the document.
void json_reset();

// The installed firmware records as -v lists them.
void json_add_version_info(const BootEnv& env);
// The records as --show lists them, the kernel's MTD table and the
// environment's entries.
void json_add_uboot_info(const BootEnv& env);
// The header of the image as -l lists it; with `code` not 0 the listing
// failed and only the image and the code are given.
void json_add_list(const char* upfw_file, int code);
// The update's result: its code and logged message, whether the pre-flight
// checks refused it, the slots and every component the run handled.
void json_add_update(int code, const char* message, bool preflight, const RunRecord& run);

// The plan --plan shows: its code and message, whether the pre-flight
// checks refused it, and with `plan` (a checked plan; nullptr when refused)
// the slots, the components, the boot strings and the records that change.
void json_add_plan(const char* upfw_file, int code, const char* message, bool preflight,
                   const UpdatePlan* plan);

// The document as text: every string (keys too) made valid UTF-8 by
// json_text (cli/json_text.h), then "bytes_escaped": true when a byte was
// replaced anywhere, and last "code". Empties the document.
std::string json_document(int code);

// Writes json_document(code) and a line end to standard output.
void json_print(int code);

}  // namespace upd
