// The boot environment as an object: one BootEnv is one U-Boot environment
// kept in two copies on two MTD partitions (/dev/mtd1 and /dev/mtd2), with
// everything a run knows about it. The program's entry creates one and hands
// it, as a reference, to every command and engine step that reads or changes
// the environment; the store's operations (env/env_store.h, the firmware
// records, the slot words, the slot mark, the trial boot variables) take it
// as their first argument. Two BootEnv objects never share anything, so two
// environments can live side by side in one process (a test, a tool that
// compares two stores, a run's before and after).
//
// What a BootEnv owns:
//   - the image of the chosen copy, and the places of both copies (device
//     path, offset, size, erase size, block count, flash type found at load);
//   - the copy choice (the current copy every lookup and commit works on)
//     and the flag scheme (boolean on NOR, counter on NAND);
//   - what each copy holds, valid, on flash, the copy the boot loader loads
//     and where the last commit landed;
//   - the dry-run switch, and why the last load failed;
//   - its device access: every request to the flash goes to the Platform it
//     was given, never to another one; the flash work of its commits is
//     counted in the FlashCounts it was given (the run's), or in its own.
//
// Contract:
//   - Load (hs_env_load): reads both copies, checks their CRCs and chooses
//     the current copy by validity and then by the flag scheme; when neither
//     copy is valid the built-in default environment stands in on copy 0.
//     A new load first releases what an earlier one left.
//   - Commit (env_commit, hs_setenv, env_commit_changes): recomputes the
//     CRC and writes the image to the other copy first, then to the current
//     one, so that a power cut at any point leaves a valid old or new copy.
//     A commit whose data both copies already hold, valid, writes nothing.
//     A copy is erased only when both can take the commit (env_commit_check).
//     What each copy holds on flash is followed from load through every
//     commit: a commit that could not rewrite the current copy after the
//     other copy took it is in force through that one, which then becomes
//     the current copy; env_last_commit() and env_in_force_entries() tell
//     what reached flash.
//   - Dry run (env_set_commit_dry): commits change the image in memory only
//     and give, where they would write, env_commit_check's result. The
//     switch survives hs_env_release; it is off when the BootEnv is made.
//   - After a failed load: no image is held, lookups find nothing, the
//     listing fails and every change fails with -1 without touching flash;
//     load_failure() names why. hs_env_release frees the image and returns
//     the BootEnv to its state before any load.
#pragma once

#include <memory>
#include <string>

#include "common/flash_counts.h"

namespace upd {

// The MTD devices of copy 0 and copy 1, in this order.
constexpr const char* kEnvDevicePaths[] = {"/dev/mtd1", "/dev/mtd2"};

class Platform;

namespace env_detail {
struct Store;
struct StoreAccess;
}  // namespace env_detail

class BootEnv {
 public:
  // The environment reaches the flash through `platform` only, which must
  // outlive it. Nothing is read until hs_env_load. Its commits count their
  // erases, programmed and skipped pages in `counts` (which must outlive
  // it: the run's counters, shared with the partition writer), or without
  // them in counters of its own.
  explicit BootEnv(Platform& platform);
  BootEnv(Platform& platform, FlashCounts& counts);
  ~BootEnv();
  BootEnv(const BootEnv&) = delete;
  BootEnv& operator=(const BootEnv&) = delete;

  Platform& platform() const { return platform_; }
  FlashCounts& flash_counts() const { return counts_; }

  // Why the last load failed, as one line without line end ("cannot access
  // /dev/mtd2: No such file or directory"); empty after a successful load,
  // before any load and after hs_env_release.
  const std::string& load_failure() const { return load_failure_; }

 private:
  friend struct env_detail::StoreAccess;

  Platform& platform_;
  FlashCounts own_counts_;
  FlashCounts& counts_;
  std::unique_ptr<env_detail::Store> store_;
  std::string load_failure_;
  bool commit_dry_ = false;
};

}  // namespace upd
