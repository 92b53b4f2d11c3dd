/*
 * Builds and reads the fall-back that follows a failed health check of a trial boot.
 * trial_health_gate runs the checks through the platform. When one fails, it first makes sure the
 * fallback slot is not marked incomplete and not refused for its kernel, so a refusal changes
 * nothing. It then has commit_fall_back write, in one commit, the slot switch, the end of the
 * trial, the incomplete mark on the slot being left and the health_fallback note, and afterwards
 * logs and reboots. parse_health_fallback and health_fallback_text read that note back for
 * display, and health_fallback_removal gives the change that drops it.
 */
#include "commands/health_fallback.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/switch_system.h"
#include "engine/upfw_log.h"
#include "env/boot_slot.h"
#include "env/fw_records.h"
#include "env/slot_mark.h"
#include "platform/platform.h"

namespace upd {

int commit_fall_back(BootEnv& env, int to, int failed, const EnvChanges& extra) {
  part_table table;
  flprog_get_part_table(env, &table);
  // The boot strings' slot digits are rewritten to `to` in this local copy of the table, which
  // commit_boot_slot then receives.
  set_slot_digits(find_slot_digits(&table), to);
  // Changes are gathered in a fixed order: the incomplete mark of `failed`, then the puts that end
  // the trial, then the caller's extra changes. All of them go into the single commit.
  EnvChanges more{slot_mark_change(env, failed, true)};
  const EnvChanges end = trial_end_puts(env);
  more.insert(more.end(), end.begin(), end.end());
  more.insert(more.end(), extra.begin(), extra.end());
  return commit_boot_slot(env, table, to, more);
}

EnvChange health_fallback_removal() { return {kHealthFallbackVar, "", true}; }

HealthFallbackNote health_fallback_note(const BootEnv& env) {
  return parse_health_fallback(hs_getenv(env, kHealthFallbackVar));
}

// Example: "slot=2 status=3 check=20-network" gives slot 2, status "3", code 3 and check
// "20-network".
HealthFallbackNote parse_health_fallback(const char* value) {
  HealthFallbackNote note;
  if (value == nullptr) return note;
  const std::string v = value;
  const size_t status_at = v.find(" status=");
  const size_t check_at = v.find(" check=");
  // The value must start with "slot=", with the digit 1 or 2 at index 5 and " status=" exactly at
  // index 6. " check=" must come after status_at + 8, so the status has at least one character.
  if (v.rfind("slot=", 0) != 0 || status_at != 6 || check_at == std::string::npos ||
      check_at <= status_at + 8 || (v[5] != '1' && v[5] != '2')) {
    return note;
  }
  // " status=" is 8 characters and " check=" is 7, so in the example the status is taken from
  // index 14 up to check_at 15, and the check is taken from index 22 to the end.
  note.status = v.substr(status_at + 8, check_at - status_at - 8);
  note.check = v.substr(check_at + 7);
  // Only up to three digits count as a number, which keeps code within 0..999 before the 255 limit
  // below. A rejected note keeps its status and check filled, but present stays false.
  const bool number = note.status.size() <= 3 &&
                      note.status.find_first_not_of("0123456789") == std::string::npos;
  if (number) note.code = std::atoi(note.status.c_str());
  if (note.check.empty() || note.code > 255 ||
      (!number && note.status != "timeout" && note.status != "error"))
    return note;
  note.slot = v[5] - '0';
  note.present = true;
  return note;
}

std::string health_fallback_text(const HealthFallbackNote& note) {
  if (!note.present) return "";
  // Only "timeout" and "error" are turned into words. Any other status is shown as its number, so
  // status "3" gives "status 3".
  const std::string result = note.status == "timeout" ? "timed out"
                             : note.status == "error" ? "could not start"
                                                      : "status " + note.status;
  return "last fall-back: slot " + std::to_string(note.slot) + "'s health check " + note.check +
         " failed (" + result + ")";
}

namespace {

// A refusal: the text on standard error and as the outcome's message; -1.
Outcome left_pending(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  return Outcome::with(-1, text);
}

// The value of "health_fallback" for the check that failed on `slot`.
std::string note_value(int slot, const HealthCheck& c) {
  // A check that never started is "error" even if timed_out is also set. These are the words
  // parse_health_fallback accepts back.
  const std::string status = !c.started    ? "error"
                             : c.timed_out ? "timeout"
                                           : std::to_string(c.status);
  return "slot=" + std::to_string(slot) + " status=" + status + " check=" + c.name;
}

// The fall-back's message, which the update log (through the
// environment's platform) records with kResultTrialHealthFailed.
std::string log_fall_back(const BootEnv& env, const HealthCheck& failed, const std::string& result,
                          int from, int to) {
  // snprintf truncates the message to kOutcomeMessageSize, and both the log and the returned
  // string get the truncated text.
  char msg[kOutcomeMessageSize];
  std::snprintf(msg, sizeof msg,
                "trial boot health check %s failed (%s), fell back from slot %d to slot %d; "
                "slot %d is incomplete\n",
                failed.name.c_str(), result.c_str(), from, to, from);
  upfw_log_write(env.platform(), kResultTrialHealthFailed, msg);
  return msg;
}

// The slot a failed trial falls back to: the one altbootargs names, else
// the other one.
int fallback_slot(const TrialState& t) {
  // Example: slot 2 with fallback 0 or 2 falls back to 1, and slot 1 with fallback 2 falls back to
  // 2.
  if ((t.fallback == 1 || t.fallback == 2) && t.fallback != t.slot) return t.fallback;
  return t.slot == 1 ? 2 : 1;
}

}  // namespace

Outcome trial_health_gate(BootEnv& env, const TrialState& t, unsigned timeout_s,
                          HealthReport* report) {
  Platform& p = env.platform();
  const int r = run_health_checks(p, timeout_s, report);
  const std::string pending = "; trial boot of slot " + std::to_string(t.slot) + " left pending\n";
  if (r < 0) {
    return left_pending(std::string("Error: cannot read the health checks in ") +
                        kHealthCheckDir + ": " + report->dir_error + pending);
  }
  // No failed check: an empty Outcome, and the caller confirms the slot.
  if (r == 0) return {};
  // The last entry of the report is taken as the failed check.
  const HealthCheck& failed = report->checks.back();
  const std::string result = health_result_text(failed, timeout_s);
  const int to = fallback_slot(t);
  std::fprintf(stderr, "Trial boot: health check %s failed (%s): slot %d not confirmed\n",
               failed.name.c_str(), result.c_str(), t.slot);
  // Both refusals come before any commit, so the environment stays as it was and the trial remains
  // pending.
  if (slot_marked_incomplete(env, to)) {
    return left_pending("Error: slot " + std::to_string(to) + " to fall back to is incomplete" +
                        pending);
  }
  // A fallback that holds no kernel to boot would leave nothing that boots.
  if (refused_for_kernel(p, static_cast<unsigned>(to))) {
    return left_pending("Error: no fall-back to slot " + std::to_string(to) + pending);
  }
  const std::string slots = "the fall-back from slot " + std::to_string(t.slot) + " to slot " +
                            std::to_string(to);
  // The note names the slot being left, so a later show can tell whose check failed.
  if (commit_fall_back(env, to, t.slot, {{kHealthFallbackVar, note_value(t.slot, failed)}}) != 0) {
    if (!env_last_commit(env).in_force_anyway())
      return left_pending("Error: " + slots + " was not committed; no reboot\n");
    // In force all the same (one copy holds it): recorded, but no reboot,
    // as -S does not reboot after such a commit; the next boot starts the
    // fallback.
    log_fall_back(env, failed, result, t.slot, to);
    return left_pending("Error: " + slots +
                        " is recorded, but in one copy of the environment only; no reboot\n");
  }
  const std::string message = log_fall_back(env, failed, result, t.slot, to);
  const int reboot = reboot_into_slot(p, static_cast<unsigned>(to));
  // A failed reboot command still returns kResultTrialHealthFailed, because the commit already
  // stands and the next boot starts the fallback.
  if (reboot != 0) {
    std::fprintf(stderr, "Error: the reboot command failed (status %d): slot %d starts at the "
                 "next boot\n", reboot, to);
  }
  return Outcome::with(kResultTrialHealthFailed, message);
}

}  // namespace upd
