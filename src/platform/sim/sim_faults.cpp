/*
 * Parses the fault file text into a FaultPlan and matches platform calls against its rules.
 * parse_faults reads one line at a time. Each line is blank or a comment, a "change" line that
 * becomes a FileChange, a "power_cut" line that sets power_cut_after, or a rule made of an op, one
 * target and key=value settings. Lines it cannot read are reported on standard error and skipped,
 * so a plan always comes back. match_fault updates counters inside the rules on every call, so a
 * plan holds state and the same object must be passed for each call.
 */
#include "platform/sim/sim_faults.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace upd {
namespace {

struct ErrnoName {
  const char* name;
  int value;
};

// Symbolic names a rule's errno= may use; any other name has to be given as a number.
constexpr ErrnoName kErrnoNames[] = {
    {"EPERM", EPERM},     {"ENOENT", ENOENT},   {"EINTR", EINTR},     {"EIO", EIO},
    {"ENXIO", ENXIO},     {"EBADF", EBADF},     {"EAGAIN", EAGAIN},   {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},   {"EFAULT", EFAULT},   {"EBUSY", EBUSY},     {"EEXIST", EEXIST},
    {"ENODEV", ENODEV},   {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR},   {"EINVAL", EINVAL},
    {"ENFILE", ENFILE},   {"EMFILE", EMFILE},   {"ENOTTY", ENOTTY},   {"EFBIG", EFBIG},
    {"ENOSPC", ENOSPC},   {"ESPIPE", ESPIPE},   {"EROFS", EROFS},     {"EPIPE", EPIPE},
    {"ERANGE", ERANGE},   {"ENOSYS", ENOSYS},   {"ETIMEDOUT", ETIMEDOUT},
    {"EOPNOTSUPP", EOPNOTSUPP}, {"EUCLEAN", EUCLEAN}, {"EBADMSG", EBADMSG},
    {"EREMOTEIO", EREMOTEIO},
};

// Base 0, so "0x10" is 16. errno is cleared first so an overflow shows up as ERANGE. A leading '-'
// is refused after the call because strtoull would accept and negate it.
bool parse_u64(const std::string& text, uint64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || text[0] == '-') return false;
  *out = v;
  return true;
}

bool target_matches(const FaultRule& r, const char* op, const std::string& target) {
  // A target of "*" matches any call.
  if (r.target == "*") return true;
  // Commands match by prefix of their text; everything else by the whole path.
  if (std::strcmp(op, "command") == 0 || std::strcmp(op, "popen") == 0) {
    // A prefix test: target "cat" matches "cat /proc/mtd". A call text shorter than the rule's
    // target never matches.
    return target.compare(0, r.target.size(), r.target) == 0;
  }
  return target == r.target;
}

// The errno value of a name such as "EIO" (or a decimal number); 0 when
// unknown.
int errno_from_name(const std::string& name) {
  // Names are tried first. Otherwise any number parse_u64 accepts, from 1 to 4095, is used: "5"
  // gives 5, while "4096" and "ENOPE" give 0, which makes the errno setting invalid.
  for (const auto& e : kErrnoNames) {
    if (name == e.name) return e.value;
  }
  uint64_t v = 0;
  if (parse_u64(name, &v) && v > 0 && v < 4096) return static_cast<int>(v);
  return 0;
}

// "0A1bFF" as bytes; false for an odd length or a character that is no
// hexadecimal digit.
bool parse_hex_bytes(const std::string& hex, std::string* bytes) {
  if (hex.empty() || hex.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = hex.substr(i, 2);
    const unsigned long v = std::strtoul(pair.c_str(), &end, 16);
    // strtoul skips leading spaces and accepts a sign, so those first characters are refused
    // explicitly. "0A1bFF" gives the bytes 0x0A, 0x1B and 0xFF.
    if (*end != '\0' || pair[0] == '-' || pair[0] == '+' || pair[0] == ' ') return false;
    bytes->push_back(static_cast<char>(v));
  }
  return true;
}

// Seconds with up to six decimals ("90", "0.5") as microseconds.
bool parse_seconds_us(const std::string& text, uint64_t* us) {
  const size_t dot = text.find('.');
  uint64_t whole = 0;
  // ".5" fails here because its whole part is empty. The cap of 1e9 seconds keeps whole * 1000000
  // within 64 bits.
  if (!parse_u64(text.substr(0, dot), &whole) || whole > 1000000000) return false;
  std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  if (dot != std::string::npos && (fraction.empty() || fraction.size() > 6 ||
                                   fraction.find_first_not_of("0123456789") != std::string::npos))
    return false;
  // The fraction is padded to six digits, so "0.5" becomes 0 * 1000000 + 500000 = 500000
  // microseconds. "1." is refused above for its empty fraction.
  fraction.resize(6, '0');
  *us = whole * 1000000 + std::strtoull(fraction.c_str(), nullptr, 10);
  return true;
}

}  // namespace

// The first word is the path. Each later word must be key=value, with exactly one of rename,
// truncate or overwrite. overwrite takes OFFSET:HEX, so "overwrite=16:FF00" writes two bytes at
// offset 16. A rename source must start with '/'.
bool parse_file_change(const std::vector<std::string>& words, FileChange* change) {
  if (words.empty() || words[0].find('=') != std::string::npos) return false;
  change->path = words[0];
  bool have_kind = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    const auto eq = w.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = w.substr(0, eq);
    const std::string value = w.substr(eq + 1);
    const bool kind_key = key == "rename" || key == "truncate" || key == "overwrite";
    // A second kind word is refused even if it repeats the same key.
    if (kind_key && have_kind) return false;
    have_kind = have_kind || kind_key;
    if (key == "rename" && !value.empty() && value[0] == '/') {
      change->kind = FileChange::Kind::rename_over;
      change->from = value;
    } else if (key == "truncate" && parse_u64(value, &change->at)) {
      change->kind = FileChange::Kind::truncate;
    } else if (key == "overwrite" && value.find(':') != std::string::npos &&
               parse_u64(value.substr(0, value.find(':')), &change->at) &&
               parse_hex_bytes(value.substr(value.find(':') + 1), &change->bytes)) {
      change->kind = FileChange::Kind::overwrite;
    } else if (key == "read" && parse_u64(value, &change->at_read) && change->at_read > 0) {
    } else if (key == "flash" && parse_u64(value, &change->at_flash) && change->at_flash > 0) {
    } else {
      return false;
    }
  }
  // Exactly one of read= or flash= must be set. "change /tmp/f truncate=4 read=2" is accepted;
  // giving both triggers, or neither, is refused.
  return have_kind && (change->at_read > 0) != (change->at_flash > 0);
}

namespace {

// One word "key=value" of a fault rule; false when the key or value is not
// understood.
bool parse_rule_setting(const std::string& key, const std::string& value, FaultRule* rule) {
  uint64_t n = 0;
  if (key == "after" && parse_u64(value, &n)) {
    rule->after = n;
  } else if (key == "times" && parse_u64(value, &n)) {
    rule->times = n;
  } else if (key == "errno" && (rule->error = errno_from_name(value)) != 0) {
  } else if (key == "short" && parse_u64(value, &n)) {
    rule->short_len = static_cast<int64_t>(n);
  } else if (key == "status" && parse_u64(value, &n) && n < 256) {
    rule->status = static_cast<int>(n);
  } else if (key == "delay" && parse_seconds_us(value, &n)) {
    rule->delay_us = n;
  } else {
    return false;
  }
  return true;
}

// The words after the operation `op` of a fault rule (or of power_cut,
// which has no target). False when a word is not understood or the target
// is missing or given twice.
bool parse_rule(const std::string& op, std::istringstream& words, FaultRule* rule) {
  // Rules written with "exists" or with "stat" both match calls made under the op "stat".
  rule->op = op == "exists" ? "stat" : op;  // one name for both spellings
  bool have_target = false;
  for (std::string word; words >> word;) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) {
      if (!parse_rule_setting(word.substr(0, eq), word.substr(eq + 1), rule)) return false;
    } else if (have_target || op == "power_cut") {
      return false;
    } else {
      rule->target = word;
      have_target = true;
    }
  }
  // power_cut needs no target, so "power_cut after=3" is complete.
  return have_target || op == "power_cut";
}

// One line of the fault file into `plan`; false when it is not understood.
bool parse_fault_line(const std::string& line, FaultPlan* plan) {
  std::istringstream words(line);
  std::string op;
  // Blank lines, and lines whose first word starts with '#', are accepted and add nothing.
  if (!(words >> op) || op[0] == '#') return true;
  if (op == "change") {
    std::vector<std::string> rest;
    for (std::string w; words >> w;) rest.push_back(w);
    FileChange change;
    if (!parse_file_change(rest, &change)) return false;
    plan->changes.push_back(change);
    return true;
  }
  FaultRule rule;
  if (!parse_rule(op, words, &rule)) return false;
  if (op == "power_cut") {
    // Only after is kept from a power_cut line; a later power_cut line replaces an earlier one.
    plan->power_cut_after = static_cast<int64_t>(rule.after);
  } else {
    plan->rules.push_back(rule);
  }
  return true;
}

}  // namespace

FaultPlan parse_faults(const std::string& text) {
  FaultPlan plan;
  std::istringstream in(text);
  std::string line;
  // Numbering counts every line, blank and comment lines included.
  for (int number = 1; std::getline(in, line); ++number) {
    if (!parse_fault_line(line, &plan)) {
      std::fprintf(stderr, "sim: faults line %d not understood: %s\n", number, line.c_str());
    }
  }
  return plan;
}

bool rule_only_delays(const FaultRule& rule) {
  // The other fields are compared with their defaults (0 and -1), so any failure setting makes the
  // rule a real failure.
  return rule.delay_us > 0 && rule.error == 0 && rule.status < 0 && rule.short_len < 0;
}

// Each rule whose op and target match counts the call in seen, even after an earlier rule has
// already been picked, so after= always counts every matching call. Only the first rule past its
// after and under its times limit is chosen, and only its failed count grows. With after=1
// times=1: call 1 is passed (seen 1), call 2 fails, and call 3 passes because failed has reached
// 1. The pointer refers into plan.rules and stays valid only while that vector is not resized.
FaultRule* match_fault(FaultPlan& plan, const char* op, const std::string& target) {
  FaultRule* hit = nullptr;
  for (FaultRule& r : plan.rules) {
    if ((r.op != "*" && r.op != op) || !target_matches(r, op, target)) continue;
    ++r.seen;
    if (hit != nullptr || r.seen <= r.after) continue;
    if (r.times != 0 && r.failed >= r.times) continue;
    ++r.failed;
    hit = &r;
  }
  return hit;
}

}  // namespace upd
