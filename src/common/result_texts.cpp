/*
 * Maps result codes to the update log's texts by a linear search of one constant table. It builds
 * a log message from that text and a newline or, for a code the table lacks, from the code's
 * eight-digit hex form.
 */
#include "common/result_texts.h"

#include <cstdint>
#include <cstdio>

#include "common/result_codes.h"

namespace upd {
namespace {

struct CodeText {
  int code;
  const char* text;
};

// Codes absent here, such as kResultPlatform, kResultVersionGate, kResultBootArgs and every
// composed component code, get the hex fallback in result_message.
constexpr CodeText kCodeTexts[] = {
    // The update run and its pre-flight.
    {kResultOk, "update success!"},
    {kResultFailed, "update faild!"},
    {kResultImageCrc, "verify update firmware faild!"},
    {kResultPartTable, "update ptb partition faild!"},
    {kResultNoKernel, "update kernel partition faild!"},
    {kResultSlotMismatch, "update filesys partition faild!"},
    {kResultDateNotCalendar, "image date is no calendar date!"},
    // Trial boots.
    {kResultTrialPending, "trial boot pending, confirm first!"},
    {kResultTrialFellBack, "trial boot failed, fell back!"},
    {kResultTrialNotBooted, "trial boot slot not booted yet, reboot first!"},
    {kResultTrialHealthFailed, "trial boot health check failed, fell back!"},
    // Signed mode's refusals (codes no unsigned run produces).
    {kResultNotSigned, "image is not signed!"},
    {kResultUnknownKey, "image is not signed by an installed key!"},
    {kResultBadSignature, "image signature does not verify!"},
    {kResultHeaderDigest, "image header does not match its signature!"},
    {kResultComponentDigest, "image component does not match its signature!"},
    {kResultBadKeyFile, "installed public key is not valid!"},
    {kResultKeysUnreadable, "installed public keys cannot be read!"},
    // The image itself: not a regular file, or changed during the run.
    {kResultImageNotRegular, "update image is not a regular file!"},
    {kResultStreamBroken, "update image stream broken!"},
    {kResultStreamChanged, "update image stream damaged!"},
    {kResultStreamSigned, "signed image is not streamable!"},
    {kResultImageChanged, "update image changed during the update!"},
};

}  // namespace

// Returns the first entry whose code matches; every code in the table is distinct, so entry order
// does not change the answer.
const char* result_code_text(int code) {
  for (const CodeText& t : kCodeTexts) {
    if (t.code == code) return t.text;
  }
  return nullptr;
}

std::string result_message(int code) {
  if (const char* text = result_code_text(code)) return std::string(text) + "\n";
  char buf[32];
  // The cast prints negative codes as their 32-bit two's-complement form: -15 gives
  // "ErrCode(0xfffffff1) \n" and 0x211 gives "ErrCode(0x00000211) \n". These 21 characters fit the
  // 32-byte buffer.
  std::snprintf(buf, sizeof buf, "ErrCode(0x%08x) \n", static_cast<uint32_t>(code));
  return buf;
}

}  // namespace upd
