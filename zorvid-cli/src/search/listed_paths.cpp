#include "search/listed_paths.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "sys/mem.h"

namespace zorvid::search {

namespace {

// The first block; after that a block at least doubles, so a listing grows it a few times.
constexpr std::size_t kFirstBytes = std::size_t{64} << 10;
using mem::kHugePage;

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

std::size_t page_rounded(std::size_t n) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

// An address range of `size` bytes (a multiple of kHugePage) aligned on a huge page, reserved
// with no access and no memory behind it; nullptr when there is no such range.
char* reserve_aligned(std::size_t size) {
  return mem::map_huge_aligned(size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE);
}

}  // namespace

GrowingBlock::~GrowingBlock() { release(); }

GrowingBlock::GrowingBlock(GrowingBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

GrowingBlock& GrowingBlock::operator=(GrowingBlock&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

void GrowingBlock::release() noexcept {
  if (data_ != nullptr) ::munmap(data_, mapped_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

void GrowingBlock::reserve_more(std::size_t n) {
  if (n <= mapped_ - size_) return;
  if (n > SIZE_MAX / 2 - size_) throw std::bad_alloc();
  std::size_t wanted = page_rounded(std::max({size_ + n, mapped_ * 2, kFirstBytes}));
  void* grown = MAP_FAILED;
  if (wanted >= kHugePage) {
    // A large block lies on huge-page boundaries, so that the kernel may back it with huge
    // pages: a page fault per 2 MiB instead of per 4 KiB. The bytes so far move there.
    wanted = (wanted + kHugePage - 1) / kHugePage * kHugePage;
    if (char* target = reserve_aligned(wanted)) {
      grown = data_ == nullptr
                  ? ::mmap(target, wanted, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0)
                  : ::mremap(data_, mapped_, wanted, MREMAP_MAYMOVE | MREMAP_FIXED, target);
      if (grown == MAP_FAILED) ::munmap(target, wanted);
    }
  }
  if (grown == MAP_FAILED) {
    grown = data_ == nullptr ? ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                             : ::mremap(data_, mapped_, wanted, MREMAP_MAYMOVE);
  }
  if (grown == MAP_FAILED) throw std::bad_alloc();
  auto* bytes = static_cast<char*>(grown);
  const std::size_t old = mapped_;
  data_ = bytes;
  mapped_ = wanted;
  // Hints only: without huge pages or the early fill the memory works the same, a page fault at
  // a time.
  if (wanted >= kHugePage) (void)::madvise(bytes, wanted, MADV_HUGEPAGE);
  (void)::madvise(bytes + old, wanted - old, MADV_POPULATE_WRITE);
}

void ListedPaths::add(std::string_view path) {
  if (ascending_ && !empty()) {
    const std::size_t last_end = end(size() - 1);
    const std::size_t last_start = size() > 1 ? end(size() - 2) : 0;
    const std::string_view last(text_.data() + last_start, last_end - last_start);
    ascending_ = last < path;
  }
  text_.reserve_more(path.size());
  if (!path.empty()) std::memcpy(text_.data() + text_.size(), path.data(), path.size());
  text_.commit(path.size());
  const std::size_t stop = text_.size();
  ends_.reserve_more(sizeof stop);
  std::memcpy(ends_.data() + ends_.size(), &stop, sizeof stop);
  ends_.commit(sizeof stop);
}

std::size_t ListedPaths::end(std::size_t i) const {
  std::size_t value = 0;
  std::memcpy(&value, ends_.data() + i * sizeof value, sizeof value);
  return value;
}

std::string_view ListedPaths::operator[](std::size_t i) const {
  const std::size_t start = i == 0 ? 0 : end(i - 1);
  return {text_.data() + start, end(i) - start};
}

std::vector<std::string_view> ListedPaths::views() const {
  std::vector<std::string_view> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
  return out;
}

}  // namespace zorvid::search
