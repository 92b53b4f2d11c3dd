// The plan of an update run: everything the run will do, worked out and
// checked before the first erase. Building it reads the image, the
// environment, the kernel's views and the target partitions, and never
// writes anything; the run (update_run.h) then carries it out. Both work
// in the run's context (engine/run_context.h): its platform, environment,
// image file, flash counters and watcher.
//
// Building it (the decision) is update_plan.cpp, checking it against the
// flash update_plan_check.cpp, its text update_plan_text.cpp.
//
// A plan can be printed: it holds, per component, the target device and
// partition, the size against the partition's capacity after bad blocks,
// the installed and the new record, the rule's decision with its reason,
// and the boot strings before and after.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result_codes.h"
#include "engine/nand_writer.h"
#include "engine/run_context.h"
#include "engine/system_facts.h"
#include "env/env_store.h"
#include "env/fw_records.h"
#include "env/trial_boot.h"
#include "image/img_format.h"
#include "image/signature.h"
#include "image/update_image.h"

namespace upd {

// Components in the order the run writes them.
inline constexpr int kPlanWriteOrder[] = {UPFW_BLD,  UPFW_KER,  UPFW_FS,
                                          UPFW_TOOL, UPFW_BLD2, UPFW_AI};

// Why a component is or is not written.
enum class PlanReason {
  not_in_image,       // the image does not carry it (or it is never written)
  other_ddr_variant,  // bootloader for another memory variant
  older_version,      // bootloader older than the installed one
  always,             // kernel and root filesystem: always written
  newer_or_equal,     // bootloader: not older than the installed one
  ai_requested,       // AI: "/tmp/ai_update" exists
  ai_other_variant,   // AI: the image is built for another AI variant
  ai_content,         // AI: its CRC differs from the installed one
  ai_unchosen,        // AI: none of the above
};

// A short text for the reason ("always", "not lower than installed", ...).
const char* plan_reason_text(PlanReason reason);

struct PlanComponent {
  bool chosen = false;
  PlanReason reason = PlanReason::not_in_image;
  write_job job{};            // target and entry values as the writer gets them
  uint32_t crc32 = 0;         // the image entry's CRC-32
  part_info installed{};      // the target's record before the run
  NandTarget target;          // geometry and capacity (filled by the check)
  int result_bit = 0;         // the run's result bit of the component
  bool slot_part = false;     // goes to the installed slot (kernel, root filesystem)
  // Bootloader and AI partition have no second copy: they are written only
  // from `checked`, the component's bytes read whole by the check and
  // proven against the header's CRC-32 (and in signed mode the manifest's
  // SHA-256).
  bool single_copy = false;
  std::vector<uint8_t> checked;
  // The partition already holds the component as it would be written, so
  // it is not erased or rewritten ("unchanged: not rewritten"). Worked out
  // by the check; when the check's own reading of the partition is what the
  // run will find there (`read_in_plan`), that reading is the read-back,
  // with the bad erase blocks it skipped in `bad_blocks`.
  bool unchanged = false;
  bool read_in_plan = false;
  std::vector<uint64_t> bad_blocks;
  bool record_changes = false;  // the verified write changes the record
};

// The run's image opened for the plan when nobody opened it before (an
// update run called by itself, in signed mode): closed again with the
// plan; moves, never copies.
class ImageHold {
 public:
  ImageHold() = default;
  ImageHold(const ImageHold&) = delete;
  ImageHold& operator=(const ImageHold&) = delete;
  ImageHold(ImageHold&& other) noexcept : image_(other.image_) { other.image_ = nullptr; }
  ImageHold& operator=(ImageHold&& other) noexcept;
  ~ImageHold() { reset(); }

  // Opens `image` at `path` for the plan unless it is open already: 0, or
  // the refusal of a path that is no regular file.
  int open(UpdateImage& image, const char* path);
  // Closes the image when the plan opened it.
  void reset();

 private:
  UpdateImage* image_ = nullptr;
};

// What a commit of the run is for: the slot's incomplete mark (first), a
// component's firmware record, the switching commit (last). The run finds
// its commits by their kind.
enum class CommitKind { mark, record, switching };

// One commit of the boot environment that the run makes, in the run's
// order: its kind, its changes, and how the run ends when it cannot be
// made (the code and the line on standard error of the step that commits
// it).
struct PlanCommit {
  CommitKind kind = CommitKind::record;
  EnvChanges changes;
  int component = -1;  // record: the component's index
  int failure_code = 0;
  std::string failure_text;
};

struct UpdatePlan {
  int slot = -1;                   // running slot: 1, 2 or -1
  img_header header{};
  part_table table{};              // installed records; boot strings as they will be
  char bootargs_before[kBootStringSize] = {};
  char bootcmd_before[kBootStringSize] = {};
  mtd_dev mtd[kPartCount] = {};
  uint64_t ai_val = 0;             // the device's AI bit
  // Further variables of the switching commit (the one that commits the
  // boot strings): the start of a trial boot when trial boots are on.
  EnvChanges trial_changes;
  PlanComponent components[kImgEntryCount];
  // Signed mode (keys installed): the verified trailer, whose digests the
  // read-back of every written partition is compared with. The run's image
  // is open from the signature check on (opened here when the run's entry
  // did not open it): its one handle serves the CRC and digest pass, the
  // header and every check and write of a component, so a file put in the
  // image's place after it was opened is never read.
  bool signed_mode = false;
  Trailer trailer;
  ImageHold image;
  // Every change of the environment the run will make, in order: the
  // installed slot's incomplete mark (made in memory and carried by the
  // next commit), one commit per firmware record, then the switching
  // commit (the last).
  std::vector<PlanCommit> commits;
};

// The changes of the switching commit, the run's last: the edited boot
// strings, the clearing of the installed slot's mark and, with trial boots
// on, the start of the new slot's trial. 0, or -1 after "Error: boot string not terminated\n".
int plan_switch_changes(const BootEnv& env, const UpdatePlan& plan, EnvChanges* changes);

// Whether the image still holds the header the plan was made from, read
// again through the plan's source: 0, or kResultImageChanged after the
// line "Image %s changed since it was checked: the update stops before
// writing %s\n" (with the partition the run was about to write).
int plan_image_unchanged(RunContext& ctx, const char* upfw_file, const UpdatePlan& plan,
                         const char* part_name);
// The refusal of an image that changed since it was checked: that line, with
// `what` the run was about to write, and kResultImageChanged.
int plan_image_changed(const char* upfw_file, const char* what);

// Where the run and its checks read the image's components: the run's
// image (its one handle while open; otherwise `upfw_file`, opened by each
// step for itself).
WriteSource plan_image_source(const char* upfw_file, const UpdatePlan& plan);

// Works out whether the partition of single-copy component `index`, whose
// bytes the plan holds checked, already holds it (PlanComponent::unchanged,
// read_in_plan, bad_blocks). The partition is read once here; when no
// earlier component of the run rewrites it first, that reading is also the
// read-back.
void plan_find_unchanged(RunContext& ctx, UpdatePlan* plan, int index);

// Steps of the run up to the choice of the components, with their output
// and refusals exactly as the run gives them: verifies the image, reads
// the header, the records and the MTD table, edits the boot strings in the
// plan's table and chooses the components. 0, or the run's refusal code
// (-1, -2, -4, -9, -10). In signed mode the image's one handle serves the
// signature and header digest check, then the CRC pass, which also
// compares every component's SHA-256 with the manifest (a component the
// pre-flight proved on the same handle, header and manifest is not read
// again); the header is the verified one (refusals -32 to -37,
// image/signed_image.h).
int update_plan_build(RunContext& ctx, const char* upfw_file, UpdatePlan* plan);

// Checks a built plan against the flash, reading only: for every chosen
// component in the order of writing, the writer's checks before its erase
// and the image range (nand_flash_plan_write); then that the environment
// can be committed. Then reads every chosen single-copy component whole into
// `checked`, proves it (kResultImageChanged when it cannot be read whole or
// its CRC differs, kResultComponentDigest in signed mode after its message)
// and works out whether the partition already holds it (`unchanged`). 0 when the run may begin erasing;
// otherwise the code the run would have ended with, composed as the run
// composes it (writer code | 0x800 | component bit; a commit that cannot be
// made: 17 | the bit of the first component whose record changes, or 18),
// after the messages the failing step would have printed.
// An image read from standard input is checked the same way except for the
// single-copy components, which the run reads, proves and compares on the
// way (update_run.h).
int update_plan_check(RunContext& ctx, const char* upfw_file, UpdatePlan* plan);

// The plan of an update that is only shown: update_plan_build and, when it
// succeeds, update_plan_check, with their output and result. Reads only.
int update_plan_make(RunContext& ctx, const char* upfw_file, UpdatePlan* plan);

// Prints a checked plan on standard output: per component of the image its
// target, size against capacity, installed and new version and date and
// the decision with its reason; then the boot strings before and after and
// every firmware record that changes.
void update_plan_print(const BootEnv& env, const char* upfw_file, const UpdatePlan& plan);

// The firmware record a chosen component's write changes: its index, with
// the record after the write in *after; -1 when no record changes.
int plan_record_change(const PlanComponent& c, part_info* after);

// The decision on a component: "written", "unchanged: not rewritten" or
// "not written".
const char* plan_decision_text(const PlanComponent& c);

// The slot the run installs: the one not running (2 when running 1, else 1).
int plan_target_slot(const UpdatePlan& plan);
// Whether component `index` goes to the installed slot (kernel, root
// filesystem), whose first erase the slot's incomplete mark must precede.
bool plan_slot_component(int index);
// Prints why the mark of `slot` could not be written and returns
// kResultMarkFailed (the kernel's record failure, 0x211).
int plan_mark_failed(int slot);

// The run's result bit of a component (kBitBootloader, kBitKernel,
// kBitRootfs, kBitAi).
int plan_component_bit(int index);

}  // namespace upd
