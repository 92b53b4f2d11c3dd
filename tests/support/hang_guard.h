// A guard that turns a hang into a failure: while it lives, a watchdog
// thread waits for it to go out of scope. When `limit` of real time passes
// first (far beyond what the guarded step takes: the step's waits run on
// the fake clock), it writes "hang: WHAT did not end within N s" to the
// standard error the test program started with (the step's own output may
// be captured) and ends the program with status 1, so that a step that
// would wait forever fails at once instead of holding the test run.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace upd::test {

class HangGuard {
 public:
  explicit HangGuard(std::string what, std::chrono::seconds limit = std::chrono::seconds(120))
      : what_(std::move(what)), err_(::dup(2)) {
    watchdog_ = std::thread([this, limit] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (ended_.wait_for(lock, limit, [this] { return done_; })) return;
      const std::string line = "hang: " + what_ + " did not end within " +
                               std::to_string(limit.count()) + " s\n";
      if (err_ >= 0) (void)!::write(err_, line.data(), line.size());
      std::_Exit(1);
    });
  }
  ~HangGuard() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    ended_.notify_one();
    watchdog_.join();
    if (err_ >= 0) ::close(err_);
  }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

 private:
  std::string what_;
  int err_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread watchdog_;
};

}  // namespace upd::test
