// Element buffer with inline storage: up to N elements live inside the object,
// more in a block from operator new[]. The UTF-16 form of a path handed to a
// Windows call (Buffer<300, WideChar>) thereby stays off the heap for texts of
// up to 299 characters; N = 0 gives a plain heap buffer (the install jobs'
// byte buffers).
//
// The buffer is movable but not copyable: a copy could fail to allocate and
// has no way to say so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace Tessaril {
namespace Util {

namespace BufferDetail {
/// Inline elements; an empty record when N is 0.
template <uint32_t N, class T>
struct InlineStorage {
  T elements[N];
  T* Get() { return elements; }
  const T* Get() const { return elements; }
};
template <class T>
struct InlineStorage<0, T> {
  T* Get() { return nullptr; }
  const T* Get() const { return nullptr; }
};
}  // namespace BufferDetail

template <uint32_t N, class T>
class Buffer {
 public:
  /// Starts with the N inline elements (none when N is 0).
  // (data_ is set in the body: the inline storage is built after it.)
  Buffer() : count_(N), data_(nullptr) { data_ = inline_.Get(); }
  ~Buffer() { FreeBlock(); }

  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  Buffer(Buffer&& other) noexcept : count_(0), data_(nullptr) {
    data_ = inline_.Get();
    TakeFrom(other);
  }
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      FreeBlock();
      TakeFrom(other);
    }
    return *this;
  }

  uint32_t Count() const { return count_; }
  T* Data() { return data_; }
  const T* Data() const { return data_; }
  T& operator[](uint32_t index) { return data_[index]; }
  const T& operator[](uint32_t index) const { return data_[index]; }
  /// True while the elements are the inline storage (always for count 0 when N is 0).
  bool IsInline() const { return data_ == inline_.Get(); }

  /// Makes the buffer hold n elements, keeping the first min(count, n). Counts
  /// up to N use the inline storage; larger ones a new block. False when the
  /// block cannot be had: the buffer is then unchanged. Resizing to 0 always
  /// succeeds and frees the block.
  [[nodiscard]] bool Resize(uint32_t n) {
    if (n == count_) return true;
    T* target = inline_.Get();
    if (n > N) {
      target = new (std::nothrow) T[n];
      if (!target) return false;
    }
    if (target != data_) {
      uint32_t keep = count_ < n ? count_ : n;
      for (uint32_t i = 0; i < keep; ++i) target[i] = data_[i];
      FreeBlock();
      data_ = target;
    }
    count_ = n;
    return true;
  }

  /// Takes over `block`, n elements from new T[] (more may follow them),
  /// freeing what the buffer held; it is freed with delete[] like the
  /// buffer's own blocks. For N = 0 only: a recycled block of its owner's.
  void Adopt(T* block, uint32_t n) {
    static_assert(N == 0, "only a heap buffer adopts blocks");
    FreeBlock();
    data_ = block;
    count_ = n;
  }
  /// Gives up the block without freeing it (null when inline); the buffer
  /// is left empty.
  T* Detach() {
    T* block = IsInline() ? nullptr : data_;
    data_ = inline_.Get();
    count_ = N;
    return block;
  }

 private:
  void FreeBlock() {
    if (data_ != inline_.Get()) delete[] data_;
    data_ = inline_.Get();
  }

  // Leaves `other` empty on its inline storage.
  void TakeFrom(Buffer& other) {
    count_ = other.count_;
    if (other.IsInline()) {
      data_ = inline_.Get();
      for (uint32_t i = 0; i < count_; ++i) data_[i] = other.data_[i];
    } else {
      data_ = other.data_;
    }
    other.data_ = other.inline_.Get();
    other.count_ = 0;
  }

  uint32_t count_;                              // number of elements
  T* data_;                                     // the inline storage or a block from new[]
  BufferDetail::InlineStorage<N, T> inline_;    // N elements; absent when N is 0
};

}  // namespace Util
}  // namespace Tessaril
