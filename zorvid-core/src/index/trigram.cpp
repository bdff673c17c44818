// Mask extraction keeps a rolling 24-bit window over the text and makes exactly one table probe
// per start offset, with or without capitals. Every slot carries a scratch byte beside its two
// masks, and one 32-bit OR adds the position bit, the follow bit of the following byte and the
// follow bit of its lowercased form at once. The lowercased entries are then derived from the
// distinct raw entries alone, which are far fewer than the offsets:
//   - a raw trigram without capitals is its own lowercased trigram, so its scratch byte joins
//     its follow mask;
//   - a raw trigram t with capitals passes its position mask and scratch byte to the entry of
//     lower(t).
// All updates are ORs, so this gives exactly the map of the per-offset rule. A text without any
// capital (found by a first, vectorised pass) fills no scratch bytes and skips the second step. The
// loop is unrolled by 8 so that the position bits are constants, and the last start offset, which
// has no following byte, is handled after it.
#include "index/trigram.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zorvid_core {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the packed mask update assumes a little-endian layout");

constexpr std::size_t kInitialCapacity = 1024;

constexpr std::uint8_t ascii_lower(std::uint8_t c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 0x20) : c;
}

using FollowWords = std::array<std::uint32_t, 256>;

// For each byte c: the bits to OR into bytes 4..7 of a slot when c follows a trigram, that is
// follow_bit(c) into the follow mask and, for a text with capitals, follow_bit(lower(c)) into
// the scratch byte.
constexpr FollowWords make_follow_words(bool with_lowercase) {
  FollowWords table{};
  for (unsigned c = 0; c < 256; ++c) {
    const auto byte = static_cast<std::uint8_t>(c);
    table[c] = std::uint32_t{follow_bit(byte)} << 8;
    if (with_lowercase) table[c] |= std::uint32_t{follow_bit(ascii_lower(byte))} << 16;
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> make_lower_table() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = ascii_lower(static_cast<std::uint8_t>(c));
  return table;
}

constexpr FollowWords kFollowWordsRaw = make_follow_words(false);
constexpr FollowWords kFollowWordsFolding = make_follow_words(true);
constexpr auto kLower = make_lower_table();

std::uint32_t lower_trigram(std::uint32_t t) {
  return (std::uint32_t{kLower[(t >> 16) & 0xFF]} << 16) |
         (std::uint32_t{kLower[(t >> 8) & 0xFF]} << 8) | std::uint32_t{kLower[t & 0xFF]};
}

bool has_ascii_capital(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Signed compares: bytes from 0x80 up are negative and never fall in 'A'..'Z'.
  const __m128i below = _mm_set1_epi8('A' - 1);
  const __m128i above = _mm_set1_epi8('Z' + 1);
  for (; i + 64 <= n; i += 64) {
    __m128i any = _mm_setzero_si128();
    for (std::size_t k = 0; k < 64; k += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k));
      any = _mm_or_si128(any, _mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above)));
    }
    if (_mm_movemask_epi8(any) != 0) return true;
  }
#endif
  for (; i < n; ++i) {
    if (p[i] >= 'A' && p[i] <= 'Z') return true;
  }
  return false;
}

inline std::uint32_t first_trigram(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | std::uint32_t{p[2]};
}

const std::uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

}  // namespace

// The table's probe with the table's fields copied into locals for one extraction. The mask
// updates are byte stores, which the compiler must assume may alias any field of the table;
// through the table itself every probe would reload the fields and the entry count would make
// a loop-carried dependency through memory.
class TrigramMaskInserter {
 public:
  using Slot = TrigramMaskTable::Slot;

  explicit TrigramMaskInserter(TrigramMaskTable& table) : table_(table) { load(); }
  ~TrigramMaskInserter() { table_.size_ = size_; }
  TrigramMaskInserter(const TrigramMaskInserter&) = delete;
  TrigramMaskInserter& operator=(const TrigramMaskInserter&) = delete;

  // The slot of a trigram, inserted when missing.
  Slot& probe(std::uint32_t trigram) {
    if (size_ >= limit_) [[unlikely]] {
      table_.size_ = size_;
      table_.grow();
      load();
    }
    std::size_t i = static_cast<std::size_t>(TrigramHasher{}(trigram)) & mask_;
    std::uint32_t key;
    while (true) {
      key = slots_[i].trigram;
      if (key == trigram) return slots_[i];
      if (key == TrigramMaskTable::kEmpty) break;
      i = (i + 1) & mask_;
    }
    slots_[i].trigram = trigram;
    order_[size_++] = static_cast<std::uint32_t>(i);
    return slots_[i];
  }

  // ORs `bits` into the four bytes after the key: position mask, follow mask, scratch byte.
  static void or_bits(Slot& slot, std::uint32_t bits) {
    unsigned char* p = reinterpret_cast<unsigned char*>(&slot) + 4;
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    word |= bits;
    std::memcpy(p, &word, 4);
  }

  // Adds the lowercased entries from the raw ones, for the first `raw_count` entries in
  // insertion order (entries added here are lowercased already and need nothing).
  void fold_lowercase(std::size_t raw_count) {
    for (std::size_t k = 0; k < raw_count; ++k) {
      Slot& raw = slots_[order_[k]];
      const std::uint32_t lower = lower_trigram(raw.trigram);
      const std::uint8_t lower_follow = std::exchange(raw.lower_follow, 0);
      if (lower == raw.trigram) {
        raw.masks.follow_mask |= lower_follow;
        continue;
      }
      const std::uint8_t position = raw.masks.position_mask;
      Slot& folded = probe(lower);  // may grow the table: `raw` is not used after this
      folded.masks.position_mask |= position;
      folded.masks.follow_mask |= lower_follow;
    }
  }

 private:
  void load() {
    slots_ = table_.slots_.get();
    order_ = table_.order_.get();
    size_ = table_.size_;
    mask_ = table_.mask_;
    limit_ = table_.limit_;
  }

  TrigramMaskTable& table_;
  Slot* slots_ = nullptr;
  std::uint32_t* order_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
  std::size_t limit_ = 0;
};

namespace {

// One probe per start offset over the raw trigrams of a text of n >= 3 bytes.
void extract_raw(const std::uint8_t* p, std::size_t n, const FollowWords& follow,
                 TrigramMaskTable& out) {
  TrigramMaskInserter table(out);
  std::uint32_t t = first_trigram(p);
  const std::size_t last = n - 3;  // the start offset without a following byte
  std::size_t m = 0;
  auto step = [&](std::size_t k, std::uint32_t bit) {
    const std::uint8_t c = p[m + k + 3];
    TrigramMaskInserter::or_bits(table.probe(t), follow[c] | bit);
    t = ((t << 8) | c) & 0xFFFFFFU;
  };
  for (; m + 8 <= last; m += 8) {
    step(0, 0x01);
    step(1, 0x02);
    step(2, 0x04);
    step(3, 0x08);
    step(4, 0x10);
    step(5, 0x20);
    step(6, 0x40);
    step(7, 0x80);
  }
  for (; m < last; ++m) step(0, 1U << (m & 7U));
  TrigramMaskInserter::or_bits(table.probe(t), 1U << (last & 7U));
}

}  // namespace

TrigramMaskTable::TrigramMaskTable(const TrigramMaskTable& other) {
  if (other.capacity_ == 0) return;
  rehash(other.capacity_);
  std::copy_n(other.slots_.get(), capacity_, slots_.get());
  std::copy_n(other.order_.get(), other.size_, order_.get());
  size_ = other.size_;
}

TrigramMaskTable& TrigramMaskTable::operator=(const TrigramMaskTable& other) {
  if (this != &other) *this = TrigramMaskTable(other);
  return *this;
}

TrigramMaskTable::TrigramMaskTable(TrigramMaskTable&& other) noexcept
    : slots_(std::move(other.slots_)),
      order_(std::move(other.order_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mask_(std::exchange(other.mask_, 0)),
      limit_(std::exchange(other.limit_, 0)) {}

TrigramMaskTable& TrigramMaskTable::operator=(TrigramMaskTable&& other) noexcept {
  if (this != &other) {
    slots_ = std::move(other.slots_);
    order_ = std::move(other.order_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mask_ = std::exchange(other.mask_, 0);
    limit_ = std::exchange(other.limit_, 0);
  }
  return *this;
}

// Moves every entry, scratch byte included, into fresh storage of the given capacity in the
// old insertion order, so positions in the insertion order survive growth.
void TrigramMaskTable::rehash(std::size_t capacity) {
  std::unique_ptr<Slot[]> old_slots = std::move(slots_);
  std::unique_ptr<std::uint32_t[]> old_order = std::move(order_);
  const std::size_t old_size = size_;
  slots_ = std::make_unique_for_overwrite<Slot[]>(capacity);
  std::fill_n(slots_.get(), capacity, Slot{kEmpty, {}, 0, 0});
  capacity_ = capacity;
  mask_ = capacity - 1;
  limit_ = capacity / 2;
  order_ = std::make_unique_for_overwrite<std::uint32_t[]>(limit_ + 1);
  size_ = 0;
  for (std::size_t k = 0; k < old_size; ++k) {
    const Slot& old = old_slots[old_order[k]];
    Slot& slot = slots_[insert(old.trigram)];
    slot.masks = old.masks;
    slot.lower_follow = old.lower_follow;
  }
}

void TrigramMaskTable::grow() { rehash(capacity_ == 0 ? kInitialCapacity : capacity_ * 2); }

void TrigramMaskTable::reserve(std::size_t n) {
  std::size_t capacity = capacity_ == 0 ? kInitialCapacity : capacity_;
  while (capacity / 2 < n) capacity *= 2;
  if (capacity != capacity_) rehash(capacity);
}

void TrigramMaskTable::clear() {
  // A table that held a small file is cleared slot by slot; one that was well filled at once.
  if (size_ < capacity_ / 8) {
    for (std::size_t k = 0; k < size_; ++k) slots_[order_[k]] = Slot{kEmpty, {}, 0, 0};
  } else {
    std::fill_n(slots_.get(), capacity_, Slot{kEmpty, {}, 0, 0});
  }
  size_ = 0;
}

void TrigramMaskTable::append_to(std::vector<TrigramMaskEntry>& out) const {
  const std::size_t at = out.size();
  out.resize(at + size_);
  TrigramMaskEntry* dest = out.data() + at;
  for (std::size_t k = 0; k < size_; ++k) {
    const Slot& slot = slots_[order_[k]];
    dest[k] = TrigramMaskEntry{slot.trigram, slot.masks};
  }
}

const TrigramMasks* TrigramMaskTable::find(std::uint32_t trigram) const {
  if (capacity_ == 0 || trigram >= (1U << 24)) return nullptr;
  std::size_t i = static_cast<std::size_t>(TrigramHasher{}(trigram)) & mask_;
  while (true) {
    const std::uint32_t key = slots_[i].trigram;
    if (key == trigram) return &slots_[i].masks;
    if (key == kEmpty) return nullptr;
    i = (i + 1) & mask_;
  }
}

std::size_t TrigramMaskTable::insert(std::uint32_t trigram) {
  if (size_ >= limit_) grow();
  std::size_t i = static_cast<std::size_t>(TrigramHasher{}(trigram)) & mask_;
  while (true) {
    const std::uint32_t key = slots_[i].trigram;
    if (key == trigram) return i;
    if (key == kEmpty) break;
    i = (i + 1) & mask_;
  }
  slots_[i].trigram = trigram;
  order_[size_++] = static_cast<std::uint32_t>(i);
  return i;
}

namespace trigram {

std::vector<std::uint32_t> extract(std::string_view text) {
  std::vector<std::uint32_t> out;
  if (text.size() < 3) return out;
  const std::uint8_t* p = bytes_of(text);
  TrigramMaskTable seen;
  {
    TrigramMaskInserter inserter(seen);
    std::uint32_t t = first_trigram(p);
    for (std::size_t m = 0;; ++m) {
      inserter.probe(t);
      if (m + 3 >= text.size()) break;
      t = ((t << 8) | p[m + 3]) & 0xFFFFFFU;
    }
  }
  out.reserve(seen.size());
  for (const TrigramMaskEntry entry : seen) out.push_back(entry.trigram);
  return out;
}

void extract_merged_masks(std::string_view text, TrigramMaskTable& table) {
  table.clear();
  if (text.size() < 3) return;
  const std::uint8_t* p = bytes_of(text);
  if (has_ascii_capital(p, text.size())) {
    extract_raw(p, text.size(), kFollowWordsFolding, table);
    TrigramMaskInserter(table).fold_lowercase(table.size());
  } else {
    extract_raw(p, text.size(), kFollowWordsRaw, table);
  }
}

TrigramMaskTable extract_merged_masks(std::string_view text) {
  TrigramMaskTable table;
  extract_merged_masks(text, table);
  return table;
}

bool is_binary(std::string_view text) {
  const std::size_t n = std::min(text.size(), kBinaryProbeBytes);
  return n != 0 && std::memchr(text.data(), 0, n) != nullptr;
}

}  // namespace trigram
}  // namespace zorvid_core
