// One writer at a time: the lock on the boot environment device, in-process
// and between real update-sim processes on one virtual camera.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/update_run_fixture.h"
#include "env/env_lock.h"
#include "env/env_store.h"
#include "support/env_copy.h"
#include "support/camera_fixture.h"
#include "support/test_util.h"

namespace upd::test {
namespace {

const std::string kBusy =
    "Error: another update is writing the flash or the boot environment (/dev/mtd1 is locked); "
    "nothing done\n";
constexpr int kBusyStatus = 75;

// The lock as another process holds it: an open file description of its
// own on the device file.
class HostLock {
 public:
  explicit HostLock(const std::string& device) : fd_(::open(device.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~HostLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;
  bool take() { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

 private:
  int fd_;
};

bool lock_is_free(const std::string& device) { return HostLock(device).take(); }

EnvWriterLock::Result acquire_quoting(EnvWriterLock& lock, std::string* err) {
  EnvWriterLock::Result r{};
  *err = stderr_of([&] { r = lock.acquire(); });
  return r;
}

TEST(WriterLock, HeldUntilReleasedWhateverTheStoreOpensAndCloses) {
  SimCamera cam;
  const std::string device = cam.path("/dev/mtd1");
  EnvWriterLock lock(platform());
  std::string err;
  ASSERT_EQ(acquire_quoting(lock, &err), EnvWriterLock::kHeld);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(lock.held());
  EXPECT_FALSE(lock_is_free(device));

  // A load and a commit open and close /dev/mtd1 on handles of their own.
  ASSERT_EQ(hs_env_load(cam.env()), 0);
  ASSERT_EQ(hs_setenv(cam.env(), "bootdelay", "2"), 0);
  hs_env_release(cam.env());
  EXPECT_FALSE(lock_is_free(device));

  // A second taker, even in the same process, is refused at once.
  EnvWriterLock second(platform());
  EXPECT_EQ(acquire_quoting(second, &err), EnvWriterLock::kRefused);
  EXPECT_EQ(err, kBusy);
  EXPECT_FALSE(second.held());

  lock.release();
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(lock_is_free(device));
  EXPECT_EQ(acquire_quoting(second, &err), EnvWriterLock::kHeld);
  EXPECT_EQ(err, "");
}

TEST(WriterLock, MissingDeviceAndFailingLock) {
  {
    SimCamera cam;
    std::remove(cam.path("/dev/mtd1").c_str());
    EnvWriterLock lock(platform());
    std::string err;
    EXPECT_EQ(acquire_quoting(lock, &err), EnvWriterLock::kNoDevice);
    EXPECT_EQ(err, "");
    EXPECT_FALSE(lock.held());
  }
  {
    SimCamera cam;
    cam.set_faults("flock /dev/mtd1 errno=EIO\n");
    EnvWriterLock lock(platform());
    std::string err;
    EXPECT_EQ(acquire_quoting(lock, &err), EnvWriterLock::kRefused);
    EXPECT_EQ(err, "Error: cannot lock /dev/mtd1: Input/output error; nothing done\n");
    EXPECT_FALSE(lock.held());
    EXPECT_TRUE(lock_is_free(cam.path("/dev/mtd1")));  // the handle was closed
  }
}

// ---- The program ----------------------------------------------------------

// Every partition's bytes and the files a writer could touch.
std::map<std::string, std::string> camera_state(const SimCamera& cam) {
  std::map<std::string, std::string> state;
  for (const auto& p : cam.config().parts) state[p.name] = cam.device_bytes(p.name);
  for (const char* f : {"/mnt/nand/upfw.log", "/proc/cmdline", "/dev/shm/update"}) {
    state[f] = file_exists(cam.path(f)) ? cam.read(f) : "<none>";
  }
  return state;
}

class WriterLockProgram : public ::testing::Test {
 protected:
  WriterLockProgram() : cam_(update_camera_spec(1)) { cam_.put_image(update_image_spec()); }
  RunResult run(const std::vector<std::string>& args) {
    return run_update_sim(cam_.root(), args);
  }
  UpdateCamera cam_;
};

TEST_F(WriterLockProgram, SecondWriterRefusedWritingNothingReadersGoOn) {
  cam_.write("/mnt/nand/upfw.log", "the log of the run in progress");
  HostLock holder(cam_.path("/dev/mtd1"));
  ASSERT_TRUE(holder.take());
  const auto before = camera_state(cam_);
  cam_.clear_logs();

  // Every run that may write: the image actions, the switch, the setters
  // (long, abbreviated, short, grouped, after options that only read).
  const std::vector<std::vector<std::string>> writers = {
      {"-u"},
      {"-a"},
      {"-lu"},
      {"-S", "2"},
      {"-D", "3"},
      {"--eth0_ip", "10.0.0.1"},
      {"--eth0_i=10.0.0.1"},
      {"-N", "SN1"},
      {"--bootargs", "x"},
      {"--pri_file", "f"},
      {"-v", "--show", "-l", "--wifi0_gw", "1.2.3.4"},
      {"--auto_boot", "1", "-E", "aa:bb"},
      {"-D", "3", "--bogus"},
  };
  for (const auto& args : writers) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    const RunResult r = run(args);
    EXPECT_EQ(r.status, kBusyStatus);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kBusy);
  }
  EXPECT_EQ(camera_state(cam_), before);
  EXPECT_EQ(cam_.flash_log(), std::vector<std::string>{});
  EXPECT_EQ(cam_.command_log(), std::vector<std::string>{});

  // Runs that only read take no lock: they go on as always.
  struct Reader {
    std::vector<std::string> args;
    int status;
  };
  const Reader readers[] = {
      {{"-v"}, 0},
      {{"--show"}, 0},
      {{"-l"}, 0},
      {{"--help"}, 0},
      {{"--auto_boot", "3", "--auto_dl", "1", "--pri_addr", "0x10"}, 0},
      {{"--bogus", "-D", "3"}, 255},  // the scan stops before -D
      {{"-?", "-u"}, 255},
      {{"-D"}, 255},                  // no argument: not understood
      {{"--eth0"}, 255},              // ambiguous abbreviation
  };
  for (const Reader& c : readers) {
    SCOPED_TRACE(c.args[0]);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.find("locked"), std::string::npos) << r.err;
  }
  EXPECT_EQ(camera_state(cam_), before);

  // "cat /proc/mtd" of --show is the only command the readers ran.
  for (const std::string& line : cam_.command_log()) EXPECT_EQ(line.rfind("cat /proc/mtd", 0), 0u);
  EXPECT_EQ(cam_.flash_log(), std::vector<std::string>{});
}

// The device is there but its lock handle cannot be opened: every errno but
// ENOENT refuses the run before anything is read or written; ENOENT alone
// means "no environment to protect" and the run goes on unlocked.
TEST_F(WriterLockProgram, LockOpenFailsClosedOnEveryErrorButNoDevice) {
  struct Case {
    const char* errno_name;
    const char* reason;  // strerror of that errno; nullptr: the run goes on
  };
  const Case cases[] = {
      {"EACCES", "Permission denied"},
      {"EMFILE", "Too many open files"},
      {"ENFILE", "Too many open files in system"},
      {"EIO", "Input/output error"},
      {"ENOMEM", "Cannot allocate memory"},
      {"EBUSY", "Device or resource busy"},
      {"ENOENT", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errno_name);
    UpdateCamera cam(update_camera_spec(1));
    cam.put_image(update_image_spec());
    const auto before = camera_state(cam);
    // Only the first open of the device (the lock's own) fails.
    cam.set_faults(std::string("open /dev/mtd1 times=1 errno=") + c.errno_name + "\n");
    cam.clear_logs();
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-D", "3"}, {"-u"}}) {
      if (c.reason == nullptr) break;
      SCOPED_TRACE(args[0]);
      const RunResult r = run_update_sim(cam.root(), args);
      EXPECT_EQ(r.status, kBusyStatus);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, std::string("Error: cannot lock /dev/mtd1: ") + c.reason + "; nothing done\n");
    }
    if (c.reason != nullptr) {
      EXPECT_EQ(camera_state(cam), before);
      EXPECT_EQ(cam.flash_log(), std::vector<std::string>{});
      EXPECT_EQ(cam.command_log(), std::vector<std::string>{});
      continue;
    }
    const RunResult r = run_update_sim(cam.root(), {"-u"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cam.flash_env().get("bootargs"), bootargs_for_slot(2));
  }
}

TEST_F(WriterLockProgram, WritersSucceedOnceTheLockIsReleased) {
  {
    HostLock holder(cam_.path("/dev/mtd1"));
    ASSERT_TRUE(holder.take());
    EXPECT_EQ(run({"-D", "7"}).status, kBusyStatus);
  }
  RunResult r = run({"-D", "7"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cam_.flash_env().get("bootdelay"), "7");
  r = run({"-u"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cam_.flash_env().get("bootargs"), bootargs_for_slot(2));
  // The program gave the lock up when it ended.
  EXPECT_TRUE(lock_is_free(cam_.path("/dev/mtd1")));
}

// ---- Many writers at once ---------------------------------------------------

// The variables the setters of the stress run write, with their options.
struct Setter {
  const char* variable;
  const char* option;
};
constexpr Setter kSetters[] = {
    {"sn", "-N"},           {"bootdelay", "-D"},      {"bootfile", "--pri_file"},
    {"serverip", "--serverip"}, {"ethaddr", "-E"},    {"ipaddr", "--eth0_ip"},
    {"netmask", "--eth0_mask"}, {"gateway", "--eth0_gw"}, {"wifimac", "-W"},
    {"wifiip", "--wifi0_ip"},   {"wifinm", "--wifi0_mask"},
};
constexpr size_t kSetterCount = std::size(kSetters);
// Written by two processes of every round: the later acknowledged one wins.
constexpr Setter kShared = {"wifigw", "--wifi0_gw"};

// Each process runs update-sim until it is not refused as a second writer
// (20 ms between tries) and notes every try's exit status.
constexpr char kRetryScript[] =
    "out=$1; shift\n"
    "n=0\n"
    "while :; do\n"
    "  $UPDATE_TEST_EMULATOR \"$@\" >\"$out.out\" 2>\"$out.err\"; s=$?\n"
    "  echo $s >>\"$out.status\"\n"
    "  [ $s -eq 75 ] || exit 0\n"
    "  n=$((n + 1)); [ $n -lt 1000 ] || exit 0\n"
    "  sleep 0.02\n"
    "done\n";

struct Process {
  std::vector<std::string> args;
  std::map<std::string, std::string> sets;  // variable -> value
  bool update = false;
  std::vector<int> statuses;  // every try
};

// Starts every process at the same moment (they wait on one pipe that is
// closed when all are forked) and waits for all of them.
void run_all_at_once(std::vector<Process>& procs, const std::string& root, const std::string& dir) {
  static int batch = 0;
  const std::string prefix = dir + "/b" + std::to_string(++batch) + "p";
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> pids;
  for (size_t i = 0; i < procs.size(); ++i) {
    const std::string out = prefix + std::to_string(i);
    std::vector<std::string> words = {"/bin/sh", "-c", kRetryScript, "sh", out, UPDATE_SIM_BIN};
    words.insert(words.end(), procs[i].args.begin(), procs[i].args.end());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) > 0) {
      }
      ::setenv("UPDATE_SIM_ROOT", root.c_str(), 1);
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      ::execv("/bin/sh", argv.data());
      ::_exit(127);
    }
    pids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // go
  for (size_t i = 0; i < pids.size(); ++i) {
    int st = 0;
    ::waitpid(pids[i], &st, 0);
    std::istringstream in(read_file(prefix + std::to_string(i) + ".status"));
    int s;
    while (in >> s) procs[i].statuses.push_back(s);
  }
}

TEST_F(WriterLockProgram, ManySettersAndUpdatesAtOnceLoseNothing) {
  constexpr int kRounds = 8;
  TempDir outputs;
  const std::string success_log = [] {
    std::string log(512, '\0');
    log.replace(0, 2, "0\n");
    log.replace(256, 16, "update success!\n");
    return log;
  }();

  std::map<std::string, std::string> expected;  // acknowledged values so far
  int slot = 1;                                  // the slot the boot strings name
  int processes = 0, tries = 0, refused = 0, acknowledged = 0, updates = 0, invalid = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Process> procs;
    Process update;
    update.args = {"-u"};
    update.update = true;
    procs.push_back(update);
    // Six processes set one variable each, a seventh two; no two of them the
    // same variable. Two more set the shared one.
    for (size_t k = 0; k < 7; ++k) {
      Process p;
      for (size_t j = k; j < (k == 6 ? 8 : k + 1); ++j) {
        const Setter& s = kSetters[(static_cast<size_t>(round) + j) % kSetterCount];
        const std::string value = std::to_string(round * 20 + static_cast<int>(j) + 1);
        p.args.insert(p.args.end(), {s.option, value});
        p.sets[s.variable] = value;
      }
      procs.push_back(p);
    }
    for (int k = 0; k < 2; ++k) {
      Process p;
      const std::string value = "10.0." + std::to_string(round) + "." + std::to_string(k);
      p.args = {kShared.option, value};
      p.sets[kShared.variable] = value;
      procs.push_back(p);
    }

    cam_.write("/mnt/nand/upfw.log", "");
    run_all_at_once(procs, cam_.root(), outputs.path());

    std::set<std::string> shared_acked;
    bool update_acked = false;
    for (const Process& p : procs) {
      ++processes;
      ASSERT_FALSE(p.statuses.empty());
      for (size_t t = 0; t < p.statuses.size(); ++t) {
        ++tries;
        const int s = p.statuses[t];
        if (s == kBusyStatus) {
          ++refused;
          continue;
        }
        EXPECT_EQ(s, 0) << "try " << t << " of " << p.args[0];
        if (s != 0) continue;
        ++acknowledged;
        if (p.update) {
          update_acked = true;
          ++updates;
        }
        for (const auto& [name, value] : p.sets) {
          if (name == kShared.variable) shared_acked.insert(value);
          else expected[name] = value;
        }
      }
    }

    // Both copies valid and alike, every acknowledged change there.
    const EnvCopy a = parse_env_copy(cam_.device_bytes("env1"));
    const EnvCopy b = parse_env_copy(cam_.device_bytes("env2"));
    if (!a.valid || !b.valid || a.entries != b.entries) ++invalid;
    ASSERT_TRUE(a.valid);
    ASSERT_TRUE(b.valid);
    ASSERT_EQ(a.entries, b.entries);
    for (const auto& [name, value] : expected) EXPECT_EQ(a.get(name), value) << name;
    if (!shared_acked.empty()) {
      EXPECT_EQ(shared_acked.count(a.get(kShared.variable)), 1u);
    }

    // The boot strings name one slot, and it holds the image when an update
    // switched to it.
    const std::string bootargs = a.get("bootargs");
    const std::string bootcmd = a.get("bootcmd");
    const int named = bootargs[bootargs.find("=fs") + 3] - '0';
    EXPECT_EQ(bootcmd[bootcmd.find("ker") + 3] - '0', named);
    if (update_acked) {
      EXPECT_EQ(named, 3 - slot);
      slot = named;
      const std::string ker = "ker" + std::to_string(slot), fs = "fs" + std::to_string(slot);
      EXPECT_TRUE(cam_.device_bytes(ker) == cam_.expected_device(UPFW_KER, ker));
      EXPECT_TRUE(cam_.device_bytes(fs) == cam_.expected_device(UPFW_FS, fs));
      EXPECT_EQ(a.get(fs), cam_.expected_record(UPFW_FS, fs.c_str()));
      EXPECT_EQ(a.get(ker), cam_.expected_record(UPFW_KER, ker.c_str()));
      EXPECT_EQ(cam_.read("/mnt/nand/upfw.log"), success_log);
    } else {
      EXPECT_EQ(named, slot);
    }
    // The camera boots the slot named, as a reboot would.
    cam_.write("/proc/cmdline", cmdline_for_slot(slot));
  }
  std::printf("writer lock stress: %d rounds, %d processes, %d tries, %d refused as second writer, "
              "%d acknowledged (%d updates), %d invalid states\n",
              kRounds, processes, tries, refused, acknowledged, updates, invalid);
  EXPECT_EQ(invalid, 0);
  EXPECT_GT(refused, 0);  // the processes really met
}

}  // namespace
}  // namespace upd::test
