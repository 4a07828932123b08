// An older installer's uninstall log held in memory, as the log reader's
// input (Engine/OldInstallation.h): for the reader's tests and fuzz target.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "Engine/OldInstallation.h"

namespace TestSupport {

class OldLogMemoryInput : public OldLogInput {
 public:
  /// The bytes are not copied.
  OldLogMemoryInput(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  explicit OldLogMemoryInput(const std::string& bytes) : OldLogMemoryInput(bytes.data(), bytes.size()) {}

  InstallerStatus Read(uint32_t count, void* buffer) override {
    if (count > size_ - position_) return InstallerStatus::Error(ByteString("short read"));
    if (count > 0) std::memcpy(buffer, data_ + position_, count);
    position_ += count;
    return InstallerStatus();
  }
  size_t Position() const { return position_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

}  // namespace TestSupport
