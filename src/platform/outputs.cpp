#include "platform/outputs.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace upd {
namespace {

static_assert(PIPE_BUF >= 512, "POSIX: writes of PIPE_BUF bytes to a pipe are atomic");

int g_null_fd = -1;      // /dev/null, where abandoned outputs point
bool g_guarded = false;  // guard_outputs() installed the SIGPIPE handler

// /dev/null, opened on first need (guard_outputs opens it before any signal
// handler may need it).
int null_fd() {
  if (g_null_fd < 0) g_null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return g_null_fd;
}

// Points `fd` at /dev/null, keeping its close-on-exec flag.
void abandon(int fd, int null) {
  if (fd < 0 || null < 0 || fd == null) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return;
  ::dup3(null, fd, (flags & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0);
}

// True when the reader of the output `fd` is gone: a pipe or FIFO without
// reader (POLLERR), a socket closed at the other end or a terminal hung up
// (POLLHUP).
bool reader_gone(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

void on_sigpipe(int) {
  const int saved = errno;
  abandon_gone_outputs();
  errno = saved;
}

int install_sigpipe_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_sigpipe;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGPIPE, &sa, nullptr);
}

// Waits until `fd` can take more (or fails: the next write says how).
void wait_writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

void guard_outputs() {
  null_fd();
  g_guarded = install_sigpipe_handler() == 0;
}

void abandon_gone_outputs() {
  const int null = g_null_fd;
  if (null < 0) return;
  const int fds[] = {STDOUT_FILENO, STDERR_FILENO, held_stdout_fd()};
  for (const int fd : fds) {
    if (fd >= 0 && reader_gone(fd)) abandon(fd, null);
  }
}

CommandSigpipe::CommandSigpipe() {
  if (!g_guarded) return;
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ignoring_ = ::sigaction(SIGPIPE, &sa, &previous_) == 0;
}

CommandSigpipe::~CommandSigpipe() {
  if (ignoring_) ::sigaction(SIGPIPE, &previous_, nullptr);
}

LineOutput::~LineOutput() {
  if (pipe_fd_ >= 0) ::close(pipe_fd_);
}

LineOutput::Put LineOutput::put(const std::string& line) {
  if (kind_ == Kind::unopened) open_once();
  switch (kind_) {
    case Kind::file: return put_all(fd_, line);
    case Kind::pipe: return put_pipe(line);
    case Kind::other: return put_other(line);
    case Kind::unopened:
    case Kind::gone: break;
  }
  return Put::gone;
}

void LineOutput::open_once() {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    kind_ = Kind::gone;
    return;
  }
  if (S_ISREG(st.st_mode)) {
    kind_ = Kind::file;
    return;
  }
  kind_ = Kind::other;
  if (!S_ISFIFO(st.st_mode)) return;
  // The same pipe opened anew: a description of its own, non-blocking,
  // which nobody else shares. Without a reader the open fails (ENXIO).
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd_);
  pipe_fd_ = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (pipe_fd_ >= 0) {
    kind_ = Kind::pipe;
    share_with_standard_streams(st.st_dev, st.st_ino);
  } else if (errno == ENXIO) {
    lose();
  }
}

void LineOutput::share_with_standard_streams(dev_t dev, ino_t ino) {
  std::fflush(stdout);
  std::fflush(stderr);
  const int fds[] = {STDOUT_FILENO, STDERR_FILENO, held_stdout_fd()};
  for (const int fd : fds) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_dev != dev ||
        st.st_ino != ino) {
      continue;
    }
    const int status = ::fcntl(fd, F_GETFL);
    const int flags = ::fcntl(fd, F_GETFD);
    if (status < 0 || flags < 0 || (status & O_ACCMODE) == O_RDONLY) continue;
    ::dup3(pipe_fd_, fd, (flags & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0);
  }
}

LineOutput::Put LineOutput::put_pipe(const std::string& line) {
  if (line.size() > PIPE_BUF) {
    // Only an empty pipe that holds the whole line takes it at once.
    int unread = 0;
    const int capacity = ::fcntl(pipe_fd_, F_GETPIPE_SZ);
    if (::ioctl(pipe_fd_, FIONREAD, &unread) != 0 || unread != 0 || capacity < 0 ||
        static_cast<size_t>(capacity) < line.size()) {
      return Put::dropped;
    }
  }
  return put_all(pipe_fd_, line);
}

LineOutput::Put LineOutput::put_other(const std::string& line) {
  pollfd p{fd_, POLLOUT, 0};
  if (::poll(&p, 1, 0) < 0) return Put::dropped;
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return lose();
  if ((p.revents & POLLOUT) == 0) return Put::dropped;
  return put_all(fd_, line);
}

LineOutput::Put LineOutput::put_all(int fd, const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (done == 0) return Put::dropped;
      // A line begun is finished. A pipe takes a line of PIPE_BUF bytes
      // whole, and a longer one only when empty: this waits only when
      // another process wrote into the same pipe at the same moment.
      wait_writable(fd);
    } else {
      return lose();
    }
  }
  return Put::written;
}

LineOutput::Put LineOutput::lose() {
  kind_ = Kind::gone;
  if (pipe_fd_ >= 0) {
    ::close(pipe_fd_);
    pipe_fd_ = -1;
  }
  abandon(fd_, null_fd());
  abandon_gone_outputs();
  return Put::gone;
}

}  // namespace upd
