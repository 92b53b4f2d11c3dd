#include "common/option_word.h"

#include <getopt.h>

namespace upd {

std::string refused_option_word(char** argv) {
  // The parser sets optopt to the letter of a short option, to 0 for an
  // unknown long one and to the code of a long one that misses its value.
  if (optopt > 0 && optopt < 256) return std::string("-") + static_cast<char>(optopt);
  const std::string word = argv[optind - 1];
  return word.substr(0, word.find('='));
}

}  // namespace upd
