// Reading back what the logger wrote, for tests.
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct LogLine {
  std::string level;
  std::string msg;  // unquoted
};

// Parses lines of the form `time="..." level=L msg=M`.
std::vector<LogLine> ParseLog(const std::string& text);

// The messages of the lines at `level` ("info", "warning", ...), in order.
std::vector<std::string> MessagesAt(const std::string& text, const std::string& level);

// Runs f with standard error captured and returns the parsed lines.
template <typename F>
std::vector<LogLine> CaptureLog(F&& f);

}  // namespace test_support

#include <gtest/gtest.h>

template <typename F>
std::vector<test_support::LogLine> test_support::CaptureLog(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ParseLog(::testing::internal::GetCapturedStderr());
}
