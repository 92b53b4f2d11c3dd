/*
 * Runs each entry of the health check directory in listed order, skipping with a warning any that
 * skip_reason rejects, and stops at the first check that does not pass. run_check times each
 * program on the platform's monotonic clock and streams its output through a PrefixedOutput, which
 * buffers bytes until a line end or kHealthLinePiece bytes and flushes the rest on finish.
 */
#include "commands/health_checks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace upd {

void PrefixedOutput::feed(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      emit();
      continue;
    }
    line_ += data[i];
    // Over-long lines are cut: with a piece size of 1023, 1028 bytes with no line end give one
    // 1023-byte line now, and five bytes wait for later.
    if (line_.size() >= kHealthLinePiece) emit();
  }
}

void PrefixedOutput::finish() {
  if (!line_.empty()) emit();
}

void PrefixedOutput::emit() {
  const std::string text = name_ + ": " + line_ + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  line_.clear();
}

unsigned health_timeout_seconds(const char* text) {
  const size_t len = std::strlen(text);
  // Refusing more than five digits before strtoul keeps the value from overflowing; "86400"
  // passes, while "86401" and "0" both give 0.
  if (len == 0 || len > 5 || std::strspn(text, "0123456789") != len) return 0;
  const unsigned long s = std::strtoul(text, nullptr, 10);
  return s <= kHealthTimeoutMaxS ? static_cast<unsigned>(s) : 0;
}

std::string health_timeout_refusal(const char* text) {
  return "Error: --health-timeout takes whole seconds from 1 to " +
         std::to_string(kHealthTimeoutMaxS) + ", not '" + text + "'\n";
}

std::string health_result_text(const HealthCheck& check, unsigned timeout_s) {
  if (!check.started) return "cannot start: " + check.error;
  if (check.timed_out) return "timed out after " + std::to_string(timeout_s) + " s";
  if (check.status == 0) return "passed";
  return "status " + std::to_string(check.status);
}

namespace {

// Why the entry `name` (at `path`) is not run; "" when it is a check.
std::string skip_reason(Platform& p, const std::string& name, const std::string& path) {
  if (name[0] == '.') return "hidden";
  unsigned mode = 0;
  if (p.file_mode(path.c_str(), &mode) != 0) return std::strerror(errno);
  if (!S_ISREG(mode)) return "not a regular file";
  if ((mode & 0111) == 0) return "not executable";
  return "";
}

// Runs one check; its output goes to standard error as it comes.
HealthCheck run_check(Platform& p, const std::string& name, const std::string& path,
                      unsigned timeout_s) {
  HealthCheck c;
  c.name = name;
  PrefixedOutput out(name);
  ProgramRun run;
  const uint64_t start = p.monotonic_us();
  const int r = p.run_program(
      path.c_str(), static_cast<uint64_t>(timeout_s) * 1000000u,
      [&out](const char* data, size_t size) { out.feed(data, size); }, &run);
  // errno is saved at once, because finish and monotonic_us may change it before the error text is
  // built.
  const int err = errno;
  out.finish();
  c.duration_us = p.monotonic_us() - start;
  if (r != 0) {
    c.started = false;
    c.error = std::strerror(err);
    return c;
  }
  c.timed_out = run.timed_out;
  // A timed-out run gets status -1, so passed() fails even when run.status holds 0.
  c.status = run.timed_out ? -1 : run.status;
  return c;
}

}  // namespace

int run_health_checks(Platform& p, unsigned timeout_s, HealthReport* report) {
  report->timeout_s = timeout_s;
  std::vector<std::string> names;
  if (p.list_dir(kHealthCheckDir, &names) != 0) {
    // A missing directory means no checks, so the report stays empty and shown() is false.
    if (errno == ENOENT) return 0;  // no checks installed
    report->dir_error = std::strerror(errno);
    return -1;
  }
  for (const std::string& name : names) {
    const std::string path = std::string(kHealthCheckDir) + "/" + name;
    const std::string reason = skip_reason(p, name, path);
    if (!reason.empty()) {
      std::fprintf(stderr, "Warning: health check %s skipped: %s\n", name.c_str(), reason.c_str());
      report->skipped.push_back({name, reason});
      continue;
    }
    report->checks.push_back(run_check(p, name, path, timeout_s));
    if (!report->checks.back().passed()) {
      report->failed = true;
      return 1;
    }
  }
  return 0;
}

}  // namespace upd
