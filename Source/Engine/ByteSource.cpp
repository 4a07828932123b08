// The memory byte source.
#include "Engine/ByteSource.h"

#include <cstring>

// The bytes are not copied, so the caller's buffer must outlive the reads; a negative size counts
// as empty.
CReadFromBuffer::CReadFromBuffer(const void* data, int32_t size)
    : data_(static_cast<const uint8_t*>(data)), size_(size < 0 ? 0 : size) {}

CReadFromBuffer::~CReadFromBuffer() { data_ = nullptr; }

int32_t CReadFromBuffer::Read(void* destination, int32_t count) {
  if (!data_ || position_ >= size_) return -1;
  // A negative count would become a huge copy.
  if (count <= 0) return 0;
  // With 10 bytes and position 8, a request for 5 copies 2; the next read returns -1.
  const int32_t n = count < size_ - position_ ? count : size_ - position_;
  std::memcpy(destination, data_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

void CReadFromBuffer::Close() { data_ = nullptr; }
