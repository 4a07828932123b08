// The text form of records in the component tests: "program/component/version;"
// for each record in order.
#pragma once

#include <string>

#include "Version/Version.h"

namespace VersionTest {

inline std::string Describe(const Version::ComponentRecordList& records) {
  std::string out;
  for (const auto& r : records)
    out += std::string(r.program.ToString().c_str()) + "/" + r.component.ToString().c_str() + "/" +
           r.version.c_str() + ";";
  return out;
}

}  // namespace VersionTest
