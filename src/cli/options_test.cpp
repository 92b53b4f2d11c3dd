/*
 * Tests of the command-line options. The first tests compare the fixed option tables and the help
 * text with literal copies, so any change to a name, code, argument kind or help line shows up
 * here. The OptionScan tests run scan_options against fake commands. Each fake call is logged in
 * FakeCli::calls as "name(argument)", and FakeCli::results can make a named fake return -1. From
 * that log and from the copied RunOptions, each test checks the order of actions, how numbers are
 * converted, what happens when a setter fails or a text is too long, and which image path is
 * taken. The last tests check options_may_write and the spellings of --health-timeout.
 */
#include "cli/options.h"

#include <gtest/gtest.h>
#include <getopt.h>

#include <string>
#include <vector>

#include "commands/health_checks.h"
#include "support/capture.h"
#include "support/cli_fixture.h"
#include "support/option_tables.h"
#include "support/platform_wrapper.h"
#include "support/test_util.h"

namespace upd::test {
namespace {

using Calls = std::vector<std::string>;

// Each scan builds a fresh Argv, platform and TestCli. The only state that carries from one scan
// to the next is FakeCli's static calls and results, so every test clears or sets those before it
// scans.
class OptionScan : public FakeCliFixture {
 protected:
  // Scans `args` in a fresh context; opts() are the options it filled.
  Output scan(std::vector<std::string> args) {
    Argv a(std::move(args));
    CurrentPlatform no_flash;  // the fake commands never reach the environment
    TestCli cli(no_flash, fake_ops());
    // capture runs the scan and returns its result with everything written to standard output and
    // standard error.
    const Output o = capture([&] { return scan_options(cli.ctx, a.argc(), a.argv()); });
    // The options are copied because cli goes out of scope on return. opts() stays valid until the
    // next scan.
    opts_ = cli.ctx.options;
    return o;
  }
  const RunOptions& opts() const { return opts_; }

 private:
  RunOptions opts_;
};

// Each of the 25 long options is compared with a table written out by hand. In that table, has_arg
// 0 and 1 are getopt's no_argument and required_argument, and the number codes are the OptionCode
// values.
TEST(OptionTables, CodesAndArguments) {
  struct Row {
    const char* name;
    int has_arg;
    int code;
  };
  const Row rows[kOptionCount] = {
      {"help", 0, 0},      {"version", 0, 'v'},   {"show", 0, 2},       {"upfw", 0, 'u'},
      {"analysis", 0, 'a'}, {"list", 0, 'l'},      {"system", 1, 'S'},   {"sn", 1, 'N'},
      {"cmdline", 1, 'C'}, {"bootargs", 1, 3},    {"bootcmd", 1, 4},    {"delay", 1, 'D'},
      {"auto_boot", 1, 6}, {"auto_dl", 1, 5},     {"pri_addr", 1, 7},   {"pri_file", 1, 8},
      {"serverip", 1, 20}, {"eth0_mac", 1, 'E'},  {"eth0_ip", 1, 22},   {"eth0_mask", 1, 23},
      {"eth0_gw", 1, 24},  {"wifi0_mac", 1, 'W'}, {"wifi0_ip", 1, 26},  {"wifi0_mask", 1, 27},
      {"wifi0_gw", 1, 28},
  };
  for (int i = 0; i < kOptionCount; ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_STREQ(long_options[i].name, rows[i].name);
    EXPECT_EQ(long_options[i].has_arg, rows[i].has_arg);
    // A null flag makes getopt_long return the entry's val, which the scan then switches on.
    EXPECT_EQ(long_options[i].flag, nullptr);
    EXPECT_EQ(long_options[i].val, rows[i].code);
  }
  // The parser finds the end of the table by this all-zero entry.
  EXPECT_EQ(long_options[kOptionCount].name, nullptr);
  EXPECT_STREQ(kShortOptions, "?vualS:N:C:D:E:W:");
}

TEST(OptionTables, HelpText) {
  const Output o = capture([] {
    print_help();
    return 0;
  });
  EXPECT_EQ(o.out, kHelpText);
  EXPECT_EQ(o.err, "");
}

// --help prints the version line, the help and the program's own options' help to standard output.
// The scan then carries on, so -l is still flagged and the result is 0.
TEST_F(OptionScan, HelpPrintsVersionAndGoesOn) {
  const Output o = scan({"--help", "-l"});
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.out, "Quorvanta update version: 0.1.0.1\n" + kHelpText + kOwnOptionsHelpText);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(opts().opt_list, 1);
}

// getopt prints its own message, prefixed with argv[0] ("update"). The scan adds "Error: Unknow
// option", prints the help and returns -1 without acting on anything after the refusal. "-?" is in
// kShortOptions, so getopt returns '?' silently and only the scan's line appears.
TEST_F(OptionScan, ParserRefusalsStopTheScan) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--bogus", "-N", "123"}, "update: unrecognized option '--bogus'\nError: Unknow option\n"},
      {{"-?", "-N", "123"}, "Error: Unknow option\n"},
      {{"-x", "-N", "123"}, "update: invalid option -- 'x'\nError: Unknow option\n"},
      {{"-D"}, "update: option requires an argument -- 'D'\nError: Unknow option\n"},
      {{"--sn"}, "update: option '--sn' requires an argument\nError: Unknow option\n"},
      {{"-u", "--pri_file"},
       "update: option '--pri_file' requires an argument\nError: Unknow option\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    FakeCli::calls.clear();
    const Output o = scan(c.args);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, kHelpText);
    EXPECT_EQ(FakeCli::calls, Calls{});  // nothing behind the refusal was acted on
  }
}

// A failing setter prints its own failure text, but the scan goes on. The appended "--bootcmd
// later -l img" checks that later options still act, while the final result becomes -1 and the
// help is printed.
TEST_F(OptionScan, FailureTextsAndTheScanGoesOn) {
  struct Case {
    std::vector<std::string> args;
    const char* failing;
    std::string call;
    std::string err;
  };
  const Case cases[] = {
      {{"-S", "0x2"}, "switch_system", "switch_system(2)", "switch system faild.\n"},
      {{"-N", "SN1"}, "set_sn", "set_sn(SN1)", "update sn faild.\n"},
      {{"-C", "c"}, "set_bootargs", "set_bootargs(c)", "update cmdline faild.\n"},
      {{"--bootargs", "b"}, "set_bootargs", "set_bootargs(b)", "update bootargs failed. \n"},
      {{"--bootcmd=x y"}, "set_bootcmd", "set_bootcmd(x y)", "update bootcmd failed. \n"},
      {{"-D", "300"}, "set_bootdelay", "set_bootdelay(44)", "update bootdelay faild.\n"},
      {{"--pri_file", "f"}, "set_pri_file", "set_pri_file(f)", "update pri_file faild.\n"},
      {{"--serverip", "1"}, "set_serverip", "set_serverip(1)", "update tftpd ip address faild.\n"},
      {{"-E", "m"}, "set_eth0_mac", "set_eth0_mac(m)", "update eth0 mac faild.\n"},
      {{"--eth0_ip", ""}, "set_eth0_ip", "set_eth0_ip()", "update eth0 ip address faild.\n"},
      {{"--eth0_mask", "n"}, "set_eth0_mask", "set_eth0_mask(n)", "update eth0 netmask faild.\n"},
      {{"--eth0_gw", "g"}, "set_eth0_gw", "set_eth0_gw(g)", "update eth0 gateway faild.\n"},
      {{"-W", "m"}, "set_wifi0_mac", "set_wifi0_mac(m)", "update wifi0 mac faild.\n"},
      {{"--wifi0_ip", "i"}, "set_wifi0_ip", "set_wifi0_ip(i)", "update wifi0 ip address faild.\n"},
      {{"--wifi0_mask", "n"}, "set_wifi0_mask", "set_wifi0_mask(n)",
       "update wifi0 netmask faild.\n"},
      {{"--wifi0_gw", "g"}, "set_wifi0_gw", "set_wifi0_gw(g)", "update wifi0 gateway faild.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    FakeCli::calls.clear();
    // The fake named in c.failing returns -1 for this case; every other fake succeeds.
    FakeCli::results = {{c.failing, -1}};
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--bootcmd", "later", "-l", "img"});
    const Output o = scan(args);
    EXPECT_EQ(o.result, -1);
    // When the failing setter is set_bootcmd, the appended "--bootcmd later" fails as well, so its
    // text appears twice.
    EXPECT_EQ(o.err, c.err + (c.failing == std::string("set_bootcmd") ? c.err : ""));
    EXPECT_EQ(o.out, kHelpText);
    EXPECT_EQ(FakeCli::calls, (Calls{c.call, "set_bootcmd(later)"}));
    EXPECT_EQ(opts().opt_list, 1);                     // later options still acted on
    // After a failure, the positional "img" is not stored as the image path.
    EXPECT_STREQ(opts().upfw_file, kDefaultUpfwFile);  // the path is not taken
  }
}

// set_auto_boot has no failure text, yet its -1 still makes the run fail and prints the help. The
// other values are converted as usual: 257 reaches the byte-sized auto_boot as 1, 0x10 gives 16,
// and 0x82000000 gives 2181038080.
TEST_F(OptionScan, SettersWithoutFailureTextStillMarkAFailure) {
  FakeCli::results = {{"set_auto_boot", -1}};
  const Output o = scan({"--auto_boot", "257", "--auto_dl", "0x10", "--pri_addr", "0x82000000"});
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, kHelpText);
  EXPECT_EQ(FakeCli::calls,
            (Calls{"set_auto_boot(1)", "set_auto_dl(16)", "set_pri_addr(2181038080)"}));
}

// Numbers are converted as the camera's 32-bit C library converts them, on
// every host: beyond 32 bits the largest value, a minus sign modulo 2^32.
TEST_F(OptionScan, NumbersAreConvertedAsOnTheCamera) {
  // Expected results, traced: "4294967298" is past 32 bits and clamps to 4294967295. "-4294967295"
  // is negated modulo 2^32 and gives 1. "-5" becomes 251 in a byte. 0x1FF (511) keeps its low
  // byte, 255. The 20-digit number clamps, so its low byte is also 255. "-1" as pri_addr is
  // 4294967295. " +7" skips the space and the sign and gives 7. "--5" has no digits and gives 0.
  // "08" is read as octal and stops at the 8, giving 0.
  const Output o = scan({"-S", "4294967298", "-S", "-4294967295", "-D", "-5", "-D", "0x1FF",
                         "-D", "99999999999999999999", "--pri_addr", "-1", "-D", " +7",
                         "-D", "--5", "-D", "08"});
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(FakeCli::calls,
            (Calls{"switch_system(4294967295)", "switch_system(1)", "set_bootdelay(251)",
                   "set_bootdelay(255)", "set_bootdelay(255)", "set_pri_addr(4294967295)",
                   "set_bootdelay(7)", "set_bootdelay(0)", "set_bootdelay(0)"}));
}

// Options act strictly from left to right. "abc" gives delay 0, "-1" gives 255, and "010" is octal
// 8. "--boota" abbreviates bootargs. "-ual" sets three flags without any call. -C and --bootargs
// both call set_bootargs and share arg_boot_text, so the last text, "cmd", is what remains.
TEST_F(OptionScan, ActsInCommandLineOrder) {
  const Output o = scan({"-v", "--show", "-D", "0x0A", "-D", "abc", "-D", "-1", "-S", "010",
                         "--boota=args", "-ual", "--sn", "X", "-C", "cmd"});
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(FakeCli::calls,
            (Calls{"show_version_info()", "show_uboot_info()", "set_bootdelay(10)",
                   "set_bootdelay(0)", "set_bootdelay(255)", "switch_system(8)",
                   "set_bootargs(args)", "set_sn(X)", "set_bootargs(cmd)"}));
  EXPECT_EQ(opts().opt_upfw, 1);
  EXPECT_EQ(opts().opt_analysis, 1);
  EXPECT_EQ(opts().opt_list, 1);
  EXPECT_EQ(opts().arg_bootdelay, 255);
  EXPECT_STREQ(opts().arg_sn, "X");
  EXPECT_STREQ(opts().arg_boot_text, "cmd");
}

// A failing --show prints nothing and leaves the result at 0, unlike a failing setter.
TEST_F(OptionScan, ShowFailureDoesNotFailTheRun) {
  FakeCli::results = {{"show_uboot_info", -1}};
  const Output o = scan({"--show"});
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.out, "");
}

// The 32- and 512-byte holders take 31 and 511 characters plus the terminating zero. One character
// more is refused whole: the setter is not called, the setter's failure text is printed and the
// result is -1. The -l after it is still flagged.
TEST_F(OptionScan, TextsThatDoNotFitTheirHolderAreRefusedWhole) {
  struct Case {
    std::string option;
    size_t fits;  // longest text that is taken
    const char* setter;
    std::string err;
  };
  const Case cases[] = {
      {"--sn", 31, "set_sn", "update sn faild.\n"},
      {"--cmdline", 511, "set_bootargs", "update cmdline faild.\n"},
      {"--bootargs", 511, "set_bootargs", "update bootargs failed. \n"},
      {"--bootcmd", 511, "set_bootcmd", "update bootcmd failed. \n"},
      {"--pri_file", 31, "set_pri_file", "update pri_file faild.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const std::string fits(c.fits, 'a');
    const std::string too_long(c.fits + 1, 'b');
    FakeCli::calls.clear();
    Output o = scan({c.option, fits});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(FakeCli::calls, Calls{std::string(c.setter) + "(" + fits + ")"});

    FakeCli::calls.clear();
    o = scan({c.option, too_long, "-l"});
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, kHelpText);
    EXPECT_EQ(FakeCli::calls, Calls{});
    EXPECT_EQ(opts().opt_list, 1);
  }
}

// A single positional argument becomes the image path wherever it stands, because getopt moves
// positional arguments behind the options. With two or more positional arguments, the default path
// stays. 127 characters plus the terminating zero fill the 128-byte holder.
TEST_F(OptionScan, ImagePath) {
  const std::string max_path = path_of_length(127);  // 127 characters
  struct Case {
    std::vector<std::string> args;
    std::string path;
  };
  const Case cases[] = {
      {{"-l"}, kDefaultUpfwFile},
      {{"-l", "/tmp/a.bin"}, "/tmp/a.bin"},
      {{"/tmp/a.bin", "-u"}, "/tmp/a.bin"},
      {{"-u", "/tmp/a.bin", "/tmp/b.bin"}, kDefaultUpfwFile},
      {{"a", "b", "c"}, kDefaultUpfwFile},
      {{max_path}, max_path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Output o = scan(c.args);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_STREQ(opts().upfw_file, c.path.c_str());
  }
}

// A path of 128 characters has no room for the terminating zero. It is refused with its length,
// and the default path stays.
TEST_F(OptionScan, OverlongImagePathIsRefused) {
  const std::string path = path_of_length(128);  // 128 characters
  const Output o = scan({"-l", path});
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.err, "Error: image path too long (128 characters, at most 127)\n");
  EXPECT_EQ(o.out, kHelpText);
  EXPECT_STREQ(opts().upfw_file, kDefaultUpfwFile);
}

// Whether a command line may write decides whether the run takes the writer
// lock. The walk is silent, leaves argv as it was, and the scan behind it
// still sees every option and positional argument.
TEST_F(OptionScan, MayWriteFollowsWhatTheScanWouldActOn) {
  // Each case is checked three ways: the answer, an empty standard error, and an argv equal to its
  // copy taken before the walk. "--wifi0_ma" and "--eth0" are ambiguous, so the scan would stop on
  // them. "--upfw=1" gives a flag an argument it does not take. "--js" and "--pla" are
  // abbreviations of --json and --plan, so "--pla=img.bin -u" still writes because of -u.
  struct Case {
    std::vector<std::string> args;
    bool writes;
  };
  const Case cases[] = {
      {{}, false},
      {{"-v", "--show", "-l", "--help"}, false},
      {{"--auto_boot", "1", "--auto_dl=2", "--pri_addr", "0x10", "img"}, false},
      {{"-u"}, true},
      {{"img", "-a"}, true},
      {{"-vlu"}, true},
      {{"--sys=2"}, true},
      {{"--up"}, true},
      {{"-D", "3"}, true},
      {{"-l", "x.bin", "--eth0_gw", "1.2.3.4"}, true},
      {{"--wifi0_mac", ""}, true},
      {{"--wifi0_ma", ""}, false},      // ambiguous: wifi0_mac or wifi0_mask
      {{"-Nsn"}, true},
      {{"-D", "3", "--bogus"}, true},   // -D acts before the scan stops
      {{"--bogus", "-D", "3"}, false},  // the scan stops before -D
      {{"-?", "-u"}, false},
      {{"--eth0", "1"}, false},         // ambiguous: not understood
      {{"-D"}, false},                  // no argument: not understood
      {{"--upfw=1"}, false},            // an argument it does not take
      {{"--json", "-v", "--progress"}, false},
      {{"--json", "--progress", "-u"}, true},
      {{"-l", "--js", "--bootcmd", "x"}, true},
      {{"--plan", "img.bin", "--json"}, false},  // --plan only reads
      {{"--release", "-v"}, false},
      {{"--pla=img.bin", "-u"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Argv a(c.args);
    // argv[0] is left out of the copy; only the words after it must keep their order.
    const std::vector<std::string> before(a.argv() + 1, a.argv() + a.argc());
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(options_may_write(a.argc(), a.argv()), c.writes); }),
              "");
    EXPECT_EQ(std::vector<std::string>(a.argv() + 1, a.argv() + a.argc()), before);
  }
  // The scan that follows is the one it always was.
  Argv a({"img.bin", "-u", "-D", "4"});
  // After the walk, the real scan still sees the positional img.bin and "-D 4", which shows that
  // the walk left argv as it was.
  ASSERT_TRUE(options_may_write(a.argc(), a.argv()));
  CurrentPlatform no_flash;
  TestCli cli(no_flash, fake_ops());
  const Output o = capture([&] { return scan_options(cli.ctx, a.argc(), a.argv()); });
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(cli.ctx.options.opt_upfw, 1);
  EXPECT_STREQ(cli.ctx.options.upfw_file, "img.bin");
  EXPECT_EQ(FakeCli::calls, Calls{"set_bootdelay(4)"});
}

// --health-timeout SECONDS: the time limit of each health check of
// --confirm, refused before any option acts when it is no whole number of
// seconds from 1 to 86400; help's shortest spellings keep their meaning.
TEST_F(OptionScan, HealthTimeoutValuesAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    int result;
    unsigned timeout;
    std::string err;
  };
  // The refusal message shows the value exactly as given, even when it is empty
  // ("--health-timeout=").
  const auto refusal = [](const std::string& v) {
    return "Error: --health-timeout takes whole seconds from 1 to 86400, not '" + v + "'\n";
  };
  // "00009" is taken as decimal 9, unlike -S "010", which is octal 8. The last value given is the
  // one that counts: 1, then 9. A value outside 1 to 86400, a value with a suffix or sign, and an
  // empty value are all refused. A missing argument is refused by the parser instead, with
  // getopt's message.
  const Case cases[] = {
      {{"--confirm"}, 0, kHealthTimeoutDefaultS, ""},
      {{"--confirm", "--health-timeout", "5"}, 0, 5, ""},
      {{"--health-timeout=86400", "--confirm"}, 0, 86400, ""},
      {{"--hea", "7"}, 0, 7, ""},
      {{"--health-timeout", "1", "--health-timeout", "00009"}, 0, 9, ""},
      {{"--health-timeout", "0"}, -1, kHealthTimeoutDefaultS, refusal("0")},
      {{"--health-timeout", "86401"}, -1, kHealthTimeoutDefaultS, refusal("86401")},
      {{"--health-timeout", "99999999999"}, -1, kHealthTimeoutDefaultS, refusal("99999999999")},
      {{"--health-timeout", "5s"}, -1, kHealthTimeoutDefaultS, refusal("5s")},
      {{"--health-timeout", "-5"}, -1, kHealthTimeoutDefaultS, refusal("-5")},
      {{"--health-timeout="}, -1, kHealthTimeoutDefaultS, refusal("")},
      // Refused before any option acts: the delay is not set.
      {{"-D", "3", "--health-timeout", "x"}, -1, kHealthTimeoutDefaultS, refusal("x")},
      {{"--health-timeout"}, -1, kHealthTimeoutDefaultS,
       "update: option '--health-timeout' requires an argument\nError: Unknow option\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    FakeCli::calls.clear();
    const Output o = scan(c.args);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, c.result == 0 ? "" : kHelpText);
    EXPECT_EQ(opts().opt_health_timeout, c.timeout);
    if (c.result != 0) {
      // A refusal comes before any option acts, so "-D 3" in front of a bad value still leaves the
      // log empty.
      EXPECT_TRUE(FakeCli::calls.empty());
    }
  }
}

TEST_F(OptionScan, HealthTimeoutSpellingsAndTheWriterLock) {
  struct Spelling {
    const char* text;
    int code;
  };
  // "--h" and "--he" are the hidden exact names for help, and an exact name beats the abbreviation
  // of health-timeout. "--hel" abbreviates only help, and "--hea" abbreviates only health-timeout.
  for (const Spelling& s : {Spelling{"--h", OPT_HELP}, Spelling{"--he", OPT_HELP},
                            Spelling{"--hel", OPT_HELP}, Spelling{"--hea", OPT_HEALTH_TIMEOUT},
                            Spelling{"--health", OPT_HEALTH_TIMEOUT},
                            Spelling{"--health-timeout", OPT_HEALTH_TIMEOUT}}) {
    SCOPED_TRACE(s.text);
    Argv a({s.text, "5"});
    // optind = 0 makes glibc's getopt reset its internal state left over from earlier scans.
    // opterr = 0 silences its messages, and opterr is set back to 1 afterwards.
    optind = 0;
    opterr = 0;
    EXPECT_EQ(getopt_long(a.argc(), a.argv(), kShortOptions, scan_long_options(), nullptr), s.code);
    opterr = 1;
  }
  // The option itself changes nothing: only --confirm takes the lock.
  Argv alone({"--health-timeout", "5", "-v"});
  // The timeout alone changes nothing, so the run needs no writer lock; adding --confirm makes the
  // command line one that may write.
  EXPECT_FALSE(options_may_write(alone.argc(), alone.argv()));
  Argv with_confirm({"--health-timeout", "5", "--confirm"});
  EXPECT_TRUE(options_may_write(with_confirm.argc(), with_confirm.argv()));
}

}  // namespace
}  // namespace upd::test
