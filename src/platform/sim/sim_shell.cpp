// The virtual camera: the small shell behind run_command and
// read_command_output, and its commands.
#include "platform/sim/sim_platform.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>

#include "platform/sim/sim_files.h"
#include "platform/sim/sim_state.h"

namespace upd {

namespace {

// Only trailing space, tab, CR and LF are removed; leading blanks stay. For example "echo one\r\n"
// becomes "echo one", and this trimmed text is what gets logged and matched against the fault
// rules.
std::string trim_command(const char* command) {
  std::string s = command;
  while (!s.empty() && std::strchr(" \t\r\n", s.back()) != nullptr) s.pop_back();
  return s;
}

// Everything after the last '/' is kept, so "/bin/echo" and "echo" name the same command; a path
// that ends in '/' gives an empty name.
std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

using sim::hex;
using sim::split_words;

// The whole command runs first, and its collected output is written to stdout only after that,
// flushed so it comes before anything the caller prints next.
int SimPlatform::do_run_command(const char* command) {
  std::string out;
  const int status = execute("command", command, &out);
  if (!out.empty()) {
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  return status;
}

int SimPlatform::do_read_command_output(const char* command,
                                        const std::function<bool(const char*)>& on_piece) {
  std::string out;
  const int status = execute("popen", command, &out);
  // A negative status (killed by a time limit, or a fault rule with errno) hands over no output at
  // all.
  if (status < 0) return -1;
  // Hand the output over the way fgets with a 1024-byte buffer would.
  size_t at = 0;
  // Each piece ends after a newline or at 1023 bytes, one short of the buffer to leave room for
  // the NUL. For example "a\nbc" gives "a\n" and "bc", and a 2000-byte line with no newline gives
  // pieces of 1023 and 977 bytes.
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    end = end == std::string::npos ? out.size() : end + 1;
    end = std::min(end, at + 1023);
    const std::string piece = out.substr(at, end - at);
    at = end;
    // When the callback returns false the rest of the output is dropped, but the command's status
    // is still returned.
    if (!on_piece(piece.c_str())) break;
  }
  return status;
}

int SimPlatform::execute(const char* op, const char* command, std::string* out) {
  const std::string text = trim_command(command);
  append_log("commands.log", text);
  // Only the first matching rule for this op and text counts. Its delay is always added to the
  // fake time, but the command is still run afterwards only if the rule does nothing but delay.
  if (FaultRule* r = match_fault(s_->faults, op, text)) {
    s_->delayed_us += r->delay_us;
    // delayed_us reaching kill_at_delayed_us counts as well: the command is killed before it runs
    // and logs nothing past this point.
    if (s_->delayed_us >= s_->kill_at_delayed_us) return -1;  // killed before it ended
    if (r->error != 0) return fail(r, EIO);
    // A rule that sets more than a delay replaces the run; when its status is negative, 1 is
    // returned instead.
    if (!rule_only_delays(*r)) return r->status >= 0 ? r->status : 1;
  }
  // Commands separated by ';' run one after the other; the last one's
  // status counts.
  int status = 0;
  size_t at = 0;
  // The loop runs while at <= size, so the text after the last ';' is also visited. For example
  // "echo two; echo three" gives the segments "echo two" and " echo three". There is no quoting,
  // so every ';' splits.
  while (at <= text.size()) {
    size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    const std::string segment = text.substr(at, end - at);
    // Blank segments, as in "a;;b" or a trailing ';', are skipped and leave the previous segment's
    // status in place.
    if (!split_words(segment).empty()) status = run_segment(segment, out);
    at = end + 1;
  }
  return status;
}

// One pipeline, with an optional "> FILE" redirection at its end.
int SimPlatform::run_segment(const std::string& segment, std::string* out) {
  // Only a word that is ">" or starts with '>' counts as a redirection, so "a>b" stays one
  // ordinary word. Everything from that word on is dropped, so any words after the file name are
  // ignored.
  std::vector<std::string> words = split_words(segment);
  std::string redirect;
  bool redirected = false;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == ">" || (words[i].size() > 1 && words[i][0] == '>')) {
      // A bare ">" with no word after it leaves redirect empty, which becomes a syntax error
      // below.
      redirect = words[i] == ">" ? (i + 1 < words.size() ? words[i + 1] : "") : words[i].substr(1);
      redirected = true;
      words.resize(i);
      break;
    }
  }
  std::string data;
  int status = 0;
  std::vector<std::string> stage;
  // The loop runs up to i == size so the last stage runs too. The first stage gets empty input,
  // and each later stage gets the previous stage's output. An empty stage, as in "| cat", gives
  // status 0 and no output, and the pipeline's status is the last stage's.
  for (size_t i = 0; i <= words.size(); ++i) {
    if (i < words.size() && words[i] != "|") {
      stage.push_back(words[i]);
      continue;
    }
    std::string next;
    status = stage.empty() ? 0 : run_simple(stage, data, &next);
    data = std::move(next);
    stage.clear();
  }
  if (!redirected) {
    out->append(data);
    return status;
  }
  if (redirect.empty()) {
    std::fprintf(stderr, "sh: syntax error: unexpected newline\n");
    return 2;
  }
  // The kernel's cache drop: nothing to do on the virtual camera.
  if (redirect[0] == '/' && normalize_camera_path(redirect) == "/proc/sys/vm/drop_caches") {
    return status;
  }
  // If the file cannot be written, status 1 replaces the pipeline's status, like sh's own "can't
  // create".
  if (!write_whole(host_path(redirect.c_str()), data)) {
    std::fprintf(stderr, "sh: can't create %s: %s\n", redirect.c_str(), std::strerror(errno));
    return 1;
  }
  return status;
}

namespace {

// One call of a shell command: its words split into operands and options,
// its standard input and where its standard output goes.
struct ShellCall {
  // argv and in are references that are valid only while run_simple runs, so a ShellCall must not
  // be kept past that call. A word that is just "-" counts as an operand.
  const std::vector<std::string>& argv;
  std::vector<std::string> args;     // operands
  std::vector<std::string> options;  // words of more than "-" that begin with '-'
  const std::string& in;
  std::string* out;
  std::function<std::string(const std::string&)> host;  // camera path -> host path
};

// Every word after the name is printed literally, including things like "-n", with single spaces
// between; the status is always 0.
int echo_command(const ShellCall& c) {
  for (size_t i = 1; i < c.argv.size(); ++i) *c.out += (i > 1 ? " " : "") + c.argv[i];
  *c.out += "\n";
  return 0;
}

// With no operands stdin is copied. A file that cannot be read sets status 1, but the remaining
// files are still printed.
int cat_command(const ShellCall& c) {
  if (c.args.empty()) {
    *c.out += c.in;
    return 0;
  }
  int status = 0;
  for (const auto& a : c.args) {
    std::string text;
    if (!read_whole(c.host(a), &text)) {
      std::fprintf(stderr, "cat: can't open '%s': %s\n", a.c_str(), std::strerror(errno));
      status = 1;
    }
    *c.out += text;
  }
  return status;
}

// The pattern is a plain substring, not a regular expression, and options are ignored. Status is 0
// on a match, 1 on none, and 2 for a missing pattern or file. For example "grep nothing
// /etc/words" over "alpha" gives 1. A matched last line always gets a '\n' appended.
int grep_command(const ShellCall& c) {
  if (c.args.empty()) {
    std::fprintf(stderr, "grep: no pattern\n");
    return 2;
  }
  std::string text = c.in;
  if (c.args.size() > 1 && !read_whole(c.host(c.args[1]), &text)) {
    std::fprintf(stderr, "grep: %s: %s\n", c.args[1].c_str(), std::strerror(errno));
    return 2;
  }
  std::istringstream lines(text);
  std::string line;
  bool found = false;
  while (std::getline(lines, line)) {
    if (line.find(c.args[0]) == std::string::npos) continue;
    *c.out += line + "\n";
    found = true;
  }
  return found ? 0 : 1;
}

int rm_command(const ShellCall& c) {
  // Any option that contains 'f', such as "-f" or "-rf", keeps a missing file quiet; every other
  // unlink failure is still reported.
  const bool force = std::any_of(c.options.begin(), c.options.end(),
                                 [](const std::string& o) { return o.find('f') != std::string::npos; });
  int status = 0;
  for (const auto& a : c.args) {
    if (::unlink(c.host(a).c_str()) != 0 && !(force && errno == ENOENT)) {
      std::fprintf(stderr, "rm: can't remove '%s': %s\n", a.c_str(), std::strerror(errno));
      status = 1;
    }
  }
  return status;
}

int chmod_command(const ShellCall& c) {
  if (c.args.size() < 2) {
    std::fprintf(stderr, "chmod: missing operand\n");
    return 1;
  }
  char* end = nullptr;
  // The mode is read as octal, so "755" becomes 0755. Any character that is not an octal digit, as
  // in "u+x", or a value above 07777 is refused.
  const unsigned long mode = std::strtoul(c.args[0].c_str(), &end, 8);
  if (*end != '\0' || mode > 07777) {
    std::fprintf(stderr, "chmod: invalid mode '%s'\n", c.args[0].c_str());
    return 1;
  }
  int status = 0;
  for (size_t i = 1; i < c.args.size(); ++i) {
    if (::chmod(c.host(c.args[i]).c_str(), static_cast<mode_t>(mode)) != 0) {
      std::fprintf(stderr, "chmod: %s: %s\n", c.args[i].c_str(), std::strerror(errno));
      status = 1;
    }
  }
  return status;
}

int success_command(const ShellCall&) { return 0; }

// The commands of the virtual camera's shell that need no more than the call.
struct ShellCommand {
  const char* name;
  int (*run)(const ShellCall&);
};
// Lookup is by base name through a linear scan.
constexpr ShellCommand kShellCommands[] = {
    {"sync", success_command},      {"killall", success_command}, {"ubidetach", success_command},
    {"lsof", success_command},      {"true", success_command},    {"echo", echo_command},
    {"cat", cat_command},           {"grep", grep_command},       {"rm", rm_command},
    {"chmod", chmod_command},
};

}  // namespace

int SimPlatform::run_simple(const std::vector<std::string>& argv, const std::string& in,
                            std::string* out) {
  // argv is never empty here, because run_segment skips empty stages. flash_erase and reboot are
  // handled first because they need the platform itself, not a ShellCall.
  const std::string name = base_name(argv[0]);
  if (name == "flash_erase") return flash_erase_command(argv);
  if (name == "reboot") return reboot_camera();
  ShellCall call{argv, {}, {}, in, out, [this](const std::string& p) { return host_path(p.c_str()); }};
  for (size_t i = 1; i < argv.size(); ++i) {
    (argv[i].size() > 1 && argv[i][0] == '-' ? call.options : call.args).push_back(argv[i]);
  }
  for (const ShellCommand& command : kShellCommands) {
    if (name == command.name) return command.run(call);
  }
  std::fprintf(stderr, "sh: %s: not found\n", argv[0].c_str());
  // 127 is the shell's status for a command that was not found.
  return 127;
}

// flash_erase DEVICE START COUNT: erases COUNT blocks from byte START (0: to
// the end), skipping bad blocks.
int SimPlatform::flash_erase_command(const std::vector<std::string>& argv) {
  // The device is logged under its normalised camera path when that path is absolute, and opened
  // through its host path.
  if (argv.size() < 4) {
    std::fprintf(stderr, "flash_erase: usage: flash_erase DEVICE START COUNT\n");
    return 1;
  }
  const std::string& dev = argv[1];
  const std::string cam = dev[0] == '/' ? normalize_camera_path(dev) : dev;
  const std::string host = host_path(dev.c_str());
  MtdGeometry geo;
  const int fd = ::open(host.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 || !load_mtd_geometry(host, &geo)) {
    std::fprintf(stderr, "flash_erase: %s: unable to open\n", dev.c_str());
    if (fd >= 0) ::close(fd);
    return 1;
  }
  // Base 0 accepts "0x20000" or "010" (octal), and text that is not a number gives 0.
  const uint64_t start = std::strtoull(argv[2].c_str(), nullptr, 0);
  const uint64_t count = std::strtoull(argv[3].c_str(), nullptr, 0);
  const uint64_t blocks = geo.info.size / geo.info.erasesize;
  // start must fall on a block boundary. A start equal to the device size is allowed and erases
  // nothing.
  if (start % geo.info.erasesize != 0 || start / geo.info.erasesize > blocks) {
    std::fprintf(stderr, "flash_erase: %s: bad start offset\n", dev.c_str());
    ::close(fd);
    return 1;
  }
  const uint64_t first = start / geo.info.erasesize;
  // COUNT 0 means up to the end, and a larger COUNT is clamped to the end. For example, with
  // erasesize 0x20000 and size 0x100000 (8 blocks), START 0x40000 erases blocks 2..7 for COUNT 0
  // and also for COUNT 10.
  const uint64_t last = count == 0 ? blocks : std::min(blocks, first + count);
  for (uint64_t b = first; b < last; ++b) {
    // Bad blocks are skipped without any message or log entry.
    if (geo.bad.count(static_cast<uint32_t>(b)) != 0) continue;
    if (!flash_op_allowed()) {
      // As the real program does: the failure is reported, the block passed
      // over, and the exit status stays 0.
      std::fprintf(stderr, "flash_erase: %s: MTD Erase failure: %s\n", dev.c_str(),
                   std::strerror(errno));
      continue;
    }
    // Blocks are erased one at a time so that each gets its own fault check and its own log line,
    // for example "erase /dev/mtd3 0x40000 0x20000".
    erase_blocks(fd, geo, b, b + 1, true);
    append_log("flash_ops.log", "erase " + cam + " " + hex(b * geo.info.erasesize) + " " +
                                    hex(geo.info.erasesize));
  }
  ::close(fd);
  return 0;
}

}  // namespace upd
