// The U-Boot boot environment, kept in two copies on two MTD partitions
// (each copy's image laid out as env/env_format.h states, with its flag
// scheme chosen at load from the flash type of both devices).
//
// Every operation takes the BootEnv it works on first (env/boot_env.h,
// which states what a load chooses, what a commit writes, the dry run and
// what happens after a failed load). hs_env_load() reads both copies and
// chooses the current one; lookups and changes work on it until
// hs_env_release().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "env/boot_env.h"
#include "env/env_format.h"

namespace upd {

constexpr uint32_t kEnvEraseSize = 0x80000;   // erase block size of the env devices

// Loads both copies and chooses the current one. 0 (also when the default
// environment stands in), -1 after its message on failure.
int hs_env_load(BootEnv& env);
// Frees the image and resets the store; always 0.
int hs_env_release(BootEnv& env);
// After a failed load: prints on standard error one line that names why the
// environment could not be loaded ("Boot environment not loaded: ...\n"),
// for refusals whose own text would not tell (a lookup that found nothing
// because nothing was loaded). Prints nothing after a successful load or
// before any load.
void env_report_not_loaded(const BootEnv& env);

// The value of the first entry named `name`, or nullptr. A view into the
// image, valid until the next change or hs_env_release().
const char* hs_getenv(const BootEnv& env, const char* name);
// Prints every entry as "name=value\n"; 0, or -1 when the list is not
// terminated (or no environment is loaded).
int hs_printenv(const BootEnv& env);
// Appends every entry ("name=value") to `entries`, in storage order. 0, or
// -1 when the list is not terminated (the entries before the fault are
// appended) or no environment is loaded.
int hs_env_entries(const BootEnv& env, std::vector<std::string>* entries);

// Replaces or adds the variable in memory only. 0, or -1 after its message
// (list not terminated, overflow: then the old definition stays).
int env_put(BootEnv& env, const char* name, const char* value);
// Removes the first variable named `name` from memory only (its entry and
// nothing else; a later commit writes the change). 0 also when there is no
// such variable; -1 when the list is not terminated or nothing is loaded.
int env_remove(BootEnv& env, const char* name);
// Recomputes the CRC and writes the image to both copies. 0 or -1. When
// both copies were valid and held the same data at load (or since the last
// successful commit) and the image's data is that data, nothing is written
// (the flag byte stays) and the result is 0: a commit that would change
// nothing is not made. A damaged or different copy is always rewritten.
// A commit that fails after the other copy took the new image (the current
// copy could not be rewritten) has its change in force all the same, as
// the boot loader loads the newer copy: after "Error: can't write fw_env to
// flash\n" one more line says so, "Error: the change is in force: PATH holds
// it, but PATH could not be rewritten (WHY)\n" (WHY as the failure's own
// message said it, without the device), and the other copy becomes the
// current one. env_last_commit() tells what landed.
int env_commit(BootEnv& env);
// True when both copies are known to hold the loaded image's data, valid,
// so that a commit of unchanged data writes nothing.
bool env_copies_in_sync(const BootEnv& env);
// Checks, without erasing or writing, that a commit could begin: both
// copies' devices open for writing, report the flash type found at load and
// a geometry in which the copy's range is whole erase blocks inside the
// device, and the copy's block is good. 0, or -1 after the messages the
// commit would print for it ("Can't open %s: %s\n", "Cannot get MTD
// information", "MTD erase error on %s: %s\n", "Too few good blocks within
// range\n") and "Error: can't write fw_env to flash\n".
int env_commit_check(const BootEnv& env);
// env_put + env_commit: 0 when stored and committed, -1 otherwise.
int hs_setenv(BootEnv& env, const char* name, const char* value);

// ---- What reached flash ---------------------------------------------------

// Where the image of a commit landed.
enum class EnvLanding {
  none,  // the environment in force is the one before: nothing was written,
         // or the write of the other copy failed (the current copy still
         // holds the environment in force)
  one,   // the other copy holds the new image and is the one the boot loader
         // loads: the change is in force; the current copy could not be
         // rewritten
  both,  // both copies hold it (also when they held it already)
};
struct EnvCommitOutcome {
  bool failed = false;  // the commit's result was -1
  EnvLanding landing = EnvLanding::none;
  std::string holder;     // one: device path of the copy that holds the change
  std::string unwritten;  // one: device path of the copy that could not be rewritten
  std::string why;        // one: why ("MTD erase error: Input/output error")
  // The commit failed, and yet its change is in force.
  bool in_force_anyway() const { return failed && landing != EnvLanding::none; }
};
// What the last commit (env_commit, hs_setenv, env_commit_changes) left on
// flash; a change refused before its commit (overflow, nothing loaded)
// counts as a failed commit that landed nowhere. Landing none before any.
const EnvCommitOutcome& env_last_commit(const BootEnv& env);

// The entries ("name=value", storage order) of the environment in force:
// the copy the boot loader loads, as the load found it and the commits
// since stored it; a change that reached no copy is not in it. 0, or -1 as
// hs_env_entries.
int env_in_force_entries(const BootEnv& env, std::vector<std::string>* entries);
// When the environment in force stands in one copy alone: that copy's
// device path; *other_valid tells whether the other copy holds anything
// valid that is known, and then *other gets its entries. nullptr when both
// copies hold it or nothing is loaded.
const char* env_sole_copy(const BootEnv& env, std::vector<std::string>* other,
                          bool* other_valid);

// One change of a commit: `name` set to `value`, or removed.
struct EnvChange {
  std::string name;
  std::string value;
  bool remove = false;
};
using EnvChanges = std::vector<EnvChange>;

// Makes the changes in memory, in order (env_put / env_remove). 0, or -1
// after the store's message of the first change that cannot be made; the
// image is then as before the call.
int env_apply_changes(BootEnv& env, const EnvChanges& changes);
// env_apply_changes + env_commit: one commit of all the changes. 0, or -1
// (nothing committed; the image as before the call when a change failed).
int env_commit_changes(BootEnv& env, const EnvChanges& changes);
// Whether a series of commits, made one after the other, fits the data
// area as it will be at each of them: replays every change with the
// store's own logic on the loaded image and gives the image back as it
// was. -1 when all fit (or nothing is loaded), otherwise the index of the
// first commit that does not, after the message that commit would print
// ("Error: environment overflow, \"%s\" not changed\n").
int env_commits_fit(BootEnv& env, const std::vector<EnvChanges>& commits);
// Commits without writing (for a run that only shows what it would do):
// while set, env_commit changes the image in memory only and, where it
// would write, gives env_commit_check's result instead. Off when the
// BootEnv is made; hs_env_release leaves it as it is.
void env_set_commit_dry(BootEnv& env, bool dry);

// ---- The store's state, for its callers' checks -------------------------

// A copy of the in-memory image (false when nothing is loaded), and its
// return: changes made in between and not committed are undone.
bool env_image_save(const BootEnv& env, std::vector<uint8_t>* saved);
void env_image_restore(BootEnv& env, const std::vector<uint8_t>& saved);
// Puts the data area of a saved image back and keeps the image's CRC and
// flag byte (what the commits since the save made of them): the next commit
// writes the saved variables, byte for byte, as the next one of this run.
void env_data_restore(BootEnv& env, const std::vector<uint8_t>& saved);

// True after a successful load, until hs_env_release().
bool env_loaded(const BootEnv& env);
// Bytes of the current copy's data area (copy size - 5).
uint32_t env_data_size(const BootEnv& env);

}  // namespace upd
