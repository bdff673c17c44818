// trigram.h: turns the bytes of one text into trigrams and their per-file masks, and holds the
// binary-content test. Pure functions of the input bytes: no I/O, no shared state, no failure.
//
// A trigram is (b0 << 16) | (b1 << 8) | b2 for three consecutive bytes, so its top byte is
// always 0. Extraction runs once per indexed file on the build's worker threads and on every
// reindexed file in the server, so the mask map is an open-addressing table that a thread keeps
// and refills file after file without allocating. A TrigramMaskTable is not thread-safe; use one
// per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace zorvid_core {

// The two masks of one trigram in one file. position_mask has bit (m & 7) set for each start
// offset m; follow_mask has one hashed bit per byte that follows an occurrence.
struct TrigramMasks {
  std::uint8_t position_mask = 0;
  std::uint8_t follow_mask = 0;
  friend bool operator==(const TrigramMasks&, const TrigramMasks&) = default;
};

// The hash of a trigram in the mask table: multiplicative, with no per-process key, so tables
// built in different processes probe alike.
struct TrigramHasher {
  std::uint64_t operator()(std::uint32_t trigram) const noexcept {
    const std::uint64_t product = std::uint64_t{trigram} * 0x9E3779B97F4A7C15ULL;
    return product ^ (product >> 32);
  }
};

// The follow bit of a byte: the top three bits of the low byte of c * 0x9E pick one of eight.
constexpr std::uint8_t follow_bit(std::uint8_t c) {
  return static_cast<std::uint8_t>(1U << (((c * 0x9EU) & 0xFFU) >> 5));
}

// One entry of a TrigramMaskTable.
struct TrigramMaskEntry {
  std::uint32_t trigram = 0;
  TrigramMasks masks;
  friend bool operator==(const TrigramMaskEntry&, const TrigramMaskEntry&) = default;
};

// Hash map trigram -> TrigramMasks keyed with TrigramHasher (linear probing, power-of-two
// capacity, at most half full). Iteration visits the entries in the order they were first
// inserted and yields TrigramMaskEntry values. clear() keeps the storage, so a table reused
// across files stops allocating once it has grown to the largest file's trigram count.
class TrigramMaskTable {
  // One slot: a trigram's entry plus one scratch byte that the extractor uses while it runs.
  struct Slot {
    std::uint32_t trigram;
    TrigramMasks masks;
    std::uint8_t lower_follow;
    std::uint8_t unused;
  };

 public:
  TrigramMaskTable() = default;
  TrigramMaskTable(const TrigramMaskTable& other);
  TrigramMaskTable& operator=(const TrigramMaskTable& other);
  TrigramMaskTable(TrigramMaskTable&& other) noexcept;
  TrigramMaskTable& operator=(TrigramMaskTable&& other) noexcept;
  ~TrigramMaskTable() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Slots allocated (a power of two, or 0): what the table costs, 8 bytes a slot plus an
  // insertion-order index of half as many 4-byte elements.
  std::size_t capacity() const { return capacity_; }
  // Removes every entry; keeps the slots allocated.
  void clear();
  // Makes room for n entries without growing during the next n insertions.
  void reserve(std::size_t n);

  // The masks of a trigram, or nullptr when the table has no entry for it. The pointer stays
  // valid until the next insertion or clear().
  const TrigramMasks* find(std::uint32_t trigram) const;

  // The entry of a trigram, created with both masks 0 when missing; valid until the next
  // insertion or clear(). `trigram` must be below 1 << 24 (every trigram is).
  TrigramMasks& operator[](std::uint32_t trigram) { return slots_[insert(trigram)].masks; }

  class const_iterator {
   public:
    using value_type = TrigramMaskEntry;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    TrigramMaskEntry operator*() const { return {slots_[*pos_].trigram, slots_[*pos_].masks}; }
    const_iterator& operator++() {
      ++pos_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++pos_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.pos_ == b.pos_;
    }

   private:
    friend class TrigramMaskTable;
    const_iterator(const Slot* slots, const std::uint32_t* pos) : slots_(slots), pos_(pos) {}
    const Slot* slots_ = nullptr;
    const std::uint32_t* pos_ = nullptr;
  };
  // Iteration yields TrigramMaskEntry values in insertion order.
  const_iterator begin() const { return {slots_.get(), order_.get()}; }
  const_iterator end() const { return {slots_.get(), order_.get() + size_}; }

  // Appends every entry to `out` in insertion order: the compact form (8 bytes an entry, no
  // empty slots) in which a caller keeps a map after the table is reused for the next text.
  void append_to(std::vector<TrigramMaskEntry>& out) const;

 private:
  friend class TrigramMaskInserter;

  // Keys are below 1 << 24, so this value never collides with a trigram.
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFU;

  // The slot index of a trigram's entry, inserting it when missing.
  std::size_t insert(std::uint32_t trigram);
  void grow();
  void rehash(std::size_t capacity);

  // Empty slots hold kEmpty with every other byte 0, so a new entry starts from zero masks.
  std::unique_ptr<Slot[]> slots_;
  // Occupied slot indexes in insertion order, with one spare element: the extractor stores the
  // index before it knows whether the trigram was new.
  std::unique_ptr<std::uint32_t[]> order_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // a power of two
  std::size_t mask_ = 0;      // capacity_ - 1
  std::size_t limit_ = 0;     // entries allowed before growing: half the capacity
};

namespace trigram {

// The number of leading bytes that is_binary examines.
inline constexpr std::size_t kBinaryProbeBytes = 8192;

// The distinct raw trigrams of the text in the order of their first occurrence (no lowercasing,
// no masks). Fewer than 3 bytes give an empty list.
std::vector<std::uint32_t> extract(std::string_view text);

// Every raw trigram of the text and every ASCII-lowercased trigram (only 'A'..'Z' fold), each
// with its merged position and follow masks. Fewer than 3 bytes give an empty table.
TrigramMaskTable extract_merged_masks(std::string_view text);

// The same as above into a caller-owned table, which is cleared first. Reusing one table per
// thread avoids every allocation once it has grown.
void extract_merged_masks(std::string_view text, TrigramMaskTable& table);

// True when a NUL byte occurs among the first kBinaryProbeBytes bytes of the text.
bool is_binary(std::string_view text);

}  // namespace trigram
}  // namespace zorvid_core
