// blake3.h: the BLAKE3 hash (plain, keyed and key-derivation modes, extended output), used for
// the file-table identity of an index generation. One-shot functions and an incremental
// Blake3Hasher; full chunks are hashed several at a time with AVX-512 or AVX2 when the CPU has
// it (checked at run time), else one at a time. A Blake3Hasher is a plain value: not thread-safe, copyable
// (a copy continues independently from the same state).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zorvid_core {

inline constexpr std::size_t kBlake3KeyLen = 32;
inline constexpr std::size_t kBlake3OutLen = 32;

using Blake3Hash = std::array<std::uint8_t, kBlake3OutLen>;

class Blake3Hasher {
 public:
  // The plain hash.
  Blake3Hasher();
  // The keyed hash (a MAC) under a 32-byte key.
  static Blake3Hasher keyed(std::span<const std::uint8_t, kBlake3KeyLen> key);
  // Key derivation: the hasher absorbs key material and yields a key tied to `context`, a
  // hard-coded, globally unique, application-specific string.
  static Blake3Hasher derive_key(std::string_view context);

  // Adds input; may be called any number of times with pieces of any size.
  Blake3Hasher& update(std::span<const std::uint8_t> input);
  Blake3Hasher& update(std::string_view input);
  // update() for a caller that knows more input (at least one byte) follows before finalize():
  // the last whole chunk of `input` is hashed with the others rather than held back one at a
  // time in case it is the root, so a file read in pieces is hashed at the full vector width.
  Blake3Hasher& update_before_more(std::span<const std::uint8_t> input);

  // The 32-byte hash of everything added so far. The hasher stays usable: more input may follow.
  Blake3Hash finalize() const;
  // Extended output: fills `out` with the first out.size() bytes of the output stream, of which
  // the 32-byte hash is the prefix.
  void finalize(std::span<std::uint8_t> out) const;

 private:
  // Whole chunks hashed together by one update step.
  static constexpr std::size_t kChunkBatch = 64;
  static constexpr std::size_t kChunkLen = 1024;

  Blake3Hasher(const std::array<std::uint32_t, 8>& key, std::uint32_t flags);
  void push_chunks(const std::uint8_t* const* chunks, std::size_t n);
  Blake3Hasher& update(std::span<const std::uint8_t> input, bool more_follows);

  std::array<std::uint32_t, 8> key_;
  std::uint32_t flags_ = 0;
  // Chaining values of complete subtrees still waiting for a sibling; one per set bit of
  // chunks_, so 54 entries cover 2^64 bytes.
  std::array<std::array<std::uint32_t, 8>, 54> cv_stack_;
  std::uint8_t cv_stack_len_ = 0;
  // Chunks hashed so far; the chunk in buf_ has this number.
  std::uint64_t chunks_ = 0;
  // The bytes of the current chunk. It is hashed only once input beyond it arrives (it may be
  // the last chunk, which a one-chunk input compresses as the root), and then together with
  // the whole chunks of that input.
  std::uint16_t buf_len_ = 0;
  std::array<std::uint8_t, kChunkLen> buf_{};
};

// One-shot forms of the plain hash.
Blake3Hash blake3(std::span<const std::uint8_t> input);
Blake3Hash blake3(std::string_view input);

// Which implementation hashes full chunks in this process: "avx512", "avx2" or "portable".
std::string_view blake3_implementation();

}  // namespace zorvid_core
