// Builds the bytes of an older installer's uninstall log ("GIIUnin.dat") for
// tests and fuzz seeds: a header ending in NUL, then records of a 32-bit
// little-endian type and a body of numbers and length-prefixed strings.
// Header-only, no engine dependency.
#pragma once

#include <cstdint>
#include <string>

namespace TestSupport {

class OldLogBuilder {
 public:
  enum : uint32_t {
    kFile = 1,
    kFolder = 2,
    kKeptFile = 3,
    kSkipped16 = 16,
    kRegistry = 32,
    kSkipped256 = 256,
  };

  /// A log that starts with the header text and its terminating NUL.
  explicit OldLogBuilder(const std::string& header = "Garnox II Uninstall Log") {
    bytes_ = header;
    bytes_ += '\0';
  }

  OldLogBuilder& Number(uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_ += static_cast<char>((value >> (8 * i)) & 0xFF);
    return *this;
  }
  /// A string of the text's bytes, its length first.
  OldLogBuilder& String(const std::string& text) { return Number(static_cast<uint32_t>(text.size())).Raw(text); }
  /// A string whose length field says `length`, whatever follows.
  OldLogBuilder& StringLength(uint32_t length) { return Number(length); }
  OldLogBuilder& Raw(const std::string& bytes) {
    bytes_ += bytes;
    return *this;
  }

  OldLogBuilder& File(const std::string& path) { return Number(kFile).String(path); }
  OldLogBuilder& Folder(const std::string& path) { return Number(kFolder).String(path); }
  OldLogBuilder& KeptFile(const std::string& path) { return Number(kKeptFile).String(path); }
  OldLogBuilder& Registry(const std::string& key, const std::string& valueName, const std::string& data = "1") {
    return Number(kRegistry).Number(1).String(key).String(valueName).Number(1).String(data);
  }
  OldLogBuilder& Skipped16(const std::string& text = "ignored") {
    return Number(kSkipped16).Number(7).String(text).Number(9);
  }
  OldLogBuilder& Skipped256(uint32_t value = 0x100) { return Number(kSkipped256).Number(value); }
  /// A record of a type the reader knows no body for.
  OldLogBuilder& Type(uint32_t type) { return Number(type); }

  const std::string& Bytes() const { return bytes_; }
  size_t Size() const { return bytes_.size(); }

 private:
  std::string bytes_;
};

}  // namespace TestSupport
