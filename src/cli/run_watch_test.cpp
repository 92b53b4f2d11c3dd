// The JSON progress of an update run on a real pipe whose reader stalls and
// takes up again: the run runs on in this process, and the reader acts on
// the pipe whenever the program reads the virtual camera's fake clock, so
// what it misses is the same on every run. The lines it gets are the run's
// own lines, whole, and the result line counts the ones it missed
// ("dropped_lines"); a reader that keeps up gets every line, byte for byte,
// and no count.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/run.h"
#include "support/cli_fixture.h"
#include "support/json_docs.h"
#include "support/platform_wrapper.h"
#include "support/test_util.h"
#include "support/update_run_fixture.h"

namespace upd::test {
namespace {

using nlohmann::json;

// The reader of a pipe: at every clock reading of the program it takes
// everything the pipe holds, until it has `stall_after` lines; from then on
// nothing, until the clock reading `resume_at`.
class StallingReader : public PlatformWrapper {
 public:
  StallingReader(Platform& sim, int fd, size_t stall_after, uint64_t resume_at)
      : PlatformWrapper(sim), fd_(fd), stall_after_(stall_after), resume_at_(resume_at) {}

  uint64_t monotonic_us() override {
    ++readings_;
    if (lines() < stall_after_ || readings_ >= resume_at_) take();
    return PlatformWrapper::monotonic_us();
  }
  void take() {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
  }
  const std::string& text() const { return text_; }

 private:
  size_t lines() const { return static_cast<size_t>(std::count(text_.begin(), text_.end(), '\n')); }

  int fd_;
  size_t stall_after_;
  uint64_t resume_at_;
  uint64_t readings_ = 0;
  std::string text_;
};

int run_progress_to(int fd) {
  Argv a({"-u", "--progress=json", "--progress-fd", std::to_string(fd)});
  return capture([&] { return update_main(platform(), a.argc(), a.argv()); }).result;
}

TEST(ProgressChannel, TheResultLineCountsTheLinesAStalledReaderMissed) {
  // Every line of the run, written to a file.
  std::vector<std::string> all;
  {
    UpdateCamera cam(progress_camera_spec());
    cam.put_image(progress_image_spec());
    TempDir dir;
    const int fd = ::open((dir / "lines").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(run_progress_to(fd), 0);
    ::close(fd);
    all = lines_with_ends(read_file(dir / "lines"));
  }
  ASSERT_GT(all.size(), 50u);
  // The clock readings of the whole run (a tick each, no sleeps).
  const uint64_t readings = json::parse(all.back())["time_us"].get<uint64_t>() / 1000;
  const std::vector<std::string> progress(all.begin(), all.end() - 1);

  struct Case {
    const char* name;
    size_t stall_after;
    uint64_t resume_at;
    bool misses;
  };
  const Case cases[] = {
      {"a reader that keeps up", SIZE_MAX, 0, false},
      {"stalls after 3 lines, takes up again at two thirds", 3, readings * 2 / 3, true},
      {"stalls after 20 lines, takes up again before the result", 20, readings, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateCamera cam(progress_camera_spec());
    cam.put_image(progress_image_spec());
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(p[1], F_SETPIPE_SZ, 4096), 4096);
    ASSERT_EQ(::fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
    StallingReader reader(cam.sim(), p[0], c.stall_after, c.resume_at);
    Platform* previous = set_platform(&reader);
    const int status = run_progress_to(p[1]);
    set_platform(previous);
    ::close(p[1]);
    reader.take();
    ::close(p[0]);
    EXPECT_EQ(status, 0);
    keep_progress_lines(reader.text());

    std::vector<std::string> got = lines_with_ends(reader.text());
    ASSERT_FALSE(got.empty());
    const std::string result = got.back();
    got.pop_back();
    // The lines got are the run's lines, some left out.
    EXPECT_TRUE(is_subsequence(got, progress)) << reader.text();
    const size_t missed = progress.size() - got.size();
    EXPECT_EQ(missed != 0, c.misses) << missed;
    std::string want = all.back();
    if (missed != 0) want.insert(want.size() - 2, ",\"dropped_lines\":" + std::to_string(missed));
    EXPECT_EQ(result, want);
  }
}

}  // namespace
}  // namespace upd::test
