// What a step of a run ended with, as a value: its result code
// (common/result_codes.h) and the message the update log records for it.
//
// The program's entry (cli/run.cpp) turns the outcome that ends a run into
// the update log, the text of the JSON report and the exit status; the
// steps only return it.
#pragma once

#include <string>

#include "common/result_texts.h"

namespace upd {

// The longest message the update log's field holds: 255 characters and
// the terminating zero.
constexpr size_t kOutcomeMessageSize = 256;

struct Outcome {
  int code = 0;
  // The log's message, at most kOutcomeMessageSize - 1 characters; empty
  // when the step formatted no reason.
  std::string message;

  bool ok() const { return code == 0; }

  // The code with its message from the one table (result_message).
  static Outcome of(int code) { return {code, result_message(code)}; }
  // The code with `message`, cut to what the log's field holds.
  static Outcome with(int code, const std::string& message) {
    return {code, message.substr(0, kOutcomeMessageSize - 1)};
  }
};

}  // namespace upd
