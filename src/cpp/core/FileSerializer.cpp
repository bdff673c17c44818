/*
 * Reads a file, or a range of its lines, into a string and writes strings to files, converting
 * line endings on the way. A read picks one of two readers; both make the stream throw, so their
 * failures meet in one catch that builds the error. A write converts a copy and passes it to a
 * loop that repeats the single attempt only while the file is held by someone else.
 */
#include "core/FileSerializer.hpp"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <chrono>
#include <exception>
#include <istream>
#include <memory>
#include <sstream>
#include <thread>

#include "shared_core/BoostAlias.hpp"
#include "shared_core/Logger.hpp"

namespace brenlo::core {

namespace {

constexpr int kErrorAccessDenied = 5;
constexpr int kErrorSharingViolation = 32;
constexpr int kErrorHandleDiskFull = 39;
constexpr int kErrorDiskFull = 112;
constexpr std::streamsize kReadChunk = 4096;

// Seconds resolution, as the retry limit is counted.
brenlo_boost::posix_time::ptime retryClockNow() {
  return brenlo_boost::posix_time::second_clock::universal_time();
}

void readLineRange(std::istream& stream, std::string* contents, int startLine, int endLine,
                   int startCharacter, int endCharacter) {
  // The fail bit is left out on purpose: getline sets it when it reaches the end with nothing
  // read, which is normal for a range past the end.
  stream.exceptions(std::istream::badbit);
  contents->clear();
  // The end is noticed only by a read that hits it, so "a\nb\n" yields a third, empty line before
  // the loop stops.
  for (int lineNumber = 1; lineNumber <= endLine && !stream.eof(); ++lineNumber) {
    std::string line;
    std::getline(stream, line);
    if (lineNumber < startLine) continue;
    const std::size_t length = line.size();
    // Column 1 is index 0, and 0 or less reads as 1. Clamping to the length matters because append
    // throws when the start lies beyond the line.
    const std::size_t first =
        lineNumber == startLine
            ? std::min(static_cast<std::size_t>(std::max(startCharacter - 1, 0)), length)
            : 0;
    // The two limits never meet on one line, since the caller ensures endLine > startLine. On the
    // start line the count may exceed what is left, and append cuts it: column 2 of "bcd" gives
    // "cd".
    const std::size_t count =
        lineNumber == endLine
            ? std::min(static_cast<std::size_t>(std::max(endCharacter, 0)), length)
            : length;
    contents->append(line, first, count);
    if (lineNumber != endLine) contents->push_back('\n');
  }
}

void readWhole(std::istream& stream, std::string* contents) {
  stream.exceptions(std::istream::failbit | std::istream::badbit);
  std::ostringstream text;
  char chunk[kReadChunk];
  for (;;) {
    // Reading from the buffer directly leaves the stream's state bits alone, so the end of the
    // file shows as a count of 0 and does not throw.
    const std::streamsize count = stream.rdbuf()->sgetn(chunk, kReadChunk);
    if (count <= 0) break;
    text.write(chunk, count);
  }
  *contents = text.str();
}

}  // namespace

Error readStringFromFile(const FilePath& filePath, std::string* contents,
                         string_utils::LineEnding lineEnding, int startLine, int endLine,
                         int startCharacter, int endCharacter) {
  std::shared_ptr<std::istream> stream;
  Error error = filePath.openForRead(stream);
  if (error) return error;
  try {
    // Equal line numbers, such as 3 and 3, also take the whole-file branch.
    if (endLine > startLine) {
      readLineRange(*stream, contents, startLine, endLine, startCharacter, endCharacter);
    } else {
      readWhole(*stream, contents);
    }
    string_utils::rewriteLineEndings(contents, lineEnding);
    return Success();
  } catch (const std::exception& e) {
    Error readError = systemError(kErrorAccessDenied, ERROR_LOCATION);
    readError.addProperty("what", std::string(e.what()));
    readError.addProperty("path", filePath.getAbsolutePath());
    return readError;
  }
}

Error writeStringToFile(const FilePath& filePath, const std::string& contents,
                        string_utils::LineEnding lineEnding, bool truncate, int maxOpenRetrySeconds,
                        bool logError, bool flush) {
  std::string converted = contents;
  string_utils::rewriteLineEndings(&converted, lineEnding);
  Error error = writeWithOpenRetries(filePath, converted, truncate, maxOpenRetrySeconds, flush);
  if (error && logError) log::logError(error, ERROR_LOCATION);
  return error;
}

Error writeWithOpenRetries(const FilePath& filePath, const std::string& contents, bool truncate,
                           int maxOpenRetrySeconds, bool flush) {
  const brenlo_boost::posix_time::ptime start = retryClockNow();
  Error error = writeContentsToFile(filePath, contents, truncate, flush);
  // Success and every error but a sharing violation return at once; waiting could only help with
  // the latter.
  if (error.getCode() != kErrorSharingViolation) return error;
  const long limit = std::max(maxOpenRetrySeconds, 0);
  for (int attempts = 1;; ++attempts) {
    error.addOrUpdateProperty("open-attempts", attempts);
    // Checked before the sleep, so a limit of 0 means one attempt and no delay.
    if ((retryClockNow() - start).total_seconds() >= limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    error = writeContentsToFile(filePath, contents, truncate, flush);
    if (error.getCode() != kErrorSharingViolation) return error;
  }
  error.addProperty("description", std::string("Timed out while attempting to reopen the file"));
  return error;
}

bool stripByteOrderMark(std::string* text) {
  if (text == nullptr) return false;
  // compare looks at no more than the text holds, so a short or empty text is just unequal.
  if (text->compare(0, 3, "\xEF\xBB\xBF") == 0) {
    text->erase(0, 3);
    return true;
  }
  if (text->compare(0, 2, "\xFF\xFE") == 0 || text->compare(0, 2, "\xFE\xFF") == 0) {
    text->erase(0, 2);
    return true;
  }
  return false;
}

bool isDiskFullError(const Error& error) {
  return error.getName() == systemCategory().name() &&
         (error.getCode() == kErrorDiskFull || error.getCode() == kErrorHandleDiskFull);
}

}  // namespace brenlo::core
