// A byte source that a decoder pulls its input from (CRead), and the one
// that serves a block of memory the caller owns (CReadFromBuffer): the skin
// loader reads PNG pictures through it.
#pragma once

#include <cstdint>

class CRead {
 public:
  virtual ~CRead() = default;
  /// Copies up to count bytes to the destination and returns how many; -1
  /// when nothing can be read (closed, or at the end).
  virtual int32_t Read(void* destination, int32_t count) = 0;
  /// Ends the reading.
  virtual void Close() = 0;
};

class CReadFromBuffer : public CRead {
 public:
  /// The block is not copied and not owned.
  CReadFromBuffer(const void* data, int32_t size);
  ~CReadFromBuffer() override;

  /// A count of 0 or less reads nothing (0), before the end.
  int32_t Read(void* destination, int32_t count) override;
  void Close() override;

 private:
  const uint8_t* data_;   // the block; null once closed
  int32_t size_;          // bytes in the block
  int32_t position_ = 0;  // bytes already read
};
