// The option scan's tables, help text and argument holders, which the
// program keeps inside src/cli/options.cpp and the tests read.
#pragma once

#include <getopt.h>

#include <cstdint>
#include <string>

#include "cli/options.h"

namespace upd {

// The 25 long options, followed by the all-zero entry that ends the table
// for the parser.
extern const struct option long_options[kOptionCount + 1];
// The table the option scan hands to the parser: long_options, and behind
// them the program's own options, ended by an all-zero entry.
const struct option* scan_long_options();
// The help text (a refused command line prints it), and printing it to
// standard output.
std::string help_text();
void print_help();
// Argument holders the scan fills for the variable-setting options (the
// numeric ones other than the delay stay inside the scan).
extern char arg_sn[kSnSize];
extern char arg_boot_text[kBootTextSize];  // cmdline, bootargs, bootcmd
extern char arg_pri_file[kPriFileSize];
extern uint8_t arg_bootdelay;

}  // namespace upd
