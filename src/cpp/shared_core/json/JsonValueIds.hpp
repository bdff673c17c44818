// JsonValueIds.hpp: exact ids of JSON values, which the schema document of Json.cpp compares for
// "enum" and "uniqueItems" (JsonSchemaDocument.hpp puts ValueIdHasher in the place of RapidJSON's
// hasher).
//
// Two values get the same id exactly when they are equal as JSON: the same type; numbers of the
// same value, whatever their kind (1, 1.0 and 1e0 are equal, and so are 0 and -0.0, while 2^53 + 1
// and the double 2^53 are not); strings of the same bytes; arrays of equal elements in order;
// objects of equal members in any order. A value's id is looked up by a key made of its type and
// its content, where a container's content is its children's ids, so each value is keyed by the
// work of its own events. Ids come from the ValueIds table in use on the calling thread (1 for the
// first key it is asked, 2 for the next new one, ...); without one they are a 64-bit hash of the
// key, which is not exact.
//
// The tables that an input fills (the ids here, and the names and ids a schema document looks up)
// hash with keyedHash, whose key no input can know: keys chosen to fall into one bucket of a
// public hash function would make each look-up walk all of them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shared_core/json/JsonNodes.hpp"
// After JsonNodes.hpp, which sets RapidJSON's size type.
#include <rapidjson/internal/stack.h>

namespace brenlo::core::json::detail {

// A 64-bit hash of `bytes` (SipHash-2-4) under a key drawn once per process from the operating
// system's random source; of `value`, the hash of its 8 bytes.
std::uint64_t keyedHash(std::string_view bytes);
std::uint64_t keyedHash(std::uint64_t value);

// SipHash-2-4 of `bytes` under the key whose first 8 bytes are `key0` and last 8 `key1`, both read
// as little-endian numbers.
std::uint64_t sipHash(std::uint64_t key0, std::uint64_t key1, std::string_view bytes);

// keyedHash for the standard unordered containers, of texts and of 64-bit numbers.
struct KeyedHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return keyedHash(key); }
  std::size_t operator()(std::uint64_t key) const { return keyedHash(key); }
};

// A JSON number as its exact value: an integer of at most 64 bits as its sign and magnitude,
// whatever kind it was stored as (5, 5.0 and 5e0 alike; 0 and -0.0 alike, without a sign), any
// other double as itself. Numbers get their ids by it, and are ordered by it.
struct ExactNumber {
  static ExactNumber ofInt64(std::int64_t value);
  static ExactNumber ofUint64(std::uint64_t value);
  static ExactNumber ofDouble(double value);

  bool integer = false;  // an integer of at most 64 bits: negative and magnitude hold it
  bool negative = false;
  std::uint64_t magnitude = 0;
  double value = 0.0;  // any other number
};

// -1, 0 or 1 as `left` is below, equal to or above `right`, exactly: an integer beyond 2^53 is
// told apart from the double next to it.
int compareNumbers(const ExactNumber& left, const ExactNumber& right);

// Whether `number` is an integer of any size: one of at most 64 bits, or a finite double past them.
bool isInteger(const ExactNumber& number);

// Whether `number` is `divisor` times an integer, by their exact values, where both are integers
// of any size (a double past 2^64 stands for the integer it equals); nothing when either is not
// an integer. Only 0 is a multiple of 0.
std::optional<bool> isIntegerMultiple(const ExactNumber& number, const ExactNumber& divisor);

// The ids given so far. Not thread-safe: one thread uses a table, through a Use in scope.
class ValueIds {
 public:
  // Makes `ids` the table of the calling thread until it ends, then the one before again.
  class Use {
   public:
    explicit Use(ValueIds& ids);
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use();

   private:
    ValueIds* m_previous;
  };

  // The id of the value whose key is `key`, a new one for a key not seen before.
  std::uint64_t idOf(std::string_view key);

 private:
  std::unordered_map<std::string, std::uint64_t, KeyedHash, std::equal_to<>> m_ids;
};

// The ids of values by kind, from the calling thread's table. An object's `count` members are
// given as pairs of name id and value id, one after the other.
std::uint64_t nullId();
std::uint64_t boolId(bool value);
std::uint64_t integerId(bool negative, std::uint64_t magnitude);
std::uint64_t doubleId(double value);
std::uint64_t numberTextId(const char* text, std::size_t length);
std::uint64_t stringId(const char* text, std::size_t length);
std::uint64_t arrayId(const std::uint64_t* elements, std::size_t count);
std::uint64_t objectId(const std::uint64_t* members, std::size_t count);

// A handler of a value's events, in the shape of RapidJSON's schema hasher, that ends with the
// value's id (GetHashCode). The ids of the values begun and not yet ended wait on a stack of
// `Allocator`'s blocks, as RapidJSON's own hasher keeps its hashes: a validation's allocator
// counts them, and releases them with a validator it abandons.
// The member names are those RapidJSON calls.
// NOLINTBEGIN(readability-identifier-naming)
template <typename Allocator>
class ValueIdHasher {
 public:
  using Ch = char;

  explicit ValueIdHasher(Allocator* allocator = nullptr, std::size_t stackCapacity = 256)
      : m_pending(allocator, stackCapacity) {}

  bool Null() { return push(nullId()); }
  bool Bool(bool value) { return push(boolId(value)); }
  bool Int(int value) { return Int64(value); }
  bool Uint(unsigned value) { return Uint64(value); }
  bool Int64(std::int64_t value) {
    const ExactNumber number = ExactNumber::ofInt64(value);
    return push(integerId(number.negative, number.magnitude));
  }
  bool Uint64(std::uint64_t value) { return push(integerId(false, value)); }
  bool Double(double value) { return push(doubleId(value)); }
  bool RawNumber(const Ch* text, rapidjson::SizeType length, bool /*copy*/) {
    return push(numberTextId(text, length));
  }
  bool String(const Ch* text, rapidjson::SizeType length, bool /*copy*/) {
    return push(stringId(text, length));
  }
  bool StartObject() { return true; }
  bool Key(const Ch* text, rapidjson::SizeType length, bool copy) {
    return String(text, length, copy);
  }
  bool EndObject(rapidjson::SizeType memberCount) {
    const std::uint64_t* members = m_pending.template Pop<std::uint64_t>(memberCount * 2);
    return push(objectId(members, memberCount));
  }
  bool StartArray() { return true; }
  bool EndArray(rapidjson::SizeType elementCount) {
    const std::uint64_t* elements = m_pending.template Pop<std::uint64_t>(elementCount);
    return push(arrayId(elements, elementCount));
  }

  bool IsValid() const { return m_pending.GetSize() == sizeof(std::uint64_t); }
  std::uint64_t GetHashCode() const { return *m_pending.template Top<std::uint64_t>(); }

 private:
  bool push(std::uint64_t id) {
    *m_pending.template Push<std::uint64_t>() = id;
    return true;
  }

  rapidjson::internal::Stack<Allocator> m_pending;
};
// NOLINTEND(readability-identifier-naming)

// The ids of the elements of one array seen so far, for "uniqueItems": an open-addressed table in
// one block of `Allocator` that doubles as it fills, so each element is checked in constant time
// on average, where comparing it with every element before it took time quadratic in the length
// of the array. A validation's allocator counts the table with its other states, and releases it
// with a validator it abandons. A null block from Allocator::Malloc is thrown as std::bad_alloc.
template <typename Allocator>
class ValueIdSet {
 public:
  explicit ValueIdSet(Allocator* allocator) : m_allocator(allocator) {}
  ValueIdSet(const ValueIdSet&) = delete;
  ValueIdSet& operator=(const ValueIdSet&) = delete;
  ~ValueIdSet() { Allocator::Free(m_slots); }

  // Adds `id`; false when the set holds it already.
  bool insert(std::uint64_t id) {
    if (id == kEmpty) {
      const bool added = !m_holdsEmpty;
      m_holdsEmpty = true;
      return added;
    }
    if (2 * (m_count + 1) > m_capacity) grow();
    std::uint64_t* slot = slotOf(id, m_slots, m_capacity);
    if (*slot == id) return false;
    *slot = id;
    ++m_count;
    return true;
  }

 private:
  // The value of an empty slot; the set holds that id apart.
  static constexpr std::uint64_t kEmpty = 0;
  static constexpr std::size_t kFirstCapacity = 16;

  // The slot of `slots` (`capacity` of them, a power of two, one at least empty) that holds `id`,
  // or the empty one where it belongs.
  static std::uint64_t* slotOf(std::uint64_t id, std::uint64_t* slots, std::size_t capacity) {
    std::size_t at = static_cast<std::size_t>(keyedHash(id)) & (capacity - 1);
    while (slots[at] != kEmpty && slots[at] != id) at = (at + 1) & (capacity - 1);
    return &slots[at];
  }

  void grow() {
    const std::size_t capacity = m_capacity == 0 ? kFirstCapacity : 2 * m_capacity;
    auto* slots =
        static_cast<std::uint64_t*>(m_allocator->Malloc(capacity * sizeof(std::uint64_t)));
    if (slots == nullptr) throw std::bad_alloc();
    std::fill(slots, slots + capacity, kEmpty);
    for (std::size_t i = 0; i < m_capacity; ++i) {
      if (m_slots[i] != kEmpty) *slotOf(m_slots[i], slots, capacity) = m_slots[i];
    }
    Allocator::Free(m_slots);
    m_slots = slots;
    m_capacity = capacity;
  }

  Allocator* m_allocator;
  std::uint64_t* m_slots = nullptr;
  std::size_t m_capacity = 0;
  std::size_t m_count = 0;
  bool m_holdsEmpty = false;
};

}  // namespace brenlo::core::json::detail
