// The host tools' messages about their command line.
#pragma once

#include <string>

namespace upd {

// The option word that the C library's long-option parser just refused
// (it returned '?' or ':'), for a message: "-x" for a short option, or a
// long option as typed, without a "=value". Reads the parser's optind and
// optopt, so it is called right after the refusal.
std::string refused_option_word(char** argv);

}  // namespace upd
