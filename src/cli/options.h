// The command line: option tables, help text, option scan and the run
// options it fills.
#pragma once

#include <getopt.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "env/boot_env.h"

namespace upd {

constexpr int kOptionCount = 25;
constexpr const char* kShortOptions = "?vualS:N:C:D:E:W:";
constexpr const char* kDefaultUpfwFile = "/dev/shm/updateFM.bin";

constexpr size_t kUpfwFileSize = 128;
constexpr size_t kSnSize = 32;
constexpr size_t kBootTextSize = 512;
constexpr size_t kPriFileSize = 32;

// Option codes that are no letter.
enum OptionCode : int {
  OPT_HELP = 0,
  OPT_SHOW = 2,
  OPT_BOOTARGS = 3,
  OPT_BOOTCMD = 4,
  OPT_AUTO_DL = 5,
  OPT_AUTO_BOOT = 6,
  OPT_PRI_ADDR = 7,
  OPT_PRI_FILE = 8,
  OPT_SERVERIP = 20,
  OPT_ETH0_IP = 22,
  OPT_ETH0_MASK = 23,
  OPT_ETH0_GW = 24,
  OPT_WIFI0_IP = 26,
  OPT_WIFI0_MASK = 27,
  OPT_WIFI0_GW = 28,
  // The program's own options (not in long_options, not in the help).
  OPT_JSON = 40,
  OPT_PROGRESS = 41,
  OPT_PLAN = 42,
  OPT_CONFIRM = 43,
  OPT_RELEASE = 44,
  // --progress-fd: the parser reports it as OPT_PROGRESS (see
  // kOwnOptionCount); the scan tells it apart.
  OPT_PROGRESS_FD = 45,
  OPT_HEALTH_TIMEOUT = 46,
};

// --progress: the progress of -u for people (a line on standard error) or
// for programs (JSON lines, docs/json.md).
enum ProgressMode : uint8_t { kProgressNone = 0, kProgressText = 1, kProgressJson = 2 };

// The program's own long options: "json", "progress", "plan", "release" and
// "progress-fd". None of their abbreviations is an abbreviation of one of
// the 25 options, so each spelling of those keeps its meaning.
// "progress-fd" has the parser's entry of "progress" (optional argument,
// same code), so that an abbreviation of both ("--pro") still means
// --progress, and "--progress-fd N" takes N as a separate word or after "=".
constexpr int kOwnOptionCount = 5;
// --confirm (trial boots) and, behind it, the hidden spelling "c" of
// cmdline: "--c" abbreviates both cmdline and confirm, and an exact name
// wins over abbreviations, so "--c" keeps meaning cmdline. Then
// --health-timeout SECONDS and the hidden spellings "h" and "he" of help,
// which it shares with help in the same way.
constexpr int kTrialOptionCount = 5;

// Run options, filled by scan_options.
extern char upfw_file[kUpfwFileSize];
extern uint8_t opt_upfw;
extern uint8_t opt_analysis;
extern uint8_t opt_list;
// The program's own run options: --json, --progress[=json] (a ProgressMode)
// and --progress-fd N (-1: standard error).
extern uint8_t opt_json;
extern uint8_t opt_progress;
extern int opt_progress_fd;
// --plan IMAGE: show what the update with IMAGE would do (upfw_file holds
// the image), writing nothing.
extern uint8_t opt_plan;
// --confirm: confirm the slot on trial boot, or record the fall-back from
// it (commands/trial_confirm.h); runs after the scan, before the image
// actions.
extern uint8_t opt_confirm;
// --health-timeout SECONDS: the time limit of each health check that
// --confirm runs (1 to kHealthTimeoutMaxS; kHealthTimeoutDefaultS without
// the option). A value that is no such number is refused before any option
// acts.
extern unsigned opt_health_timeout;

// Puts the run options and argument holders back to their initial values.
void reset_run_options();

// True when the command line asks for --json anywhere (as an option, not as
// another option's argument or after "--"), also behind an option that
// stops the scan. Looks only: nothing is acted on, nothing printed, and the
// argument vector is left as it is.
bool json_requested(int argc, char** argv);

// Scans the whole command line, acting on each option in order (the image
// actions are only flagged). Returns 0, or -1 after printing the help when
// an option failed or was not understood, or the image path was refused;
// the run then ends with that code. A bad --progress value or
// --progress-fd is refused before any option acts. With --json the help
// of a refusal goes to standard error and every failure is noted for the
// document, with what each setter, -S and --confirm changed.
int scan_options(BootEnv& env, int argc, char** argv);

// Whether the scan of this command line would act on an option that may
// write the flash, the environment or the update log: the image actions
// -u and -a, -S and every variable setter up to the first option that the
// scan does not understand (where it stops). Help, -v, --show, -l and
// auto_boot, auto_dl, pri_addr (which change nothing) and --plan only read. Walks the
// command line silently, with the scan's own parser and abbreviation rules,
// on a copy of argv (the parser reorders the words it walks).
bool options_may_write(int argc, char** argv);

}  // namespace upd
