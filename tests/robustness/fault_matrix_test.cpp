// The fault matrix of the update run: every MTD driver request and every
// shell command the run makes is made to fail, at the first and the last
// place of each phase where it is used. The run's result code is the one its
// phase documents, the failure's message is printed, and the camera keeps
// booting its running slot with every component before the failing one
// recorded and every later partition untouched.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "support/update_run_fixture.h"
#include "support/platform_wrapper.h"
#include "robustness/boot_check.h"

namespace upd::test {
namespace {

// One request or command the run made: the fault rule's OP and TARGET.
struct Call {
  std::string op;
  std::string target;
};

// Forwards everything to the virtual camera and records the MTD requests
// and shell commands, named as the camera's fault rules name them.
class RecordingPlatform : public PlatformWrapper {
 public:
  explicit RecordingPlatform(SimPlatform& sim) : PlatformWrapper(sim) {}
  std::vector<Call> calls;

  int open(const char* path, int flags, unsigned mode) override {
    const int fd = PlatformWrapper::open(path, flags, mode);
    note("open", path);
    if (fd >= 0) paths_[fd] = path;
    return fd;
  }
  int close(int fd) override {
    note_fd("close", fd);
    paths_.erase(fd);
    return PlatformWrapper::close(fd);
  }
  ssize_t read(int fd, void* b, size_t n) override {
    return note_fd("read", fd), PlatformWrapper::read(fd, b, n);
  }
  ssize_t write(int fd, const void* b, size_t n) override {
    return note_fd("write", fd), PlatformWrapper::write(fd, b, n);
  }
  ssize_t pread(int fd, void* b, size_t n, uint64_t o) override {
    return note_fd("pread", fd), PlatformWrapper::pread(fd, b, n, o);
  }
  ssize_t pwrite(int fd, const void* b, size_t n, uint64_t o) override {
    return note_fd("pwrite", fd), PlatformWrapper::pwrite(fd, b, n, o);
  }
  int64_t seek(int fd, int64_t o, int w) override {
    return note_fd("seek", fd), PlatformWrapper::seek(fd, o, w);
  }
  int mtd_get_info(int fd, MtdInfo* i) override {
    return note_fd("getinfo", fd), PlatformWrapper::mtd_get_info(fd, i);
  }
  int mtd_get_bad_block(int fd, uint64_t o) override {
    return note_fd("badblock", fd), PlatformWrapper::mtd_get_bad_block(fd, o);
  }
  int mtd_unlock(int fd, const EraseRange& r) override {
    return note_fd("unlock", fd), PlatformWrapper::mtd_unlock(fd, r);
  }
  int mtd_erase(int fd, const EraseRange& r) override {
    return note_fd("erase", fd), PlatformWrapper::mtd_erase(fd, r);
  }
  int mtd_lock(int fd, const EraseRange& r) override {
    return note_fd("lock", fd), PlatformWrapper::mtd_lock(fd, r);
  }

 protected:
  int do_run_command(const char* command) override {
    calls.push_back({"command", command});
    return PlatformWrapper::do_run_command(command);
  }
  int do_read_command_output(const char* command,
                             const std::function<bool(const char*)>& on_piece) override {
    calls.push_back({"popen", command});
    return PlatformWrapper::do_read_command_output(command, on_piece);
  }

 private:
  // Every open is recorded: the write trace file's open marks a writer.
  void note(const char* op, const std::string& path) { calls.push_back({op, path}); }
  void note_fd(const char* op, int fd) {
    const auto it = paths_.find(fd);
    if (it != paths_.end() && it->second.rfind("/dev/mtd", 0) == 0) calls.push_back({op, it->second});
  }
  std::map<int, std::string> paths_;
};

// The components an update of update_image_spec writes from slot 1, in
// order, with their component bits and target partitions.
struct Target {
  int index;
  unsigned bit;
  const char* part;
};
constexpr Target kTargets[] = {
    {UPFW_BLD, 0x100, "uboot"}, {UPFW_KER, 0x200, "ker2"}, {UPFW_FS, 0x400, "fs2"}, {UPFW_AI, 0x80, "ai"}};

// A place in the run: the phase and, inside a component, which one.
struct Place {
  // "facts", "plan" (a target checked before anything is erased),
  // "plan-env" (the environment checked), "plan-compare" (the bootloader
  // and AI partition read to see whether they change), "prepare",
  // "compare" (that read again right before the write), "write",
  // "verify", "record", "switch"
  std::string phase;
  int component = -1; // index into kTargets
};

// The result code that a failure of `call` at `place` gives, and the message.
struct Expect {
  int code;
  std::string message;
};

Expect expected_failure(const Call& call, const Place& place) {
  const bool command = call.op == "command" || call.op == "popen";
  if (place.phase == "facts") return {-4, "get_mtd_info faild!\n"};
  if (place.phase == "plan") {
    // The writer's checks before its erase, made for every target first.
    static const std::map<std::string, Expect> check = {
        {"open", {2, "open flash: "}},
        {"getinfo", {3, "MEMGETINFO: "}},
        {"badblock", {8, "ioctl get bad block: "}},
    };
    const auto it = check.find(call.op);
    if (it == check.end()) return {0, "update success"};
    return {static_cast<int>(kTargets[place.component].bit | 0x800 |
                             static_cast<unsigned>(it->second.code)),
            it->second.message};
  }
  // An environment that cannot be committed refuses the run with the code
  // of the first record commit, the bootloader's.
  if (place.phase == "plan-env") return {static_cast<int>(kTargets[0].bit | 17), "set firmware info  faild!\n"};
  if (place.phase == "plan-compare" || place.phase == "compare") {
    return {0, "update success"};  // a partition that cannot be compared is rewritten
  }
  if (place.phase == "prepare" || call.op == "unlock" || call.op == "lock" ||
      (command && call.target.rfind("/usr/sbin/flash_erase", 0) != 0)) {
    return {0, "update success"};  // results that never stop the run
  }
  const unsigned bit = place.component >= 0 ? kTargets[place.component].bit : 0;
  if (place.phase == "write") {
    if (call.op == "close") return {0, "update success"};
    static const std::map<std::string, Expect> writer = {
        {"command", {1, "Fail on erase mtd device!\n"}}, {"open", {2, "open flash: "}},
        {"getinfo", {3, "MEMGETINFO: "}},                {"badblock", {8, "ioctl get bad block: "}},
        {"pwrite", {10, "Pwrite file to mtd fail.\n"}},
    };
    const Expect e = writer.at(call.op);
    return {static_cast<int>(bit | 0x800 | static_cast<unsigned>(e.code)), e.message};
  }
  if (place.phase == "verify") {
    if (call.op == "close") return {0, "update success"};
    static const std::map<std::string, Expect> verifier = {
        {"open", {2, "open flash: "}},
        {"getinfo", {3, "MEMGETINFO: "}},
        {"badblock", {8, "ioctl get bad block: "}},
        {"pread", {12, "pread mtd: "}},
    };
    const Expect e = verifier.at(call.op);
    return {static_cast<int>(bit | static_cast<unsigned>(e.code)), e.message};
  }
  if (place.phase == "record") {
    return {static_cast<int>(bit | 17), "set firmware info  faild!\n"};
  }
  return {18, "set boot args  faild!\n"};  // "switch": the final commit
}

// Where each call of the uncut run happens. The run first looks up the MTD
// devices (popen), prepares the system, then per component opens the write
// trace file (a writer starts), opens the target device for the writer and
// again for the verifier, whose record commit uses the environment devices;
// environment requests after the last component are the final commit.
std::vector<Place> places_of(const std::vector<Call>& calls, const SimCamera& cam) {
  std::vector<Place> places;
  Place at{"facts"};
  int target_opens = 0;
  const auto target_of = [&](const std::string& dev) {
    for (int t = 0; t < std::ssize(kTargets); ++t) {
      if (cam.device(kTargets[t].part) == dev) return t;
    }
    return -1;
  };
  for (const Call& c : calls) {
    const bool env = c.target == cam.device("env1") || c.target == cam.device("env2");
    const int target = target_of(c.target);
    if (at.phase.rfind("plan", 0) == 0 || (at.phase == "facts" && c.op == "open" && target >= 0)) {
      // The plan: each target checked, the environment, the compares.
      if (c.op == "open" && env) {
        at = {"plan-env"};
      } else if (c.op == "open" && target >= 0) {
        at = {at.phase == "facts" || at.phase == "plan" ? "plan" : "plan-compare", target};
      } else if (c.op == "command") {
        at = {"prepare"};
      }
    } else if (c.op == "open" && at.phase != "facts" && target >= 0 && target != at.component &&
               target > at.component) {
      // The bootloader or AI partition read before its writer starts.
      at.phase = "compare";
    } else if (c.op == "open" && c.target == "/mnt/nand3/update.txt") {
      at = {"write", at.component + 1};
      target_opens = 0;
    } else if (c.op == "command" && at.phase == "facts") {
      at.phase = "prepare";
    } else if (at.component >= 0 && c.op == "open" &&
               c.target == cam.device(kTargets[at.component].part)) {
      if (++target_opens == 2) at.phase = "verify";
    } else if (env && at.phase == "verify") {
      at.phase = "record";
    }
    places.push_back(at);
  }
  return places;
}

TEST(FaultMatrix, EveryRequestAndCommandFailingAtEachPlace) {
  // The uncut run: what it calls and where.
  std::vector<Call> calls;
  std::vector<Place> places;
  std::map<std::string, uint32_t> initial_crc;
  {
    UpdateCamera cam(update_camera_spec(1));
    cam.put_image(update_image_spec());
    RecordingPlatform rec(cam.sim());
    set_platform(&rec);
    cam.set_faults("");
    const UpdateOutput r = cam.run_update();
    set_platform(&cam.sim());
    ASSERT_EQ(r.code, 0) << r.err;
    calls = rec.calls;
    places = places_of(calls, cam);
  }
  // The final commit: environment requests after the last record commit
  // ended. The last component's record commit and the final one are told
  // apart by the environment device's first open after the record's last
  // close of both devices: each commit opens both devices twice, once to
  // check that both copies can take it and once to write them.
  {
    int env_opens = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (places[i].phase != "record" || places[i].component + 1 != std::ssize(kTargets)) continue;
      if (calls[i].op == "open" && (calls[i].target == "/dev/mtd1" || calls[i].target == "/dev/mtd2")) {
        ++env_opens;
      }
      if (env_opens > 4) places[i].phase = "switch";
    }
  }

  // Each (place, request, device) at its first and last use.
  struct Cell {
    size_t index;
    std::string target;  // the rule's target
    uint64_t after;      // matching calls before it
  };
  std::map<std::string, std::vector<Cell>> cells;
  const std::set<std::string> driver_ops = {"open", "close", "read", "write", "pread", "pwrite",
                                            "seek", "getinfo", "badblock", "unlock", "erase",
                                            "lock", "command", "popen"};
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    if (driver_ops.count(c.op) == 0 || (c.op == "open" && c.target.rfind("/dev/mtd", 0) != 0)) continue;
    // A rule names a command by a prefix of its text (one word: its
    // program) and a device by its path.
    const bool command = c.op == "command" || c.op == "popen";
    const std::string target = command ? c.target.substr(0, c.target.find(' ')) : c.target;
    uint64_t after = 0;
    for (size_t j = 0; j < i; ++j) {
      after += calls[j].op == c.op &&
               (command ? calls[j].target.rfind(target, 0) == 0 : calls[j].target == target);
    }
    const std::string key = places[i].phase + "/" + std::to_string(places[i].component) + "/" +
                            c.op + "/" + c.target;
    auto& v = cells[key];
    if (v.size() < 2) {
      v.push_back({i, target, after});
    } else {
      v[1] = {i, target, after};
    }
  }

  size_t tried = 0;
  std::map<int, size_t> by_code;  // faults tried per expected result code
  for (const auto& [key, list] : cells) {
    for (const Cell& cell : list) {
      const Call& c = calls[cell.index];
      const Place& place = places[cell.index];
      const Expect want = expected_failure(c, place);
      std::string rule = c.op + " " + cell.target + " after=" + std::to_string(cell.after) + " times=1";
      if (c.op == "popen") rule += " errno=EIO";
      SCOPED_TRACE(key + ": " + rule);
      UpdateCamera cam(update_camera_spec(1));
      cam.put_image(update_image_spec());
      // Partition contents by their CRC-32 (whole partitions).
      const auto crc_of = [&](const char* part) {
        const std::string bytes = cam.device_bytes(part);
        return crc32(0, bytes.data(), bytes.size());
      };
      std::map<std::string, uint32_t> before;
      for (const Target& t : kTargets) before[t.part] = crc_of(t.part);
      for (const char* p : {"ker1", "fs1"}) before[p] = crc_of(p);
      cam.set_faults(rule + "\n");
      const UpdateOutput r = cam.run_update();
      ++tried;
      ++by_code[want.code];
      EXPECT_EQ(r.code, want.code) << "0x" << std::hex << r.code << "\n" << r.err;
      if (want.code == 0) {
        EXPECT_EQ(cam.flash_env().get("bootargs"), bootargs_for_slot(2));
        continue;
      }
      EXPECT_NE(r.err.find(want.message), std::string::npos) << r.err;
      // The running slot is untouched; so is every partition after the
      // failing component; every component before it is recorded.
      EXPECT_EQ(crc_of("ker1"), before["ker1"]);
      EXPECT_EQ(crc_of("fs1"), before["fs1"]);
      // A refusal of the plan writes nothing at all.
      const bool planned = place.phase.rfind("plan", 0) == 0;
      if (planned) {
        EXPECT_EQ(cam.flash_log(), std::vector<std::string>{});
      }
      const int failing = place.component < 0 || planned ? -1 : place.component;
      for (int t = 0; t < std::ssize(kTargets); ++t) {
        if (place.phase == "facts" || planned || t > failing) {
          EXPECT_EQ(crc_of(kTargets[t].part), before[kTargets[t].part]) << kTargets[t].part;
        }
      }
      KnownContents known;
      for (const char* p : {"ker1", "fs1"}) {
        const uint32_t size = p[0] == 'k' ? 6144 : 10240;
        known[p].push_back({kInstalledFirmware, size, partition_crc(cam, p, size)});
      }
      for (const auto& [index, part] : {std::pair{UPFW_KER, "ker2"}, std::pair{UPFW_FS, "fs2"}}) {
        const img_entry& e = cam.header().entries[index];
        known[part].push_back({e.version, e.size, e.crc32});
      }
      const BootVerdict boot = boot_camera(cam, known);
      EXPECT_TRUE(boot.bootable) << boot.why;
      if (want.code != 18) {
        EXPECT_EQ(boot.slot, 1);
      }
      for (int t = 0; t < failing; ++t) {
        const img_entry& e = cam.header().entries[kTargets[t].index];
        EXPECT_EQ(boot.get(kTargets[t].part), record_text(kTargets[t].part, e.version, e.size, e.date))
            << kTargets[t].part;
      }
    }
  }
  std::printf("fault matrix: %zu calls in the uncut run, %zu places, %zu faults tried\n",
              calls.size(), cells.size(), tried);
  for (const auto& [code, n] : by_code) std::printf("fault matrix: result 0x%x: %zu faults\n", code, n);
  ::testing::Test::RecordProperty("fault_matrix_size", static_cast<int>(tried));
}

}  // namespace
}  // namespace upd::test
