/*
 * Writes the update log as two fixed 256-byte fields from one reused buffer. When the log cannot
 * be opened or its first field cannot be written, it removes any earlier log. It also formats a
 * result code's message to fit one field.
 */
#include "engine/upfw_log.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/report.h"
#include "common/result_texts.h"
#include "platform/platform.h"

namespace upd {

int upfw_log_write(Platform& p, int32_t code, const char* message) {
  char buf[kUpfwLogFieldSize];
  std::memset(buf, 0, sizeof buf);

  // O_TRUNC drops longer earlier content, so a 600-byte old log ends as exactly 512 bytes.
  const int fd = p.open(kUpfwLogPath, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    print_sys_error("open /mnt/nand/upfw.log");
    upfw_log_remove(p);
    return -1;
  }
  std::snprintf(buf, sizeof buf, "%d\n", code);
  if (p.write(fd, buf, sizeof buf) < 1) {
    print_sys_error("write /mnt/nand/upfw.log");
    p.close(fd);
    upfw_log_remove(p);
    return -1;
  }
  std::fputs(message, stderr);
  // Only the message and its zero overwrite the buffer, so the tail of the code text stays: code
  // -16 with an empty message leaves "\0" then "16\n".
  std::snprintf(buf, sizeof buf, "%s", message);
  const ssize_t n = p.write(fd, buf, sizeof buf);
  if (n < 0) {
    print_sys_error("write upfw.log");
    p.close(fd);
    return -1;
  }
  p.close(fd);
  return static_cast<int>(n);
}

bool upfw_log_remove(Platform& p) {
  if (p.exists(kUpfwLogPath) != 0) return false;
  // A log already gone between the check and the unlink is not reported.
  if (p.unlink(kUpfwLogPath) != 0 && errno != ENOENT) {
    std::fprintf(stderr, "Error: cannot remove the update log %s: %s\n", kUpfwLogPath,
                 std::strerror(errno));
  }
  return true;
}

void upfw_result_text(int32_t code, char* result_msg) {
  std::snprintf(result_msg, kUpfwLogFieldSize, "%s", result_message(code).c_str());
}

}  // namespace upd
