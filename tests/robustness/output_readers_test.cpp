// Readers of the program's outputs that stop reading or go away in the
// middle of an update: the machine progress (--progress-fd, --progress=json
// on standard error, and --progress-fd 3 3>&1, which shares standard
// output's pipe) and the human text on standard output and standard error.
// update-sim runs as a process of its own with real pipes; the reader takes
// the output line by line and, at a chosen line, stops reading for good or
// closes its end. The run must end as it ends with a reader that takes
// everything: the same exit status, update log and flash, the new slot
// booting by the boot loader's reading of the environment. What the reader
// got is whole lines of what the run wrote, and the result line counts the
// progress lines the reader did not get.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "robustness/boot_check.h"
#include "support/json_docs.h"
#include "support/test_util.h"
#include "support/update_run_fixture.h"

namespace upd::test {
namespace {

using nlohmann::json;

// The output the reader under test reads.
enum class Channel {
  progress_fd,         // -u --progress=json --progress-fd 3
  progress_stderr,     // -u --progress=json (standard error)
  progress_fd_stdout,  // -u --progress=json --progress-fd 3 3>&1
  stdout_text,         // -u (standard output)
  stderr_text,         // -u (standard error)
};

enum class Reader { takes_all, stops, goes_away };

const char* channel_name(Channel c) {
  switch (c) {
    case Channel::progress_fd: return "--progress-fd 3";
    case Channel::progress_stderr: return "--progress=json on standard error";
    case Channel::progress_fd_stdout: return "--progress-fd 3 3>&1";
    case Channel::stdout_text: return "standard output";
    case Channel::stderr_text: return "standard error";
  }
  return "";
}

std::vector<std::string> channel_args(Channel c) {
  switch (c) {
    case Channel::progress_fd:
    case Channel::progress_fd_stdout: return {"-u", "--progress=json", "--progress-fd", "3"};
    case Channel::progress_stderr: return {"-u", "--progress=json"};
    case Channel::stdout_text:
    case Channel::stderr_text: return {"-u"};
  }
  return {};
}

// The smallest pipe Linux makes: a page. A reader that stops reading then
// leaves room for about 30 progress lines.
constexpr int kSmallPipe = 4096;
// Longest wait for a run whose reader stopped (it never needs it).
constexpr int kRunLimitMs = 120000;

struct ReaderRun {
  int status = -1;       // exit status; -1: the run was held and killed
  std::string taken;     // what the reader read before it stopped or went
  std::string rest;      // what the pipe still held when the run ended
  std::string out, err;  // the files of the outputs not under test
};

// Reads one byte at a time until `lines` line ends (or the end).
void read_lines(int fd, size_t lines, std::string* into) {
  size_t seen = 0;
  char c;
  while (seen < lines && ::read(fd, &c, 1) == 1) {
    into->push_back(c);
    if (c == '\n') ++seen;
  }
}

void read_to_end(int fd, std::string* into) {
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) into->append(buf, static_cast<size_t>(n));
}

// Waits for `pid`, at most kRunLimitMs; a run still going then is killed
// (status -1).
int wait_run(pid_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = true;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    ended = ::poll(&p, 1, kRunLimitMs) == 1;
    ::close(pidfd);
  }
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!ended) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The descriptors of the run: the pipe of the output under test on the
// descriptors it is, files on the others.
void set_child_descriptors(Channel c, int pipe_end, const TempDir& dir) {
  const int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, 0);
  const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(c == Channel::stdout_text || c == Channel::progress_fd_stdout ? pipe_end : out, 1);
  ::dup2(c == Channel::progress_stderr || c == Channel::stderr_text ? pipe_end : err, 2);
  if (c == Channel::progress_fd || c == Channel::progress_fd_stdout) ::dup2(pipe_end, 3);
  for (int fd = 4; fd < 64; ++fd) ::close(fd);
}

// update-sim on the camera at `root` with the output of `c` read by
// `reader`, which stops or goes after `line` lines.
ReaderRun run_with_reader(const std::string& root, Channel c, Reader reader, size_t line) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  // A reader of the human text that stops reading holds the run when the
  // text fills the pipe (it stays blocking); a run's text fits in a pipe
  // of the usual size. The progress gets the smallest pipe.
  const bool text = c == Channel::stdout_text || c == Channel::stderr_text;
  if (!text) ::fcntl(p[1], F_SETPIPE_SZ, kSmallPipe);
  TempDir dir;
  std::vector<std::string> words;
  const char* emulator = std::getenv("UPDATE_TEST_EMULATOR");
  if (emulator != nullptr && *emulator != '\0') words.push_back(emulator);
  words.push_back(UPDATE_SIM_BIN);
  for (const std::string& a : channel_args(c)) words.push_back(a);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    set_child_descriptors(c, p[1], dir);
    ::setenv("UPDATE_SIM_ROOT", root.c_str(), 1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(p[1]);
  ReaderRun r;
  read_lines(p[0], reader == Reader::takes_all ? SIZE_MAX : line, &r.taken);
  if (reader == Reader::goes_away) ::close(p[0]);
  r.status = wait_run(pid);
  if (reader == Reader::stops) read_to_end(p[0], &r.rest);
  if (reader != Reader::goes_away) ::close(p[0]);
  r.out = read_file(dir / "out");
  r.err = read_file(dir / "err");
  return r;
}

// The progress lines in `text`. On standard output a line may follow text
// that the program printed without a line end ("nand_flash_write_file==="
// before the erase program runs).
std::vector<std::string> progress_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& l : lines_with_ends(text)) {
    const size_t at = l.find("{\"event\":");
    if (at != std::string::npos) lines.push_back(l.substr(at));
  }
  return lines;
}

// The camera after a run: every partition's bytes and the update log.
struct CameraAfter {
  std::vector<std::string> devices;
  std::string log;
};

CameraAfter camera_after(const UpdateCamera& cam) {
  return {all_devices(cam), read_file(cam.path("/mnt/nand/upfw.log"))};
}

// The new slot boots: the boot loader's reading of the environment names
// slot 2, whose kernel and root filesystem are the image's.
void expect_new_slot_boots(const UpdateCamera& cam) {
  KnownContents known;
  for (const auto& [index, part] : {std::pair{UPFW_KER, "ker2"}, std::pair{UPFW_FS, "fs2"}}) {
    const img_entry& e = cam.header().entries[index];
    known[part].push_back({e.version, e.size, e.crc32});
  }
  const BootVerdict boot = boot_camera(cam, known);
  EXPECT_TRUE(boot.bootable) << boot.why;
  EXPECT_EQ(boot.slot, 2);
}

// The progress the reader got: whole lines, the run's own lines with some
// left out; a result line that arrived counts those left out.
void expect_progress_taken(const ReaderRun& r, const ReaderRun& all) {
  const std::vector<std::string> want = progress_lines(all.taken);
  ASSERT_GT(want.size(), 40u);
  const std::string got_text = r.taken + r.rest;
  std::string kept;
  std::vector<std::string> got = progress_lines(got_text);
  for (const std::string& l : got) {
    EXPECT_EQ(l.back(), '\n') << "a progress line without its end: " << l;
    json parsed;
    EXPECT_NO_THROW(parsed = json::parse(l)) << l;
    kept += l;
  }
  keep_progress_lines(kept);
  const bool result = !got.empty() && got.back().find("\"event\":\"result\"") != std::string::npos;
  std::string result_line;
  if (result) {
    result_line = got.back();
    got.pop_back();
  }
  const std::vector<std::string> want_progress(want.begin(), want.end() - 1);
  EXPECT_TRUE(is_subsequence(got, want_progress)) << got_text;
  if (result) {
    json expected = json::parse(want.back());
    const size_t dropped = want_progress.size() - got.size();
    if (dropped != 0) expected["dropped_lines"] = dropped;
    EXPECT_EQ(json::parse(result_line), expected);
  }
}

class OutputReaders : public ::testing::Test {
 protected:
  // A camera on slot 1 with the image in place, updated in some 60
  // progress lines, twice what the small pipe holds.
  static std::unique_ptr<UpdateCamera> ready_camera() {
    auto cam = std::make_unique<UpdateCamera>(progress_camera_spec());
    cam->put_image(progress_image_spec());
    return cam;
  }
};

TEST_F(OutputReaders, NoReaderEndsOrHoldsTheRun) {
  struct Case {
    Channel channel;
    Reader reader;
    size_t line;  // the reader stops or goes after this many lines
  };
  const Case cases[] = {
      {Channel::progress_fd, Reader::stops, 1},
      {Channel::progress_fd, Reader::stops, 20},
      {Channel::progress_fd, Reader::goes_away, 1},
      {Channel::progress_fd, Reader::goes_away, 20},
      {Channel::progress_stderr, Reader::stops, 5},
      {Channel::progress_stderr, Reader::goes_away, 5},
      {Channel::progress_stderr, Reader::goes_away, 30},
      {Channel::progress_fd_stdout, Reader::stops, 3},
      {Channel::progress_fd_stdout, Reader::goes_away, 45},
      {Channel::stdout_text, Reader::stops, 3},
      {Channel::stdout_text, Reader::goes_away, 0},
      {Channel::stdout_text, Reader::goes_away, 3},
      {Channel::stdout_text, Reader::goes_away, 20},
      {Channel::stderr_text, Reader::goes_away, 0},
  };
  // With a reader that takes everything: the run every other one must equal.
  std::map<Channel, std::pair<ReaderRun, CameraAfter>> with_reader;
  for (const Channel c : {Channel::progress_fd, Channel::progress_stderr, Channel::progress_fd_stdout,
                          Channel::stdout_text, Channel::stderr_text}) {
    SCOPED_TRACE(channel_name(c));
    const auto cam = ready_camera();
    const ReaderRun all = run_with_reader(cam->root(), c, Reader::takes_all, 0);
    EXPECT_EQ(all.status, 0) << all.err;
    expect_new_slot_boots(*cam);
    with_reader[c] = {all, camera_after(*cam)};
  }
  const std::regex address("map_base=0x[0-9a-f]+");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(channel_name(c.channel)) +
                 (c.reader == Reader::stops ? ", stops after line " : ", goes away after line ") +
                 std::to_string(c.line));
    const auto& [all, all_after] = with_reader.at(c.channel);
    const auto cam = ready_camera();
    const ReaderRun r = run_with_reader(cam->root(), c.channel, c.reader, c.line);
    EXPECT_EQ(r.status, all.status) << r.err;
    const CameraAfter after = camera_after(*cam);
    EXPECT_EQ(after.log, all_after.log);
    EXPECT_TRUE(after.devices == all_after.devices);
    expect_new_slot_boots(*cam);
    EXPECT_EQ(lines_with_ends(r.taken).size(), c.line);
    if (c.channel == Channel::stdout_text || c.channel == Channel::stderr_text) {
      // The reader got the run's first lines; the rest was lost.
      const std::string text = std::regex_replace(r.taken + r.rest, address, "");
      EXPECT_EQ(std::regex_replace(all.taken, address, "").substr(0, text.size()), text);
    } else {
      expect_progress_taken(r, all);
    }
  }
}

}  // namespace
}  // namespace upd::test
