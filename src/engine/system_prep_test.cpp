/*
 * Tests the system preparation steps against a fixture that records shell commands and sleeps,
 * holds the files under a host root and injects faults. Each test seeds the mount table with put,
 * sometimes adds faults, runs the step with standard output and error captured, then compares the
 * command log, printed lines, total sleep, the mount table and the update log. A parameterized
 * suite covers tables whose AI entries never come free and so reach the forced kill.
 */
#include "engine/system_prep.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/engine_fixture.h"
#include "support/system_prep_steps.h"

namespace upd::test {
namespace {

constexpr const char* kBaseMounts =
    "/dev/root / squashfs ro,relatime 0 0\n"
    "tmpfs /dev/shm tmpfs rw,relatime 0 0\n";
constexpr const char* kNand4Mount = "ubi1:ai /mnt/nand4 ubifs rw,relatime 0 0\n";
constexpr const char* kNand5Mount = "ubi1:ai2 /mnt/nand5 ubifs rw,relatime 0 0\n";
constexpr const char* kLookAlikeMount = "/dev/sda1 /media/nand45 vfat rw 0 0\n";

// Each pause of kPrepSleepUs shows up in the command log as this line.
constexpr const char* kSleep = "sleep 2000000\n";
constexpr const char* kDetach = "ubidetach -d 1 /dev/ubi_ctrl\n";
// The exact log of kill_app_process; unmounts go through the platform, not through commands, so
// none appear here.
constexpr const char* kKill =
    "lsof | grep nand > /mnt/nand/lsof.txt\n"
    "killall -9 anprd;\n"
    "killall -9 anprd_tw\n"
    "killall -9 anprd_can\n"
    "killall -9 anprd_chn\n"
    "killall -9 visaged\n"
    "killall -9 mediasrvd\n"
    "sleep 2000000\n"
    "ubidetach -d 1 /dev/ubi_ctrl\n";

std::string repeat(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// Rebuilds the line umount_ai_part prints for each mount-table entry it reads.
std::string dir_lines(const std::vector<std::string>& dirs) {
  std::string lines;
  for (const auto& d : dirs) lines += "====== mnt_dir:[" + d + "] ======= \n";
  return lines;
}

class SystemPrep : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // The directories must exist because unmount_ai_points unmounts only the mount points that
    // exist; /mnt/nand receives lsof.txt and upfw.log.
    std::filesystem::create_directories(host("/mnt/nand4"));
    std::filesystem::create_directories(host("/mnt/nand5"));
    std::filesystem::create_directories(host("/mnt/nand"));
  }
  int umount_captured() {
    int result = 0;
    capture([&] { result = umount_ai_part(platform()); }, &out_, &err_);
    return result;
  }
  std::string out_, err_;
};

TEST_F(SystemPrep, CleanMemoryDropsCachesThenSyncs) {
  EXPECT_EQ(clean_memory(platform()), 0);
  EXPECT_EQ(commands(), "echo 3 > /proc/sys/vm/drop_caches\nsync\n");
}

// The injected status makes the cache drop fail, so sync is never run.
TEST_F(SystemPrep, CleanMemoryRefusedSkipsSync) {
  faults("command echo status=1\n");
  std::string out, err;
  int result = 0;
  capture([&] { result = clean_memory(platform()); }, &out, &err);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(err, "clean memory error!\n");
  EXPECT_EQ(commands(), "echo 3 > /proc/sys/vm/drop_caches\n");
}

TEST_F(SystemPrep, NoAiMountOnePassNoSleep) {
  put("/proc/mounts", kBaseMounts);
  EXPECT_EQ(umount_captured(), 0);
  EXPECT_EQ(out_, dir_lines({"/", "/dev/shm"}));
  EXPECT_EQ(err_, "");
  EXPECT_EQ(commands(), kDetach);
  EXPECT_EQ(cam_.sim().slept_us(), 0u);
}

TEST_F(SystemPrep, FreeAiMountsUnmountedInFirstPass) {
  put("/proc/mounts", std::string(kBaseMounts) + kNand4Mount + kNand5Mount);
  EXPECT_EQ(umount_captured(), 0);
  // The first pass still reads the nand5 entry that its nand4 match unmounted.
  EXPECT_EQ(out_, dir_lines({"/", "/dev/shm", "/mnt/nand4", "/mnt/nand5", "/", "/dev/shm"}));
  EXPECT_EQ(err_, "");
  // Pass 1 matches nand4 and nand5 and sleeps after each; pass 2 finds no AI entry, so it adds no
  // sleep before the detach.
  EXPECT_EQ(commands(), std::string(kSleep) + kSleep + kDetach);
  EXPECT_EQ(get("/proc/mounts"), kBaseMounts);
  EXPECT_FALSE(file_exists(host("/mnt/nand/upfw.log")));
}

struct StuckCase {
  const char* name;
  std::string mounts;
  std::vector<std::string> dirs;  // the mount directories, in table order
  std::string faults;
  // OneStuck has one match per pass, so the 16th match ends pass 16 after 3 entries; TwoStuck has
  // two per pass, so it ends pass 8 after 4 entries.
  int passes;          // mount-table passes until the 16th match
  int last_pass_dirs;  // directories that the last pass printed
};

class SystemPrepStuck : public SystemPrep, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(SystemPrepStuck, ForcedKillAtSixteenthMatch) {
  const StuckCase& c = GetParam();
  put("/proc/mounts", c.mounts);
  faults(c.faults);
  EXPECT_EQ(umount_captured(), -17);

  const std::vector<std::string> last(c.dirs.begin(), c.dirs.begin() + c.last_pass_dirs);
  // Full passes are printed passes-1 times, then the last pass is cut off at the matching entry.
  EXPECT_EQ(out_, repeat(dir_lines(c.dirs), c.passes - 1) + dir_lines(last));
  EXPECT_EQ(err_, "Umount ai part more than 30.Umount ai partition more than 30.");
  // The 16th match returns before its own sleep, so the loop leaves 15 sleeps and kKill adds the
  // 16th, giving the 16 × 2000000 us checked next.
  EXPECT_EQ(commands(), repeat(kSleep, 15) + kKill);
  EXPECT_EQ(cam_.sim().slept_us(), 16u * 2000000u);
  const std::string log = get("/mnt/nand/upfw.log");
  // The log is 512 bytes: the code text at its start and the message at byte 256, each
  // NUL-terminated.
  ASSERT_EQ(log.size(), 512u);
  EXPECT_EQ(std::string(log.c_str()), "255\n");
  EXPECT_EQ(std::string(log.c_str() + 256), "Umount ai part more than 30.");
  // The table is expected to end as seeded, even after the forced kill unmounts once more.
  EXPECT_EQ(get("/proc/mounts"), c.mounts);  // nothing came free
}

const std::vector<std::string> kBaseDirs = {"/", "/dev/shm"};
std::vector<std::string> with(std::vector<std::string> dirs, std::vector<std::string> more) {
  dirs.insert(dirs.end(), more.begin(), more.end());
  return dirs;
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, SystemPrepStuck,
    ::testing::Values(
        StuckCase{"OneStuck", std::string(kBaseMounts) + kNand4Mount,
                  with(kBaseDirs, {"/mnt/nand4"}), "umount /mnt/nand4 errno=EBUSY\n", 16, 3},
        // Two matches per pass: the 16th comes with the second entry of pass 8.
        StuckCase{"TwoStuck", std::string(kBaseMounts) + kNand4Mount + kNand5Mount,
                  with(kBaseDirs, {"/mnt/nand4", "/mnt/nand5"}),
                  "umount /mnt/nand4 errno=EBUSY\numount /mnt/nand5 errno=EBUSY\n", 8, 4},
        // Counted as an AI mount, but only /mnt/nand4 and /mnt/nand5 are unmounted.
        StuckCase{"LookAlike", std::string(kBaseMounts) + kLookAlikeMount,
                  with(kBaseDirs, {"/media/nand45"}), "", 16, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// The forced kill frees what the killed processes held: the AI file
// systems are unmounted once more before UBI device 1 is detached.
TEST_F(SystemPrep, ForcedKillUnmountsWhatTheKilledProcessesHeld) {
  put("/proc/mounts", std::string(kBaseMounts) + kNand4Mount);
  // The first 16 unmounts of /mnt/nand4 fail, one per match; the 17th, made by kill_app_process,
  // succeeds and removes the entry.
  faults("umount /mnt/nand4 errno=EBUSY times=16\n");
  EXPECT_EQ(umount_captured(), -17);
  EXPECT_EQ(commands(), repeat(kSleep, 15) + kKill);
  EXPECT_EQ(get("/proc/mounts"), kBaseMounts);
}

// With no /proc/mounts file the read fails at once: nothing is printed, and not even the detach
// runs.
TEST_F(SystemPrep, MountTableUnreadable) {
  EXPECT_EQ(umount_captured(), -17);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "Open /proc/mounts failed.");
  EXPECT_EQ(commands(), "");
}

TEST_F(SystemPrep, KillAppProcessCommandsInOrder) {
  EXPECT_EQ(kill_app_process(platform()), 0);
  EXPECT_EQ(commands(), kKill);
}

}  // namespace
}  // namespace upd::test
