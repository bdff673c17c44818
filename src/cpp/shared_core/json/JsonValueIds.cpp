// The keys of values: a tag byte for the type, then the content. A number is an integer key (its
// sign and 64-bit magnitude) whenever its value is an integer of at most 64 bits, whatever kind it
// was stored as, and a double key (the bits of the double) otherwise; a string is its bytes; an
// array the ids of its elements in order; an object the (name id, value id) pairs of its members
// in ascending order, so that the order of the members does not count.
#include "shared_core/json/JsonValueIds.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace brenlo::core::json::detail {

namespace {

thread_local ValueIds* t_valueIds = nullptr;

// keyedHash

struct HashKey {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};

HashKey drawHashKey() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device device;
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  HashKey key;
  std::memcpy(&key.first, bytes.data(), 8);
  std::memcpy(&key.second, bytes.data() + 8, 8);
  return key;
}

const HashKey& processHashKey() {
  static const HashKey key = drawHashKey();
  return key;
}

// The 8 bytes at `bytes` as a little-endian number, as SipHash reads its input.
std::uint64_t littleEndianWord(const char* bytes, std::size_t count) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) {
    word |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return word;
}

// SipHash-2-4 (Aumasson and Bernstein): two rounds for each 8 bytes of input, four to finish.
class SipHash {
 public:
  SipHash(std::uint64_t key0, std::uint64_t key1)
      : m_v0(key0 ^ 0x736f6d6570736575U),
        m_v1(key1 ^ 0x646f72616e646f6dU),
        m_v2(key0 ^ 0x6c7967656e657261U),
        m_v3(key1 ^ 0x7465646279746573U) {}

  std::uint64_t hash(std::string_view bytes) {
    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t at = 0; at < whole; at += 8) compress(littleEndianWord(bytes.data() + at, 8));
    // The last word: the bytes left over, and the length's low byte at the top.
    compress(littleEndianWord(bytes.data() + whole, bytes.size() - whole) |
             static_cast<std::uint64_t>(bytes.size()) << 56);
    m_v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) round();
    return m_v0 ^ m_v1 ^ m_v2 ^ m_v3;
  }

 private:
  void compress(std::uint64_t word) {
    m_v3 ^= word;
    round();
    round();
    m_v0 ^= word;
  }

  void round() {
    m_v0 += m_v1;
    m_v1 = std::rotl(m_v1, 13) ^ m_v0;
    m_v0 = std::rotl(m_v0, 32);
    m_v2 += m_v3;
    m_v3 = std::rotl(m_v3, 16) ^ m_v2;
    m_v0 += m_v3;
    m_v3 = std::rotl(m_v3, 21) ^ m_v0;
    m_v2 += m_v1;
    m_v1 = std::rotl(m_v1, 17) ^ m_v2;
    m_v2 = std::rotl(m_v2, 32);
  }

  std::uint64_t m_v0;
  std::uint64_t m_v1;
  std::uint64_t m_v2;
  std::uint64_t m_v3;
};

// Numbers

constexpr double kTwoTo64 = 18446744073709551616.0;

int compareIntegers(const ExactNumber& left, const ExactNumber& right) {
  if (left.negative != right.negative) return left.negative ? -1 : 1;
  const int order = left.magnitude < right.magnitude   ? -1
                    : left.magnitude > right.magnitude ? 1
                                                       : 0;
  return left.negative ? -order : order;
}

// `value` is no integer of 64 bits: either beyond them, or a fraction (below 2^52, where every
// double is an integer), which lies strictly between two integers.
int compareIntegerWithDouble(const ExactNumber& integer, double value) {
  if (std::fabs(value) >= kTwoTo64) return value > 0 ? -1 : 1;
  return compareIntegers(integer, ExactNumber::ofDouble(std::floor(value))) <= 0 ? -1 : 1;
}

// An integer as an odd number times a power of two (0 as 0 times 2^0). One integer divides
// another exactly when its power of two is not the larger and its odd part divides the other's,
// so no integer past 64 bits, nor a product of two, is ever formed.
struct OddTimesPowerOfTwo {
  std::uint64_t odd = 0;
  int twos = 0;
};

std::optional<OddTimesPowerOfTwo> oddTimesPowerOfTwo(const ExactNumber& number) {
  constexpr int kSignificandBits = std::numeric_limits<double>::digits;
  std::uint64_t magnitude = number.magnitude;
  int twos = 0;
  if (!number.integer) {
    // A finite double that is an integer is its significand times a power of two.
    const double value = std::fabs(number.value);
    if (!std::isfinite(value) || std::trunc(value) != value) return std::nullopt;
    int exponent = 0;
    const double fraction = std::frexp(value, &exponent);
    magnitude = static_cast<std::uint64_t>(std::ldexp(fraction, kSignificandBits));
    twos = exponent - kSignificandBits;
  }
  if (magnitude == 0) return OddTimesPowerOfTwo{};
  const int zeros = std::countr_zero(magnitude);
  return OddTimesPowerOfTwo{magnitude >> zeros, twos + zeros};
}

constexpr char kNullTag = 'n';
constexpr char kFalseTag = 'f';
constexpr char kTrueTag = 't';
constexpr char kIntegerTag = 'i';
constexpr char kDoubleTag = 'd';
constexpr char kNumberTextTag = 'r';
constexpr char kStringTag = 's';
constexpr char kArrayTag = 'a';
constexpr char kObjectTag = 'o';

// FNV-1a, for a thread without a table.
std::uint64_t hashOf(std::string_view key) {
  std::uint64_t hash = 0xcbf29ce484222325U;
  for (const char c : key) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3U;
  }
  return hash;
}

std::uint64_t idOfKey(std::string_view key) {
  return t_valueIds != nullptr ? t_valueIds->idOf(key) : hashOf(key);
}

// The key of `tag` followed by `size` bytes from `content`.
std::uint64_t idOfContent(char tag, const void* content, std::size_t size) {
  std::string key(size + 1, tag);
  if (size > 0) std::memcpy(key.data() + 1, content, size);
  return idOfKey(key);
}

}  // namespace

ValueIds::Use::Use(ValueIds& ids) : m_previous(t_valueIds) { t_valueIds = &ids; }

ValueIds::Use::~Use() { t_valueIds = m_previous; }

std::uint64_t sipHash(std::uint64_t key0, std::uint64_t key1, std::string_view bytes) {
  return SipHash(key0, key1).hash(bytes);
}

std::uint64_t keyedHash(std::string_view bytes) {
  const HashKey& key = processHashKey();
  return sipHash(key.first, key.second, bytes);
}

std::uint64_t keyedHash(std::uint64_t value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  return keyedHash(std::string_view(bytes, sizeof bytes));
}

ExactNumber ExactNumber::ofInt64(std::int64_t value) {
  // The magnitude in unsigned arithmetic: negating the smallest int64_t is undefined.
  const auto bits = static_cast<std::uint64_t>(value);
  ExactNumber number;
  number.integer = true;
  number.negative = value < 0;
  number.magnitude = value < 0 ? ~bits + 1 : bits;
  return number;
}

ExactNumber ExactNumber::ofUint64(std::uint64_t value) {
  ExactNumber number;
  number.integer = true;
  number.magnitude = value;
  return number;
}

ExactNumber ExactNumber::ofDouble(double value) {
  ExactNumber number;
  const double magnitude = std::fabs(value);
  if (magnitude < kTwoTo64 && std::trunc(magnitude) == magnitude) {
    number.integer = true;
    number.magnitude = static_cast<std::uint64_t>(magnitude);
    number.negative = value < 0 && number.magnitude != 0;
  } else {
    number.value = value;
  }
  return number;
}

int compareNumbers(const ExactNumber& left, const ExactNumber& right) {
  if (left.integer && right.integer) return compareIntegers(left, right);
  if (left.integer) return compareIntegerWithDouble(left, right.value);
  if (right.integer) return -compareIntegerWithDouble(right, left.value);
  return left.value < right.value ? -1 : left.value > right.value ? 1 : 0;
}

bool isInteger(const ExactNumber& number) { return oddTimesPowerOfTwo(number).has_value(); }

std::optional<bool> isIntegerMultiple(const ExactNumber& number, const ExactNumber& divisor) {
  const std::optional<OddTimesPowerOfTwo> dividend = oddTimesPowerOfTwo(number);
  const std::optional<OddTimesPowerOfTwo> factor = oddTimesPowerOfTwo(divisor);
  if (!dividend || !factor) return std::nullopt;
  if (dividend->odd == 0) return true;
  if (factor->odd == 0) return false;
  return dividend->twos >= factor->twos && dividend->odd % factor->odd == 0;
}

std::uint64_t ValueIds::idOf(std::string_view key) {
  const auto found = m_ids.find(key);
  if (found != m_ids.end()) return found->second;
  const std::uint64_t id = m_ids.size() + 1;
  m_ids.emplace(std::string(key), id);
  return id;
}

std::uint64_t nullId() { return idOfKey(std::string_view(&kNullTag, 1)); }

std::uint64_t boolId(bool value) {
  return idOfKey(std::string_view(value ? &kTrueTag : &kFalseTag, 1));
}

std::uint64_t integerId(bool negative, std::uint64_t magnitude) {
  // A zero has no sign.
  const char sign = negative && magnitude != 0 ? '-' : '+';
  char content[1 + sizeof magnitude];
  content[0] = sign;
  std::memcpy(content + 1, &magnitude, sizeof magnitude);
  return idOfContent(kIntegerTag, content, sizeof content);
}

std::uint64_t doubleId(double value) {
  const ExactNumber number = ExactNumber::ofDouble(value);
  if (number.integer) return integerId(number.negative, number.magnitude);
  return idOfContent(kDoubleTag, &value, sizeof value);
}

std::uint64_t numberTextId(const char* text, std::size_t length) {
  return idOfContent(kNumberTextTag, text, length);
}

std::uint64_t stringId(const char* text, std::size_t length) {
  return idOfContent(kStringTag, text, length);
}

std::uint64_t arrayId(const std::uint64_t* elements, std::size_t count) {
  return idOfContent(kArrayTag, elements, count * sizeof *elements);
}

std::uint64_t objectId(const std::uint64_t* members, std::size_t count) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs(count);
  for (std::size_t i = 0; i < count; ++i) pairs[i] = {members[2 * i], members[2 * i + 1]};
  std::sort(pairs.begin(), pairs.end());
  return idOfContent(kObjectTag, pairs.data(), count * sizeof(pairs[0]));
}

}  // namespace brenlo::core::json::detail
