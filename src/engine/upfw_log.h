// The update log "/mnt/nand/upfw.log": how the last image action ended.
//
// 512 bytes, two fields of 256 bytes, written from one 256-byte buffer:
//   0    the result code as "%d\n", then zero bytes
//   256  the message (at most 255 characters) and its zero; the buffer is
//        not cleared between the fields, so where the message is shorter
//        than the code text the rest of the code text shows behind it.
#pragma once

#include <cstdint>

namespace upd {

class Platform;

constexpr const char* kUpfwLogPath = "/mnt/nand/upfw.log";
constexpr int kUpfwLogFieldSize = 256;

// Writes the log through `platform` (created with mode 0666, truncated; a symbolic link in its
// place is not followed: the open fails and is reported) and echoes the message
// on standard error between the two fields. Returns the byte count of the
// second write (256), or -1 after reporting the failure. When the log cannot
// be opened or its first field cannot be written, a log left from an earlier
// run is removed (upfw_log_remove), so that it never reads as this run's
// result.
int upfw_log_write(Platform& platform, int32_t code, const char* message);

// Removes the log of an earlier run. Returns true when there was one. A log
// that is there but cannot be removed is reported on standard error
// ("Error: cannot remove the update log /mnt/nand/upfw.log: REASON").
bool upfw_log_remove(Platform& platform);

// Formats the message for an update run's result code into result_msg
// (kUpfwLogFieldSize bytes): the text of the one table of codes
// (common/result_texts.h) and a newline, or "ErrCode(0x%08x) \n" for codes
// without text.
void upfw_result_text(int32_t code, char* result_msg);

}  // namespace upd
