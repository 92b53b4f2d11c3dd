// The command line: option tables, help text, option scan and the run
// options it fills.
#pragma once

#include <getopt.h>

#include <cstddef>
#include <cstdint>

#include "env/boot_env.h"

namespace upd {

constexpr int kOptionCount = 25;
constexpr const char* kShortOptions = "?vualS:N:C:D:E:W:";
constexpr const char* kUpdateVersion = "0.1.0.1";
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
};

// The program's own long options: "json", "progress", "plan" and "release".
// None of their abbreviations is an abbreviation of one of the 25 options,
// so each spelling of those keeps its meaning.
constexpr int kOwnOptionCount = 4;
// --confirm (trial boots) and, behind it, the hidden spelling "c" of
// cmdline: "--c" abbreviates both cmdline and confirm, and an exact name
// wins over abbreviations, so "--c" keeps meaning cmdline.
constexpr int kTrialOptionCount = 2;

// Run options, filled by scan_options.
extern char upfw_file[kUpfwFileSize];
extern uint8_t opt_upfw;
extern uint8_t opt_analysis;
extern uint8_t opt_list;
// The program's own run options: --json and --progress.
extern uint8_t opt_json;
extern uint8_t opt_progress;
// --plan IMAGE: show what the update with IMAGE would do (upfw_file holds
// the image), writing nothing.
extern uint8_t opt_plan;
// --confirm: confirm the slot on trial boot, or record the fall-back from
// it (commands/trial_confirm.h); runs after the scan, before the image
// actions.
extern uint8_t opt_confirm;

// Puts the run options and argument holders back to their initial values.
void reset_run_options();

// True when the command line asks for --json before anything that would
// stop the scan. Looks only: nothing is acted on, nothing printed, and the
// argument vector is left as it is.
bool json_requested(int argc, char** argv);

// Scans the whole command line, acting on each option in order (the image
// actions are only flagged). Returns 0, or -1 after printing the help when
// an option failed or was not understood, or the image path was refused;
// the run then ends with that code.
int scan_options(BootEnv& env, int argc, char** argv);

// Whether the scan of this command line would act on an option that may
// write the flash, the environment or the update log: the image actions
// -u and -a, -S and every variable setter up to the first option that the
// scan does not understand (where it stops). Help, -v, --show, -l and
// auto_boot, auto_dl, pri_addr (which change nothing) and --plan only read. Walks the
// command line silently, with the scan's own parser and abbreviation rules,
// on a copy of argv (the parser reorders the words it walks).
bool options_may_write(int argc, char** argv);

// ---- For tests: the scan's tables, help text and argument holders --------

// The 25 long options, followed by the all-zero entry that ends the table
// for the parser.
extern const struct option long_options[kOptionCount + 1];
// The table the option scan hands to the parser: long_options, and behind
// them the program's own options, ended by an all-zero entry.
const struct option* scan_long_options();
// Prints the help text to standard output (a refused command line prints it).
void print_help();
// Prints the lines of the program's own options, which --help adds after
// the help text.
void print_own_options_help();
// Argument holders the scan fills for the variable-setting options (the
// numeric ones other than the delay stay inside the scan).
extern char arg_sn[kSnSize];
extern char arg_boot_text[kBootTextSize];  // cmdline, bootargs, bootcmd
extern char arg_pri_file[kPriFileSize];
extern uint8_t arg_bootdelay;

}  // namespace upd
