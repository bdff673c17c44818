// Hash.hpp: CRC-32 of a text, written as text, for short identifiers (the log set-up names each
// log destination by the hexadecimal hash of a fresh unique identifier).
//
// The CRC is the reflected CRC-32 of IEEE 802.3 (the one of zlib and PNG) over the bytes of the
// string. Neither function fails; both may be called from any thread.
#pragma once

#include <string>

namespace brenlo::core {

// The CRC-32 as an unsigned decimal number ("3421780262" for "123456789").
std::string crc32Hash(const std::string& text);

// The CRC-32 as exactly 8 upper-case hexadecimal digits ("CBF43926" for "123456789").
std::string crc32HexHash(const std::string& text);

}  // namespace brenlo::core
