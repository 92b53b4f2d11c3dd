// Every spelling of the 25 options as the parser recognised it before the
// program had options of its own: each long name, each abbreviation of it
// (unique ones give the option's code, shared ones are refused as ambiguous)
// and each short letter. Options added later must leave every row as it is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/option_tables.h"
#include "cli/options.h"

namespace upd::test {
namespace {

constexpr int kAmbiguous = '?';

struct Spelling {
  const char* text;
  int code;
};

// What the parser returns for `text` followed by one more word, with the
// table and short options the option scan uses.
int recognise(const std::string& text) {
  std::vector<std::string> words = {"update", text, "1"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  optind = 0;
  opterr = 0;
  const int c = getopt_long(3, argv.data(), kShortOptions, scan_long_options(), nullptr);
  opterr = 1;
  return c;
}

TEST(OptionSpellings, EveryLongNameAndAbbreviationKeepsItsMeaning) {
  const Spelling table[] = {
      {"--h", 0}, {"--he", 0}, {"--hel", 0},
      {"--help", 0}, {"--v", 'v'}, {"--ve", 'v'},
      {"--ver", 'v'}, {"--vers", 'v'}, {"--versi", 'v'},
      {"--versio", 'v'}, {"--version", 'v'}, {"--s", kAmbiguous},
      {"--sh", 2}, {"--sho", 2}, {"--show", 2},
      {"--u", 'u'}, {"--up", 'u'}, {"--upf", 'u'},
      {"--upfw", 'u'}, {"--a", kAmbiguous}, {"--an", 'a'},
      {"--ana", 'a'}, {"--anal", 'a'}, {"--analy", 'a'},
      {"--analys", 'a'}, {"--analysi", 'a'}, {"--analysis", 'a'},
      {"--l", 'l'}, {"--li", 'l'}, {"--lis", 'l'},
      {"--list", 'l'}, {"--sy", 'S'}, {"--sys", 'S'},
      {"--syst", 'S'}, {"--syste", 'S'}, {"--system", 'S'},
      {"--sn", 'N'}, {"--c", 'C'}, {"--cm", 'C'},
      {"--cmd", 'C'}, {"--cmdl", 'C'}, {"--cmdli", 'C'},
      {"--cmdlin", 'C'}, {"--cmdline", 'C'}, {"--b", kAmbiguous},
      {"--bo", kAmbiguous}, {"--boo", kAmbiguous}, {"--boot", kAmbiguous},
      {"--boota", 3}, {"--bootar", 3}, {"--bootarg", 3},
      {"--bootargs", 3}, {"--bootc", 4}, {"--bootcm", 4},
      {"--bootcmd", 4}, {"--d", 'D'}, {"--de", 'D'},
      {"--del", 'D'}, {"--dela", 'D'}, {"--delay", 'D'},
      {"--au", kAmbiguous}, {"--aut", kAmbiguous}, {"--auto", kAmbiguous},
      {"--auto_", kAmbiguous}, {"--auto_b", 6}, {"--auto_bo", 6},
      {"--auto_boo", 6}, {"--auto_boot", 6}, {"--auto_d", 5},
      {"--auto_dl", 5}, {"--p", kAmbiguous}, {"--pr", kAmbiguous},
      {"--pri", kAmbiguous}, {"--pri_", kAmbiguous}, {"--pri_a", 7},
      {"--pri_ad", 7}, {"--pri_add", 7}, {"--pri_addr", 7},
      {"--pri_f", 8}, {"--pri_fi", 8}, {"--pri_fil", 8},
      {"--pri_file", 8}, {"--se", 20}, {"--ser", 20},
      {"--serv", 20}, {"--serve", 20}, {"--server", 20},
      {"--serveri", 20}, {"--serverip", 20}, {"--e", kAmbiguous},
      {"--et", kAmbiguous}, {"--eth", kAmbiguous}, {"--eth0", kAmbiguous},
      {"--eth0_", kAmbiguous}, {"--eth0_m", kAmbiguous}, {"--eth0_ma", kAmbiguous},
      {"--eth0_mac", 'E'}, {"--eth0_i", 22}, {"--eth0_ip", 22},
      {"--eth0_mas", 23}, {"--eth0_mask", 23}, {"--eth0_g", 24},
      {"--eth0_gw", 24}, {"--w", kAmbiguous}, {"--wi", kAmbiguous},
      {"--wif", kAmbiguous}, {"--wifi", kAmbiguous}, {"--wifi0", kAmbiguous},
      {"--wifi0_", kAmbiguous}, {"--wifi0_m", kAmbiguous}, {"--wifi0_ma", kAmbiguous},
      {"--wifi0_mac", 'W'}, {"--wifi0_i", 26}, {"--wifi0_ip", 26},
      {"--wifi0_mas", 27}, {"--wifi0_mask", 27}, {"--wifi0_g", 28},
      {"--wifi0_gw", 28}
  };
  for (const Spelling& s : table) {
    SCOPED_TRACE(s.text);
    EXPECT_EQ(recognise(s.text), s.code);
  }
}

TEST(OptionSpellings, ShortLetters) {
  const Spelling table[] = {
      {"-v", 'v'}, {"-u", 'u'}, {"-a", 'a'}, {"-l", 'l'}, {"-S", 'S'},
      {"-N", 'N'}, {"-C", 'C'}, {"-D", 'D'}, {"-E", 'E'}, {"-W", 'W'},
      {"-?", '?'}, {"-h", '?'}, {"-p", '?'}, {"-j", '?'},
  };
  for (const Spelling& s : table) {
    SCOPED_TRACE(s.text);
    EXPECT_EQ(recognise(s.text), s.code);
  }
}

// The program's own options and their abbreviations; "--p" and "--pr" stay
// ambiguous as they were ("--pl" and "--pla" were unknown before --plan).
TEST(OptionSpellings, OwnOptions) {
  const Spelling table[] = {
      {"--j", OPT_JSON},     {"--json", OPT_JSON},          {"--pro", OPT_PROGRESS},
      {"--progress", OPT_PROGRESS}, {"--p", kAmbiguous}, {"--pr", kAmbiguous},
      {"--pl", OPT_PLAN},    {"--pla", OPT_PLAN},           {"--plan", OPT_PLAN},
      {"--r", OPT_RELEASE},  {"--rel", OPT_RELEASE},        {"--release", OPT_RELEASE},
  };
  for (const Spelling& s : table) {
    SCOPED_TRACE(s.text);
    EXPECT_EQ(recognise(s.text), s.code);
  }
}

TEST(OptionSpellings, JsonIsFoundBeforeTheScan) {
  struct Case {
    std::vector<std::string> args;
    bool json;
  };
  const Case cases[] = {
      {{"-v", "--json"}, true},
      {{"--js", "-l", "img"}, true},
      {{"-l", "img"}, false},
      {{"-S", "--json"}, false},            // the argument of -S
      {{"--bogus", "--json"}, true},        // a refused command line gets its document too
      {{"-l", "--", "--json"}, false},      // not an option after "--"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> words = c.args;
    words.insert(words.begin(), "update");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    const std::vector<char*> before = argv;
    argv.push_back(nullptr);
    EXPECT_EQ(json_requested(static_cast<int>(words.size()), argv.data()), c.json);
    EXPECT_EQ(std::vector<char*>(argv.begin(), argv.end() - 1), before);  // left in its order
  }
}

}  // namespace
}  // namespace upd::test
