// One writer at a time: the exclusive lock that a run which may write the
// flash or the boot environment holds from before it loads the environment
// to its end.
//
// The lock is an advisory lock (flock) on a handle of the first environment
// device, /dev/mtd1, kept open for as long as it is held. Only a process
// that may open that device can take it, so no unprivileged process can take
// or plant it, and it goes with the process: a crashed or killed writer
// leaves no stale lock behind. The store's own opening and closing of the
// device does not release it (the lock belongs to the lock's own handle).
//
// Two writers never interleave: a second one is refused at once, before it
// reads or writes anything. A camera without /dev/mtd1 (the open fails with
// ENOENT) has no environment to protect: the run goes on unlocked, and the
// store reports the missing device as it always does. Any other failure to
// open the device (EACCES, EMFILE, EIO, ...) refuses the run like a lock
// that cannot be taken: the lock fails closed.
#pragma once

#include "env/boot_env.h"

namespace upd {

constexpr const char* kEnvLockDevice = kEnvDevicePaths[0];

class EnvWriterLock {
 public:
  enum Result {
    kHeld,      // the lock is held by this process until release()
    kNoDevice,  // the device does not exist (ENOENT): nothing to lock, go on
    kRefused,   // another process holds it, or it cannot be taken (reported)
  };

  // The lock's device is opened through `platform`, which must outlive it.
  explicit EnvWriterLock(Platform& platform) : platform_(platform) {}
  ~EnvWriterLock() { release(); }
  EnvWriterLock(const EnvWriterLock&) = delete;
  EnvWriterLock& operator=(const EnvWriterLock&) = delete;

  // Takes the lock without waiting. kRefused comes after a message on
  // standard error that names the cause.
  Result acquire();
  // Gives the lock up (closes its handle); nothing when none is held.
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  Platform& platform_;
  int fd_ = -1;
};

}  // namespace upd
