// listed_paths.h: the paths of a --files listing as the server's reply delivers them. A listing
// of a large tree holds tens of thousands of paths and megabytes of text, so their bytes and
// their ends are kept in two blocks of memory that grow in place: a block is moved to a larger
// place by the kernel (no bytes copied), and each new stretch is filled with pages in one call
// instead of a page fault per page.
//
// Not thread-safe; one listing per value.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace zorvid::search {

// Anonymous memory that grows without copying (mremap) and whose pages are put in place as
// it grows. Starts empty; bytes past size() are not initialised.
class GrowingBlock {
 public:
  GrowingBlock() = default;
  ~GrowingBlock();
  GrowingBlock(GrowingBlock&& other) noexcept;
  GrowingBlock& operator=(GrowingBlock&& other) noexcept;
  GrowingBlock(const GrowingBlock&) = delete;
  GrowingBlock& operator=(const GrowingBlock&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Room for `n` more bytes past size(); throws std::bad_alloc when there is no memory. Moves
  // the bytes (pointers into the block go stale).
  void reserve_more(std::size_t n);
  // Counts `n` bytes past size() as used (after reserve_more(n) and writing them).
  void commit(std::size_t n) { size_ += n; }

 private:
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
};

// The paths of a listing in the order they were added.
class ListedPaths {
 public:
  void add(std::string_view path);
  std::size_t size() const { return ends_.size() / sizeof(std::size_t); }
  bool empty() const { return size() == 0; }
  // The path at `i` (< size()); good while this value lives and gets no more paths.
  std::string_view operator[](std::size_t i) const;
  // Whether every path is greater, byte by byte, than the one before it: then none repeats.
  bool ascending() const { return ascending_; }
  // The paths in order; good while this value lives and gets no more paths.
  std::vector<std::string_view> views() const;

 private:
  std::size_t end(std::size_t i) const;

  GrowingBlock text_;
  GrowingBlock ends_;  // std::size_t per path: where its text ends
  bool ascending_ = true;
};

}  // namespace zorvid::search
