// What the code under test prints: standard output and standard error of a
// piece of code, captured. Both streams are flushed before and after, so
// nothing printed earlier is mixed in and nothing still buffered is lost.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

namespace upd::test {

struct Captured {
  std::string out;
  std::string err;
};

// Runs `body` with both streams captured.
template <typename F>
Captured capture_output(F&& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::forward<F>(body)();
  std::fflush(stdout);
  std::fflush(stderr);
  Captured c;
  c.out = ::testing::internal::GetCapturedStdout();
  c.err = ::testing::internal::GetCapturedStderr();
  return c;
}

// Runs `body` with standard output captured; standard error passes.
template <typename F>
std::string stdout_of(F&& body) {
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  std::forward<F>(body)();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// Runs `body` with standard error captured; standard output passes.
template <typename F>
std::string stderr_of(F&& body) {
  std::fflush(stderr);
  ::testing::internal::CaptureStderr();
  std::forward<F>(body)();
  std::fflush(stderr);
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace upd::test
