// A report writer for tests of the debug services: it keeps each line.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "Tessaril/Debug.h"

namespace TestSupport {

class LineWriter : public Tessaril::Debug::ILogWriter {
 public:
  void PrintfV(const char* format, va_list arguments) override {
    char line[2048];
    std::vsnprintf(line, sizeof line, format, arguments);
    lines.push_back(line);
  }
  /// The lines, each followed by a line feed.
  std::string Joined() const {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }
  std::vector<std::string> lines;
};

}  // namespace TestSupport
