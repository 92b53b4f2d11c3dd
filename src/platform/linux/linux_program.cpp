#include "platform/linux/linux_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace upd {
namespace {

// The longest wait for output in one go: how soon the end of a program is
// noticed while something it started still holds the pipe open.
constexpr int kPollSliceMs = 20;
// The wait between two looks at a program whose output has ended.
constexpr uint64_t kExitPollUs = 1000;
// How long a killed process group is waited for; a process in an
// uninterruptible sleep ends only when its I/O does, and the run goes on
// without it.
constexpr uint64_t kReapLimitUs = 5'000'000;
// Output read in one go, and at most between two looks at the clock.
constexpr size_t kReadChunk = 4096;
constexpr size_t kReadBurst = 65536;
// Output read after the end, at most (a pipe holds 64 KiB unless enlarged).
constexpr size_t kDrainLimit = 1 << 20;
// Descriptors closed one by one in the child when the kernel has no
// close_range (before Linux 5.9); the program itself opens only a few.
constexpr long kMaxFdToClose = 65536;

uint64_t now_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void pause_us(uint64_t us) {
  timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

// The child, from fork to exec: a process group of its own, /dev/null as
// standard input, the pipe as standard output and error, nothing else
// open, default signal handling; the program by itself.
[[noreturn]] void start_child(const char* path, int null_fd, int out_fd, long max_fd) {
  ::setpgid(0, 0);
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(out_fd, STDOUT_FILENO);
  ::dup2(out_fd, STDERR_FILENO);
  bool closed = false;
#ifdef SYS_close_range
  closed = ::syscall(SYS_close_range, 3u, ~0u, 0u) == 0;
#endif
  for (long fd = 3; !closed && fd < max_fd; ++fd) ::close(static_cast<int>(fd));
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
  char* argv[] = {const_cast<char*>(path), nullptr};
  ::execv(path, argv);
  const int err = errno;
  ::dprintf(STDOUT_FILENO, "cannot execute: %s\n", std::strerror(err));
  ::_exit(err == ENOENT ? 127 : 126);
}

// Hands what the pipe holds now to `on_output`, at most `limit` bytes.
// False once the pipe has ended (every writer closed it) or failed.
bool read_available(int fd, const std::function<void(const char*, size_t)>& on_output,
                    size_t limit) {
  char buf[kReadChunk];
  for (size_t done = 0; done < limit;) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - done));
    if (n > 0) {
      on_output(buf, static_cast<size_t>(n));
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
  return true;
}

// Waits for the program `pid` to end until `deadline`, handing its output
// on meanwhile. True with *status when it ended; *open tells whether its
// pipe is still open.
bool wait_for_end(pid_t pid, int fd, uint64_t deadline,
                  const std::function<void(const char*, size_t)>& on_output, int* status,
                  bool* open) {
  for (;;) {
    if (::waitpid(pid, status, WNOHANG) == pid) return true;
    const uint64_t t = now_us();
    if (t >= deadline) return false;
    const uint64_t left_ms = (deadline - t + 999) / 1000;
    if (!*open) {
      pause_us(std::min<uint64_t>(kExitPollUs, deadline - t));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    const int slice = static_cast<int>(std::min<uint64_t>(kPollSliceMs, left_ms));
    if (::poll(&p, 1, slice) > 0) *open = read_available(fd, on_output, kReadBurst);
  }
}

// Reaps the killed program `pid`, waiting at most kReapLimitUs.
void reap(pid_t pid) {
  int status = 0;
  for (uint64_t waited = 0; waited < kReapLimitUs; waited += kExitPollUs) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) return;
    pause_us(kExitPollUs);
  }
}

// SIGCHLD handled by default while it lives: a parent that started the
// program with SIGCHLD ignored would otherwise have its children reaped by
// the kernel, and their end could never be seen.
class DefaultChildSignal {
 public:
  DefaultChildSignal() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    saved_ = ::sigaction(SIGCHLD, &dfl, &old_) == 0;
  }
  ~DefaultChildSignal() {
    if (saved_) ::sigaction(SIGCHLD, &old_, nullptr);
  }
  DefaultChildSignal(const DefaultChildSignal&) = delete;
  DefaultChildSignal& operator=(const DefaultChildSignal&) = delete;

 private:
  struct sigaction old_ {};
  bool saved_ = false;
};

}  // namespace

int linux_run_program(const char* path, uint64_t limit_us,
                      const std::function<void(const char* data, size_t size)>& on_output,
                      ProgramRun* run) {
  const DefaultChildSignal child_signal;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  long max_fd = ::sysconf(_SC_OPEN_MAX);
  max_fd = max_fd < 3 ? 1024 : std::min(max_fd, kMaxFdToClose);
  const uint64_t start = now_us();
  const pid_t pid = null_fd < 0 ? -1 : ::fork();
  if (pid == 0) start_child(path, null_fd, pipe_fds[1], max_fd);
  const int err = errno;
  if (null_fd >= 0) ::close(null_fd);
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    errno = err;
    return -1;
  }
  ::setpgid(pid, pid);  // also here: the group exists before the first kill
  const int fd = pipe_fds[0];
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int status = 0;
  bool open = true;
  const bool ended = wait_for_end(pid, fd, start + limit_us, on_output, &status, &open);
  // The whole group: on a time-out the program and all it started, after
  // its end whatever it left running.
  ::kill(-pid, SIGKILL);
  if (!ended) reap(pid);
  // What the pipe still holds (its writers are gone: at most its buffer).
  if (open) read_available(fd, on_output, kDrainLimit);
  ::close(fd);
  run->timed_out = !ended;
  run->status = ended ? decode_status(status) : -1;
  return 0;
}

}  // namespace upd
