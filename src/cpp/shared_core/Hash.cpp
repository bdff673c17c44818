#include "shared_core/Hash.hpp"

#include <boost/crc.hpp>
#include <cstdint>
#include <iomanip>
#include <locale>
#include <sstream>

#include "core/SafeConvert.hpp"
#include "shared_core/BoostAlias.hpp"

namespace brenlo::core {
namespace {

// Boost's optimal CRC builds its 256-entry table from the polynomial once, as a static of a
// template, which the language initialises thread-safely.
std::uint32_t crc32(const std::string& text) {
  brenlo_boost::crc_32_type crc;
  crc.process_bytes(text.data(), text.size());
  return crc.checksum();
}

}  // namespace

std::string crc32Hash(const std::string& text) {
  return safe_convert::numberToString(crc32(text), true);
}

std::string crc32HexHash(const std::string& text) {
  std::ostringstream out;
  out.imbue(std::locale::classic());  // a global locale would group the digits
  out << std::uppercase << std::hex << std::setw(8) << std::setfill('0') << crc32(text);
  return out.str();
}

}  // namespace brenlo::core
