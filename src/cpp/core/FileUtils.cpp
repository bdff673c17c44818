// Whole-directory copies, write probes, free names and whole-file reads and writes over FilePath.
#include "core/FileUtils.hpp"

#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/stream.hpp>
#include <exception>
#include <fstream>
#include <memory>
#include <ostream>

#include "core/FileSerializer.hpp"
#include "core/SafeConvert.hpp"
#include "core/StringUtils.hpp"
#include "core/system/System.hpp"
#include "shared_core/Logger.hpp"

namespace brenlo::core::file_utils {

namespace {

constexpr int kRandomNameAttempts = 100;
constexpr int kStreamFailure = 5;  // the system code the library gives stream failures

Error streamError(const FilePath& file, const std::string& what, const ErrorLocation& location) {
  Error error = systemError(kStreamFailure, location);
  if (!what.empty()) error.addProperty("what", what);
  error.addProperty("path", file.getAbsolutePath());
  return error;
}

}  // namespace

Error copyDirectory(const FilePath& sourceDirectory, const FilePath& targetDirectory) {
  // FilePath's tree copy is this walk: each item below the source copied to the same relative
  // place without overwriting, failed items logged, the walk's own result answered. It also keeps
  // what a copy on Linux must keep: directory modes, and links as links.
  return sourceDirectory.copyDirectoryRecursive(targetDirectory, false);
}

bool isDirectoryWriteable(const FilePath& directory) {
  const FilePath probe = directory.completePath("write-test-" + system::createUuidText(true));
  // The writer logs its own failure.
  if (writeStringToFile(probe, "test", string_utils::LineEndingKeep, true, 0, true, false)) {
    return false;
  }
  const Error error = probe.removeIfExists();
  if (error) log::logError(error, ERROR_LOCATION);
  return true;
}

FilePath findFreeNumberedPath(const FilePath& path) {
  if (!path.exists()) return path;
  const FilePath parent = path.getParent();
  const std::string name = path.getFilename();
  for (std::uint64_t n = 2;; ++n) {
    FilePath candidate =
        parent.completeChildPath(name + "-" + safe_convert::numberToString(n, true));
    if (!candidate.exists()) return candidate;
  }
}

FilePath makeRandomFilePath(const FilePath& directory, const std::string& prefix,
                            const std::string& suffix) {
  for (int attempt = 0; attempt < kRandomNameAttempts; ++attempt) {
    FilePath candidate = directory.completeChildPath(prefix + system::createShortUuid() + suffix);
    if (!candidate.exists()) return candidate;
  }
  return directory.completeChildPath(prefix + system::createUuidText(false) + suffix);
}

bool isReservedDeviceName(const std::string& name) {
  static const char* const kNames[] = {
      "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
      "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  const std::string lower = string_utils::toLower(name);
  for (const char* reserved : kNames) {
    if (lower == reserved) return true;
  }
  return false;
}

std::string readFile(const FilePath& file) {
  // Only regular files: a directory or device would report no usable size (or block).
  if (!file.isRegularFile()) return std::string();
  std::ifstream stream(file.getAbsolutePath(), std::ios::in | std::ios::binary);
  if (!stream) return std::string();
  stream.seekg(0, std::ios::end);
  const std::streamoff size = stream.tellg();
  if (size <= 0) return std::string();
  std::string content(static_cast<std::size_t>(size), '\0');
  stream.seekg(0, std::ios::beg);
  stream.read(content.data(), size);
  return content;
}

Error writeFile(const FilePath& file, const std::string& content) {
  std::shared_ptr<std::ostream> stream;
  Error error = file.openForWrite(stream, true);
  if (error) return error;
  try {
    stream->exceptions(std::ios::badbit | std::ios::failbit);
    stream->write(content.data(), static_cast<std::streamsize>(content.size()));
    stream->flush();
    // Closing writes what the device still buffers and can fail on its own.
    using Sink = brenlo_boost::iostreams::stream<brenlo_boost::iostreams::file_descriptor_sink>;
    if (auto* sink = dynamic_cast<Sink*>(stream.get())) sink->close();
  } catch (const std::exception& e) {
    return streamError(file, e.what(), ERROR_LOCATION);
  }
  stream.reset();
  return Success();
}

}  // namespace brenlo::core::file_utils
