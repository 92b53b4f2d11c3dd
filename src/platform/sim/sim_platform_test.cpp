/*
 * Exercises SimPlatform against a fresh TempDir root per test: camera paths re-rooted inside it,
 * file calls returning the same results and errno values as the system, commands and sleeps
 * recorded in sim/commands.log, and the update-sim binary refusing to start without a usable
 * UPDATE_SIM_ROOT.
 */
#include "platform/sim/sim_platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/test_util.h"

namespace upd {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

TEST(SimPlatformPaths, AbsolutePathsStayInsideTheRoot) {
  TempDir dir;
  // The root is given with a trailing slash to check that it is trimmed before host paths are
  // built.
  SimPlatform sim(dir.path() + "/");
  const struct {
    const char* camera;
    std::string host;
  } cases[] = {
      {"/dev/mtd1", dir / "dev/mtd1"},
      {"/proc/cmdline", dir / "proc/cmdline"},
      {"/mnt/nand/../nand/./upfw.log", dir / "mnt/nand/upfw.log"},
      {"/../../etc/passwd", dir / "etc/passwd"},
      {"/tmp/../../../..", dir.path()},
      {"//dev//shm/", dir / "dev/shm"},
      {"image.bin", "image.bin"},
      {"../x", "../x"},
  };
  for (const auto& c : cases) EXPECT_EQ(sim.host_path(c.camera), c.host) << c.camera;
}

TEST(SimPlatformFiles, ReadWriteSeekAndErrnoLikeTheSystem) {
  TempDir dir;
  SimPlatform sim(dir.path());
  write_file(dir / "tmp/a.txt", "hello world");

  errno = 0;
  EXPECT_EQ(sim.open("/tmp/missing", O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  // Creating a file in a missing directory fails with ENOENT, as open(2) does.
  EXPECT_EQ(sim.open("/nodir/new", O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, ENOENT);

  const int fd = sim.open("/tmp/../tmp/a.txt", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  char buf[16] = {};
  EXPECT_EQ(sim.read(fd, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(sim.seek(fd, 0, SEEK_END), 11);
  // After seeking to the end at 11, "!" is appended and pwrite at 6 replaces 'w', giving "hello
  // World!" of 12 bytes.
  EXPECT_EQ(sim.write(fd, "!", 1), 1);
  EXPECT_EQ(sim.pwrite(fd, "W", 1, 6), 1);
  EXPECT_EQ(sim.pread(fd, buf, 16, 6), 6);
  EXPECT_EQ(std::string(buf, 6), "World!");
  uint64_t size = 0;
  EXPECT_EQ(sim.file_size(fd, &size), 0);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(sim.fchmod(fd, 0600), 0);
  EXPECT_EQ(sim.close(fd), 0);
  // After the first close the descriptor is unknown, so closing or reading it again fails with
  // EBADF.
  EXPECT_EQ(sim.close(fd), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(sim.read(fd, buf, 1), -1);
  EXPECT_EQ(errno, EBADF);

  struct stat st;
  ASSERT_EQ(::stat((dir / "tmp/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(dir / "tmp/a.txt"), "hello World!");

  EXPECT_EQ(sim.exists("/tmp/a.txt"), 0);
  EXPECT_EQ(sim.unlink("/tmp/a.txt"), 0);
  EXPECT_EQ(sim.exists("/tmp/a.txt"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(sim.unlink("/tmp/a.txt"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(SimPlatformCommands, CommandsAndSleepsAreLogged) {
  TempDir dir;
  SimPlatform sim(dir.path());
  EXPECT_EQ(sim.run_command("sync"), 0);
  sim.sleep_us(2000000);
  EXPECT_EQ(test::stderr_of([&] { EXPECT_EQ(sim.run_command("frobnicate --all  \n"), 127); }),
            "sh: frobnicate: not found\n");
  sim.sleep_us(100);
  EXPECT_EQ(sim.run_command("killall -9 anprd;"), 0);
  EXPECT_EQ(sim.slept_us(), 2000100u);
  // The log keeps lines in call order with sleeps interleaved. The unknown command's trailing
  // blanks and newline are trimmed, while "killall -9 anprd;" keeps its semicolon.
  EXPECT_EQ(read_file(dir / "sim/commands.log"),
            "sync\nsleep 2000000\nfrobnicate --all\nsleep 100\nkillall -9 anprd;\n");
}

TEST(SimPlatformStart, MissingRootStopsWithStatusTwo) {
  TempDir dir;
  write_file(dir / "file", "x");
  const struct {
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {{{"-UPDATE_SIM_ROOT", ""}}, "update-sim: UPDATE_SIM_ROOT is not set\n"},
      {{{"UPDATE_SIM_ROOT", dir / "file"}},
       "update-sim: UPDATE_SIM_ROOT is not a directory: " + (dir / "file") + "\n"},
      {{{"UPDATE_SIM_ROOT", dir / "none"}},
       "update-sim: UPDATE_SIM_ROOT is not a directory: " + (dir / "none") + "\n"},
  };
  for (const auto& c : cases) {
    // In each case the binary exits with status 2, writes nothing to standard output and prints
    // one line naming the problem on standard error.
    const auto r = test::run_program(UPDATE_SIM_BIN, {"-h"}, c.env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace upd
