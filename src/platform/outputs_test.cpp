// Lines written without waiting for the reader (LineOutput), on real pipes,
// a socket and a file: whole lines or none, the descriptor's own
// description left blocking, and a reader that goes away.
#include "platform/outputs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/test_util.h"

namespace upd {
namespace {

using Put = LineOutput::Put;

// A pipe of `capacity` bytes (0: the usual size), closed at destruction.
struct Pipe {
  explicit Pipe(int capacity = 0) {
    EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0);
    if (capacity != 0) {
      EXPECT_EQ(::fcntl(fd[1], F_SETPIPE_SZ, capacity), capacity);
    }
    EXPECT_EQ(::fcntl(fd[0], F_SETFL, O_NONBLOCK), 0);  // the test's own end
  }
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  // Everything the pipe holds.
  std::string take() const {
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  }
  void close_reader() {
    ::close(fd[0]);
    fd[0] = -1;
  }
  int fd[2] = {-1, -1};
};

// SIGPIPE ignored for the length of a test (the program's guard is not
// installed in the test process): a write without reader fails with EPIPE.
class NoSigpipe {
 public:
  NoSigpipe() { old_ = ::signal(SIGPIPE, SIG_IGN); }
  ~NoSigpipe() { ::signal(SIGPIPE, old_); }

 private:
  sighandler_t old_;
};

std::string line_of(size_t length, char c) { return std::string(length - 1, c) + "\n"; }

bool is_dev_null(int fd) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && S_ISCHR(a.st_mode) &&
         a.st_rdev == b.st_rdev;
}

TEST(LineOutput, APipeTakesWholeLinesOrDropsThem) {
  Pipe pipe(4096);
  LineOutput out(pipe.fd[1]);
  // 40 lines of 100 bytes fill all but 96 bytes of the page.
  std::string written;
  for (int i = 0; i < 40; ++i) {
    const std::string line = line_of(100, static_cast<char>('a' + i % 26));
    ASSERT_EQ(out.put(line), Put::written) << i;
    written += line;
  }
  EXPECT_EQ(out.put(line_of(100, 'X')), Put::dropped);
  EXPECT_EQ(out.put(line_of(97, 'Y')), Put::dropped);
  EXPECT_EQ(out.put(line_of(96, 'Z')), Put::written);  // what fits is still written
  written += line_of(96, 'Z');
  EXPECT_EQ(out.put(line_of(1, 'W')), Put::dropped);
  // Nothing of a dropped line reached the pipe; it takes lines again once read.
  EXPECT_EQ(pipe.take(), written);
  EXPECT_EQ(out.put(line_of(100, 'V')), Put::written);
  EXPECT_EQ(pipe.take(), line_of(100, 'V'));
  // The caller's description of the pipe stays blocking.
  EXPECT_EQ(::fcntl(pipe.fd[1], F_GETFL) & O_NONBLOCK, 0);
}

TEST(LineOutput, ALineLongerThanPipeBufGoesOnlyIntoAnEmptyPipeThatHoldsIt) {
  const std::string longer = line_of(PIPE_BUF + 1000, 'L');
  {
    Pipe pipe;
    LineOutput out(pipe.fd[1]);
    EXPECT_EQ(out.put(longer), Put::written);
    EXPECT_EQ(out.put(line_of(10, 's')), Put::written);
    EXPECT_EQ(out.put(longer), Put::dropped);  // the pipe is not empty
    EXPECT_EQ(pipe.take(), longer + line_of(10, 's'));
    EXPECT_EQ(out.put(longer), Put::written);
    EXPECT_EQ(pipe.take(), longer);
  }
  {
    Pipe pipe(4096);  // smaller than the line
    LineOutput out(pipe.fd[1]);
    EXPECT_EQ(out.put(longer), Put::dropped);
    EXPECT_EQ(pipe.take(), "");
  }
}

TEST(LineOutput, AReaderThatIsGoneEndsTheOutputAndItIsAbandoned) {
  NoSigpipe no_sigpipe;
  {
    // Gone after the first lines.
    Pipe pipe;
    LineOutput out(pipe.fd[1]);
    EXPECT_EQ(out.put("one\n"), Put::written);
    pipe.close_reader();
    EXPECT_EQ(out.put("two\n"), Put::gone);
    EXPECT_EQ(out.put("three\n"), Put::gone);
    EXPECT_TRUE(is_dev_null(pipe.fd[1]));
    EXPECT_EQ(::fcntl(pipe.fd[1], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  {
    // Gone before the first line.
    Pipe pipe;
    pipe.close_reader();
    LineOutput out(pipe.fd[1]);
    EXPECT_EQ(out.put("one\n"), Put::gone);
    EXPECT_TRUE(is_dev_null(pipe.fd[1]));
  }
}

TEST(LineOutput, ASocketGetsALineOnlyWhenItCanTakeOne) {
  NoSigpipe no_sigpipe;
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
  LineOutput out(s[0]);
  EXPECT_EQ(out.put("one\n"), Put::written);
  char buf[16] = {};
  EXPECT_EQ(::read(s[1], buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf), "one\n");
  // Filled by someone else: the line is dropped, not waited for.
  ASSERT_EQ(::fcntl(s[0], F_SETFL, O_NONBLOCK), 0);
  const std::string chunk(4096, 'f');
  while (::write(s[0], chunk.data(), chunk.size()) > 0) {
  }
  EXPECT_EQ(out.put("two\n"), Put::dropped);
  ::close(s[1]);
  EXPECT_EQ(out.put("three\n"), Put::gone);
  EXPECT_TRUE(is_dev_null(s[0]));
  ::close(s[0]);
}

TEST(LineOutput, AFileIsWrittenAsUsual) {
  test::TempDir dir;
  const std::string path = dir / "lines";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    LineOutput out(fd);
    const std::string longer = line_of(3 * PIPE_BUF, 'L');
    EXPECT_EQ(out.put("one\n"), Put::written);
    EXPECT_EQ(out.put(longer), Put::written);
    EXPECT_EQ(test::read_file(path), "one\n" + longer);
  }
  ::close(fd);
  // A descriptor that is not open is no output.
  LineOutput closed(fd);
  EXPECT_EQ(closed.put("one\n"), Put::gone);
}

}  // namespace
}  // namespace upd
