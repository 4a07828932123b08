// A vector whose first N elements live inside it: the many small lists the
// planning makes (one a record) then cost no heap block of their own. The
// part of std::vector's interface the engine uses; beyond N elements it moves
// them into one block of the allocator chain. Element addresses change on
// growth as with std::vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "Tessaril/Sys/Allocator_STL.h"

template <class T, size_t N>
class InlineVector {
  static_assert(N > 0, "an inline vector holds at least one element inline");

 public:
  using value_type = T;
  using size_type = size_t;
  using iterator = T*;
  using const_iterator = const T*;

  InlineVector() noexcept : data_(Inline()) {}
  ~InlineVector() { Release(); }

  InlineVector(const InlineVector& other) : data_(Inline()) {
    reserve(other.size_);
    for (const T& item : other) push_back(item);
  }
  InlineVector(InlineVector&& other) noexcept : data_(Inline()) { Take(other); }
  InlineVector& operator=(const InlineVector& other) {
    if (this != &other) {
      clear();
      reserve(other.size_);
      for (const T& item : other) push_back(item);
    }
    return *this;
  }
  InlineVector& operator=(InlineVector&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = Inline();
      capacity_ = N;
      size_ = 0;
      Take(other);
    }
    return *this;
  }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_t capacity() const noexcept { return capacity_; }

  T& operator[](size_t i) noexcept { return data_[i]; }
  const T& operator[](size_t i) const noexcept { return data_[i]; }
  T& front() noexcept { return data_[0]; }
  const T& front() const noexcept { return data_[0]; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T& back() const noexcept { return data_[size_ - 1]; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }

  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }

  void reserve(size_t wanted) {
    if (wanted <= capacity_) return;
    T* grown = Tessaril::Memory::AllocSTL<T>().allocate(wanted);
    for (size_t i = 0; i < size_; ++i) {
      new (grown + i) T(std::move(data_[i]));
      data_[i].~T();
    }
    if (data_ != Inline()) Tessaril::Memory::AllocSTL<T>().deallocate(data_, capacity_);
    data_ = grown;
    capacity_ = wanted;
  }

  void push_back(const T& item) {
    if (size_ == capacity_) {
      T copy(item);  // the item may lie in this vector
      Grow();
      new (data_ + size_) T(std::move(copy));
    } else {
      new (data_ + size_) T(item);
    }
    ++size_;
  }
  void push_back(T&& item) {
    if (size_ == capacity_) {
      T moved(std::move(item));
      Grow();
      new (data_ + size_) T(std::move(moved));
    } else {
      new (data_ + size_) T(std::move(item));
    }
    ++size_;
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    push_back(T(std::forward<Args>(args)...));
    return back();
  }

  void clear() noexcept {
    for (size_t i = 0; i < size_; ++i) data_[i].~T();
    size_ = 0;
  }

 private:
  T* Inline() noexcept { return reinterpret_cast<T*>(storage_); }
  void Grow() { reserve(capacity_ * 2); }
  void Release() noexcept {
    clear();
    if (data_ != Inline()) Tessaril::Memory::AllocSTL<T>().deallocate(data_, capacity_);
  }
  // `this` is empty and inline: takes other's block, or moves its inline
  // elements one by one; other is left empty and inline.
  void Take(InlineVector& other) noexcept {
    if (other.data_ != other.Inline()) {
      data_ = other.data_;
      capacity_ = other.capacity_;
      size_ = other.size_;
      other.data_ = other.Inline();
      other.capacity_ = N;
      other.size_ = 0;
      return;
    }
    for (size_t i = 0; i < other.size_; ++i) new (data_ + i) T(std::move(other.data_[i]));
    size_ = other.size_;
    other.clear();
  }

  T* data_;
  size_t size_ = 0;
  size_t capacity_ = N;
  alignas(T) unsigned char storage_[N * sizeof(T)];
};
