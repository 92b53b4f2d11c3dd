/*
 * Creates files that must be new and waits, with a time limit, on input from a host descriptor,
 * leaving errno meaningful on every failure.
 */
#include "platform/host_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace upd {

std::FILE* create_new_file(const char* path, unsigned mode, bool replace) {
  if (replace && ::unlink(path) != 0 && errno != ENOENT) return nullptr;
  // O_EXCL with O_CREAT fails with EEXIST on any existing name, a symbolic link included, so the
  // given mode is applied at creation.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        static_cast<mode_t>(mode));
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    // close could change errno; the saved value keeps fdopen's reason for the caller.
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return f;
}

bool path_exists(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0;
}

ssize_t read_host_input(int fd, void* buf, size_t count, uint64_t timeout_us) {
  constexpr uint64_t kLongestWaitMs = 1u << 30;
  // Microseconds are rounded up to whole milliseconds, so 1 µs waits 1 ms and 0 polls without
  // waiting; the cap keeps the value within poll's int.
  uint64_t wait_ms = (timeout_us + 999) / 1000;
  if (wait_ms > kLongestWaitMs) wait_ms = kLongestWaitMs;
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&pfd, 1, static_cast<int>(wait_ms));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return -1;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    ssize_t n;
    do {
      n = ::read(fd, buf, count);
    } while (n < 0 && errno == EINTR);
    // A descriptor left non-blocking by whoever made it: readable by poll
    // and yet nothing there (another reader took it) waits again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return n;
  }
}

}  // namespace upd
