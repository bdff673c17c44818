/*
 * Scans a file's bytes for its first line break, and separately rewrites the breaks of a text in
 * memory with one regular expression. Detection opens the file and passes the stream to a helper
 * that reads its buffer directly and stops at the first match. The two paths share only the
 * enumeration, so neither has to run before the other.
 */
#include "core/LineEndings.hpp"

#include <boost/regex.hpp>
#include <exception>
#include <istream>
#include <memory>
#include <streambuf>

#include "shared_core/BoostAlias.hpp"
#include "shared_core/Error.hpp"
#include "shared_core/FilePath.hpp"
#include "shared_core/Logger.hpp"

namespace brenlo::core::string_utils {

namespace {

// Reads the stream byte by byte up to its first line break.
bool detectFromStream(std::istream& stream, const FilePath& filePath, LineEnding* lineEnding) {
  std::streambuf* buffer = stream.rdbuf();
  if (buffer == nullptr) return false;
  using Traits = std::streambuf::traits_type;
  for (;;) {
    const Traits::int_type c = buffer->sbumpc();
    // The end value lies outside the byte range, so a 0xFF byte does not end the scan; an empty
    // file ends here at once.
    if (Traits::eq_int_type(c, Traits::eof())) return false;
    if (c == '\n') {
      *lineEnding = LineEndingLf;
      return true;
    }
    // Peeking leaves the next byte for the following round: in CR CR LF the first CR is passed
    // over and the second gives CR LF.
    if (c == '\r' && buffer->sgetc() == '\n') {
      *lineEnding = LineEndingCrLf;
      return true;
    }
    if (stream.fail()) {
      log::logWarningMessage("I/O Error reading file " + filePath.getAbsolutePath(),
                             ERROR_LOCATION);
      return false;
    }
  }
}

}  // namespace

bool detectLineEndings(const FilePath& filePath, LineEnding* lineEnding) {
  try {
    if (!filePath.exists()) return false;
    std::shared_ptr<std::istream> stream;
    const Error error = filePath.openForRead(stream);
    if (error) {
      log::logError(error, ERROR_LOCATION);
      return false;
    }
    // A local result keeps the caller's value unchanged on failure; a null pointer just asks
    // whether a break exists.
    LineEnding found = LineEndingKeep;
    if (!detectFromStream(*stream, filePath, &found)) return false;
    if (lineEnding != nullptr) *lineEnding = found;
    return true;
  } catch (const std::exception& e) {
    log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
  } catch (...) {
    log::logErrorMessage("Unknown exception", ERROR_LOCATION);
  }
  return false;
}

void rewriteLineEndings(std::string* text, LineEnding lineEnding) {
  const char* replacement = nullptr;
  switch (lineEnding) {
    case LineEndingCrLf:
    case LineEndingPlatform:
      replacement = "\r\n";
      break;
    case LineEndingLf:
      replacement = "\n";
      break;
    // Leaves before the text pointer is examined.
    default:
      return;
  }
  if (text == nullptr) return;
  // CR LF is tried before a lone CR or LF, so it stays one line break.
  const brenlo_boost::regex lineBreak(R"(\r?\n|\r|\xE2\x80[\xA8\xA9])");
  *text = brenlo_boost::regex_replace(*text, lineBreak, std::string(replacement));
}

}  // namespace brenlo::core::string_utils
