// Every result code and exit status the program returns, in one place.
//
// A run ends with the result code of the step that ended it; the process
// exit status is its low eight bits (-1 is seen as 255, -16 as 240). The
// update log records the code with its text (engine/upfw_log.h); without a
// text of its own a code is logged as "ErrCode(0x%08x) ". docs/result-codes.md
// has the same list as a table.
//
// The update run's failure of a component is a composed code:
//   component bit | phase bit | the writer's or verifier's own code
// with the writer's codes (1 to 11) taking the phase bit and the verifier's
// codes (2 to 4, 8, 12 to 15, 17, 19) none.
#pragma once

#include <cstdint>

namespace upd {

// ---- Results of the update run and its pre-flight -----------------------

constexpr int kResultOk = 0;
// The image or its header cannot be read, the product identity cannot be
// read, the AI check refuses; also the generic failure of a step.
constexpr int kResultFailed = -1;
constexpr int kResultImageCrc = -2;         // the image's CRC verification failed
// The partition table cannot be loaded; no "=fs" in bootargs; no "ker" in
// bootcmd.
constexpr int kResultPartTable = -4;
constexpr int kResultNoKernel = -9;         // the image carries no kernel
// The filesystem digit of bootargs does not match the running slot; the
// image carries no root filesystem.
constexpr int kResultSlotMismatch = -10;
constexpr int kResultPlatform = -15;        // the platform does not match
constexpr int kResultVersionGate = -16;     // older image, or a version gate refuses it
constexpr int kUmountAiFailed = -17;        // AI mounts left (never stops the run)
constexpr int kResultBootArgs = 18;         // committing the boot strings failed

// ---- The project's own results (each only where its feature is used) ----

// The image read later differs from what the checks judged; the run stops
// before the next erase.
constexpr int kResultImageChanged = -38;
// The image path names no regular file (FIFO, socket, device, directory).
constexpr int kResultImageNotRegular = -39;
// The root filesystem's date word is no calendar date (pre-flight refusal).
constexpr int kResultDateNotCalendar = -41;
// -u or --plan while a trial boot is pending: its fallback is the slot an
// update would overwrite, the slot on trial has not booted yet, or the
// camera fell back from it and --confirm has not recorded that.
constexpr int kResultTrialPending = -42;
// --confirm found that the camera fell back from the slot on trial.
constexpr int kResultTrialFellBack = -43;
// --confirm while the slot on trial has not booted yet (the switch to it is
// made, the camera has not rebooted): nothing changed.
constexpr int kResultTrialNotBooted = -44;
static_assert((kResultTrialNotBooted & 0xFF) == 212, "exit status 212, shared with no other code");
// --confirm: a health check of the slot on trial failed; the fall-back to
// the other slot is committed and the camera reboots into it.
constexpr int kResultTrialHealthFailed = -45;
static_assert((kResultTrialHealthFailed & 0xFF) == 211, "exit status 211, shared with no other code");
// An image read from standard input ("-") ended before the bytes its
// header names, stalled past the time limit, or could not be read.
constexpr int kResultStreamBroken = -46;
static_assert((kResultStreamBroken & 0xFF) == 210, "exit status 210, shared with no other code");
// A component of an image read from standard input differs from its CRC-32.
constexpr int kResultStreamChanged = -47;
static_assert((kResultStreamChanged & 0xFF) == 209, "exit status 209, shared with no other code");
// Signed mode: an image cannot be read from standard input.
constexpr int kResultStreamSigned = -48;
static_assert((kResultStreamSigned & 0xFF) == 208, "exit status 208, shared with no other code");

// Signed mode's refusals (a signed image is required by the key directory).
constexpr int kResultNotSigned = -32;        // no trailer, or a damaged one
constexpr int kResultUnknownKey = -33;       // no signature by an installed key
constexpr int kResultBadSignature = -34;     // an installed key's signature fails
constexpr int kResultHeaderDigest = -35;     // header differs from the manifest
constexpr int kResultComponentDigest = -36;  // a component differs from the manifest
constexpr int kResultBadKeyFile = -37;       // an installed key file is no key
constexpr int kResultKeysUnreadable = -40;   // key directory or key file unreadable

// ---- Exit statuses that are no result code ------------------------------

// Another writer holds the lock on the boot environment device (EX_TEMPFAIL:
// try again later). No result code ends in these eight bits: not 0, 255,
// 254, 252, 247, 246, 241, 240, 18, nor a writer or verifier code 1 to 17
// with or without the AI partition's bit 0x80 (129 to 145).
constexpr int kWriterBusyStatus = 75;

// ---- Exit statuses of the host tools (mkupfw, mkcamera) ----------------

constexpr int kToolExitOk = 0;
constexpr int kToolExitError = 1;   // a file cannot be read or written, a key is no key
constexpr int kToolExitUsage = 2;   // a bad option, argument, date or version

// ---- The partition writer's codes (nothing written for 2 to 7) ----------

constexpr int kWriteEraseFailed = 1;       // erase program failed
constexpr int kFlashOpenFailed = 2;        // device cannot be opened (writer and verifier)
constexpr int kFlashGeometryFailed = 3;    // geometry request failed (both)
constexpr int kFlashUnknownGeometry = 4;   // geometry not among the accepted five (both)
constexpr int kWriteInputOpen = 5;         // image cannot be opened
constexpr int kWriteNotPageAligned = 6;    // pad 0 and the length not whole pages
constexpr int kWriteDoesNotFit = 7;        // the whole pages do not fit the device
constexpr int kFlashBadBlockQuery = 8;     // bad-block query failed (both)
constexpr int kWriteInputRead = 9;         // image read failed or came short
constexpr int kWritePageIncomplete = 10;   // page write incomplete
constexpr int kWritePartial = 11;          // loop ended with data left

// ---- The verifier's own codes -------------------------------------------

constexpr int kVerifyPageRead = 12;        // page read incomplete
constexpr int kVerifyPartial = 13;         // device end reached with data left
constexpr int kVerifyCrcDiffers = 14;      // CRC-32 differs
constexpr int kVerifyUnknownPart = 15;     // part_name is not a partition name
constexpr int kVerifyRecordFailed = 17;    // writing the record failed
constexpr int kVerifyDigestMismatch = 19;  // SHA-256 differs (signed mode)

// ---- Bits of a composed code --------------------------------------------

constexpr int kBitAi = 0x80;
constexpr int kBitBootloader = 0x100;
constexpr int kBitKernel = 0x200;
constexpr int kBitRootfs = 0x400;
constexpr int kPhaseWrite = 0x800;         // the writer failed (not the verifier)

// The slot's incomplete mark could not be committed before the kernel's
// erase: reported as the kernel's record failure.
constexpr int kResultMarkFailed = kBitKernel | kVerifyRecordFailed;
static_assert(kResultMarkFailed == 0x211, "the mark's failure is logged as ErrCode(0x00000211)");

}  // namespace upd
