#pragma once
// A table of fixed length that reads as zero from the start, taken from the allocator's zeroed
// memory: large ones come as fresh pages, which cost nothing until written. Filling a table of
// megabytes with zeros instead writes every page of it, which the machine's making paid before
// the window could appear.
//
// For element types whose value of all zero bytes is their default (integers, and structs of them
// whose members default to 0).

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>

namespace brisel {

template <typename T>
class ZeroedTable {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  explicit ZeroedTable(std::size_t count)
      : data_(static_cast<T*>(std::calloc(count == 0 ? 1 : count, sizeof(T)))), size_(count) {
    if (data_ == nullptr) throw std::bad_alloc();
  }
  ~ZeroedTable() { std::free(data_); }
  ZeroedTable(const ZeroedTable&) = delete;
  ZeroedTable& operator=(const ZeroedTable&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

 private:
  T* data_;
  std::size_t size_;
};

}  // namespace brisel
