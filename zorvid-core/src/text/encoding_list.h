// encoding_list.h: the encodings the system knows, as one enum in the order of the WHATWG
// Encoding Standard. Shared by the encoding functions (encoding.h) and the compiled tables
// (encoding_tables.h), which are indexed in this order. Values only; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvid_core {

// The encodings of the WHATWG Encoding Standard, in the Standard's order.
enum class Encoding : std::uint8_t {
  Utf8,
  Ibm866,
  Iso8859_2,
  Iso8859_3,
  Iso8859_4,
  Iso8859_5,
  Iso8859_6,
  Iso8859_7,
  Iso8859_8,
  Iso8859_8I,
  Iso8859_10,
  Iso8859_13,
  Iso8859_14,
  Iso8859_15,
  Iso8859_16,
  Koi8R,
  Koi8U,
  Macintosh,
  Windows874,
  Windows1250,
  Windows1251,
  Windows1252,
  Windows1253,
  Windows1254,
  Windows1255,
  Windows1256,
  Windows1257,
  Windows1258,
  XMacCyrillic,
  Gbk,
  Gb18030,
  Big5,
  EucJp,
  Iso2022Jp,
  ShiftJis,
  EucKr,
  Replacement,
  Utf16Be,
  Utf16Le,
  XUserDefined,
};
inline constexpr std::size_t kEncodingCount = 40;

}  // namespace zorvid_core
