// Test support: what a piece of code prints on standard output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace qtest {

// Runs f and returns what it wrote to stdout; output buffered before the
// call is flushed first, and output buffered by f is flushed into the capture.
template <typename F>
std::string captured_stdout(F &&f) {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  f();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

}  // namespace qtest
