// The update log's text of every result code that has one, in one table
// beside the codes (common/result_codes.h).
//
// A step's outcome (common/outcome.h) carries its code and the message the
// log records; the message of a code that only ends a run is its text here
// and a newline (result_message), or "ErrCode(0x%08x) \n" for a code without
// one.
#pragma once

#include <string>

namespace upd {

// The text of `code` (without a line end), or nullptr when it has none.
const char* result_code_text(int code);

// The log's message for `code`: its text and "\n", or "ErrCode(0x%08x) \n"
// with the code as a 32-bit unsigned number in eight lower-case hex digits.
std::string result_message(int code);

}  // namespace upd
