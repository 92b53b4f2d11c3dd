// The option scan's table and help text, which the program keeps inside
// src/cli/options.cpp and the tests read (the 25 long options are
// long_options of cli/options.h, the argument holders members of RunOptions).
#pragma once

#include <getopt.h>

#include <cstdint>
#include <string>

#include "cli/options.h"

namespace upd {

// The table the option scan hands to the parser: long_options, and behind
// them the program's own options, ended by an all-zero entry.
const struct option* scan_long_options();
// The help text (a refused command line prints it), and printing it to
// standard output.
std::string help_text();
void print_help();

}  // namespace upd
