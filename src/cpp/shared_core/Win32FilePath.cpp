// The platform side of FilePath: path-library failures brought to the platform's error numbers,
// and the operations that open files through the platform (byte streams, the write probe, the
// append test) or read its attributes.
//
// The path library on Linux reports errno values in its "system" category; the core library speaks
// Windows error numbers with their texts everywhere else, so the values are mapped at this border
// the way the Windows-API layer maps errno for its own calls.
#include <algorithm>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/stream.hpp>
#include <boost/system/error_code.hpp>
#include <iomanip>
#include <locale>
#include <sstream>

#include "shared_core/FileAppend.hpp"
#include "shared_core/FilePathImpl.hpp"
#include "shared_core/Logger.hpp"
#include "winapi/Base.hpp"
#include "winapi/CodePages.hpp"
#include "winapi/FileMoves.hpp"
#include "winapi/Files.hpp"
#include "winapi/Process.hpp"

namespace brenlo::core {

// Only the system and generic categories carry errno values, so a code of another category is kept
// as it is. Without the translation a number would change its meaning: 5 is an input/output error
// as an errno but access denied as a Windows error.
Error filesystemError(const brenlo_boost::system::error_code& code, const fs::path& path,
                      const ErrorLocation& location) {
  if (code.category() == brenlo_boost::system::system_category() ||
      code.category() == brenlo_boost::system::generic_category()) {
    const auto windowsCode = winapi::errnoToError(code.value(), path.c_str());
    return systemError(static_cast<int>(windowsCode), location);
  }
  return Error(code, location);
}

// Uses the separate errno table for calls that needed a directory. The lookup gets the path stored
// in the exception, while the error's "path" property names the FilePath the caller worked on; the
// two may differ.
Error directoryExpectedError(const FilePath& path, const fs::filesystem_error& e,
                             const ErrorLocation& location) {
  const auto& code = e.code();
  if (code.category() != brenlo_boost::system::system_category() &&
      code.category() != brenlo_boost::system::generic_category()) {
    return filesystemError(path, e, location);
  }
  const auto windowsCode = winapi::directoryErrnoToError(code.value(), e.path1().c_str());
  Error error = systemError(static_cast<int>(windowsCode), location);
  error.addProperty("path", path.getAbsolutePath());
  return error;
}

namespace {

namespace io = brenlo_boost::iostreams;

constexpr int kErrorFileNotFound = 2;
constexpr int kErrorAccessDenied = 5;
constexpr int kErrorWriteProtect = 19;
constexpr int kErrorNotReady = 21;
constexpr int kErrorSharingViolation = 32;
constexpr int kErrorFileExists = 80;
// The retry without delete-on-close uses up one of these attempts too, which leaves at most nine
// for name collisions.
constexpr int kWriteProbeAttempts = 10;

// Takes the code by value, so callers read GetLastError() while building the arguments, before the
// work done here could change it.
Error pathError(int code, const FilePath& path, const ErrorLocation& location) {
  Error error = systemError(code, location);
  error.addProperty("path", path.getAbsolutePath());
  return error;
}

// Wraps an open file handle into a stream that owns it. Throws what the stream library throws.
// `bufferSize` -1 takes the stream library's default buffer.
template <typename Device, typename Stream>
Error streamOnHandle(HANDLE handle, const FilePath& path, std::shared_ptr<Stream>& out,
                     std::streamsize bufferSize = -1) {
  try {
    // From here the descriptor belongs to the device. The stream's copy of the device shares it,
    // and close_handle has it closed with the stream or with the last copy, so callers must not
    // close the handle themselves.
    Device device(winapi::releaseFileDescriptor(handle), io::close_handle);
    out = std::make_shared<io::stream<Device>>(device, bufferSize);
    if (!*out) {
      out.reset();
      return pathError(kErrorFileNotFound, path, ERROR_LOCATION);
    }
    return Success();
  } catch (const std::exception& e) {
    // A failure leaves out empty, whatever the caller passed in, and the exception's text survives
    // in the "what" property.
    out.reset();
    Error error = systemError(kErrorAccessDenied, ERROR_LOCATION);
    error.addProperty("what", std::string(e.what()));
    error.addProperty("path", path.getAbsolutePath());
    return error;
  }
}

}  // namespace

// One counter serves the whole process, so concurrent probes draw different values. Wrapping round
// to zero does no harm, because the name uses just the low 16 bits of the sum.
std::atomic<std::uint32_t>& writeProbeCounter() {
  static std::atomic<std::uint32_t> counter{0};
  return counter;
}

// Adds counter and process id, keeps the low 16 bits and pads them to four hex digits: directory
// "/tmp/a", counter 1 and process 10 give "/tmp/a/bl-000b.tmp". With 65536 possible names two
// processes can meet on one, so the caller must create the file exclusively and be ready to try
// again.
std::wstring writeProbeName(const std::wstring& directory, std::uint32_t counter,
                            std::uint32_t processId) {
  std::wostringstream name;
  name.imbue(std::locale::classic());  // a global locale would group the digits
  name << directory;
  // On Linux "\" is a name character, so only "/" ends a directory text.
  if (directory.empty() || directory.back() != L'/') name << L'/';
  name << L"bl-" << std::hex << std::nouppercase << std::setw(4) << std::setfill(L'0')
       << ((counter + processId) & 0xFFFFu) << L".tmp";
  return name.str();
}

// Other handles may read or delete the file while the stream is open, but write access is not
// shared. A missing file is an error and is not created.
Error FilePath::openForRead(std::shared_ptr<std::istream>& out) const {
  if (Error error = checkPathName(*this, ERROR_LOCATION)) return error;
  HANDLE handle =
      ::CreateFileW(getAbsolutePathW().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return pathError(static_cast<int>(::GetLastError()), *this, ERROR_LOCATION);
  }
  return streamOnHandle<io::file_descriptor_source>(handle, *this, out);
}

// Truncating empties an existing file; otherwise the content stays and writes go to its end. Both
// modes create a missing file, and the share mode of 0 refuses other opens for as long as the
// stream holds the handle.
Error FilePath::openForWrite(std::shared_ptr<std::ostream>& out, bool truncate) const {
  if (Error error = checkPathName(*this, ERROR_LOCATION)) return error;
  HANDLE handle =
      ::CreateFileW(getAbsolutePathW().c_str(), truncate ? GENERIC_WRITE : FILE_APPEND_DATA, 0,
                    nullptr, truncate ? CREATE_ALWAYS : OPEN_ALWAYS, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return pathError(static_cast<int>(::GetLastError()), *this, ERROR_LOCATION);
  }
  return streamOnHandle<io::file_descriptor_sink>(handle, *this, out);
}

// The buffer is sized so that a record of up to recordSize bytes fits whole and can leave in one
// write at the flush. A recordSize of 100 gives 101 bytes, and 0 gives 2.
Error openForAppend(const FilePath& file, std::size_t recordSize,
                    std::shared_ptr<std::ostream>& out) {
  if (Error error = checkPathName(file, ERROR_LOCATION)) return error;
  HANDLE handle = ::CreateFileW(file.getAbsolutePathW().c_str(), FILE_APPEND_DATA, 0, nullptr,
                                OPEN_ALWAYS, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return pathError(static_cast<int>(::GetLastError()), file, ERROR_LOCATION);
  }
  // One byte more than the record: a full buffer is written out before the next byte is taken.
  const auto bufferSize = static_cast<std::streamsize>(std::max<std::size_t>(recordSize, 1) + 1);
  return streamOnHandle<io::file_descriptor_sink>(handle, file, out, bufferSize);
}

// Answers by really creating a file in the directory. A refusal is a successful answer of false;
// on a returned error writeable is left untouched, so callers must check the error first.
Error FilePath::isWriteable(bool& writeable) const {
  if (isEmpty()) {
    writeable = false;
    return Success();
  }
  if (Error error = checkPathName(*this, ERROR_LOCATION)) return error;
  const std::wstring directory = getAbsolutePathW();
  const DWORD processId = ::GetCurrentProcessId();
  bool deleteOnClose = true;
  DWORD lastCode = 0;
  for (int attempt = 0; attempt < kWriteProbeAttempts; ++attempt) {
    const std::wstring probe =
        writeProbeName(directory, writeProbeCounter().fetch_add(1), processId);
    // CREATE_NEW fails on an existing name, so the probe can neither overwrite nor delete a file
    // that belongs to somebody else.
    HANDLE handle =
        ::CreateFileW(probe.c_str(), deleteOnClose ? GENERIC_WRITE | DELETE : GENERIC_WRITE, 0,
                      nullptr, CREATE_NEW,
                      deleteOnClose ? FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE
                                    : FILE_ATTRIBUTE_TEMPORARY,
                      nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      ::CloseHandle(handle);
      // With delete-on-close the CloseHandle above has already removed the probe. A failed
      // explicit delete is merely logged, since creating the file has already answered the
      // question.
      if (!deleteOnClose && !::DeleteFileW(probe.c_str())) {
        log::logErrorAsDebug(pathError(static_cast<int>(::GetLastError()), *this, ERROR_LOCATION));
      }
      writeable = true;
      return Success();
    }
    lastCode = ::GetLastError();
    // The first denial may concern the delete access rather than the directory, so it proves
    // nothing yet. The flag stays off for the remaining attempts, and a second denial falls
    // through to the break.
    if (lastCode == kErrorAccessDenied && deleteOnClose) {
      deleteOnClose = false;  // some file systems refuse delete-on-close
      continue;
    }
    if (lastCode == kErrorFileExists) continue;
    break;
  }
  if (lastCode == kErrorAccessDenied || lastCode == kErrorWriteProtect) {
    writeable = false;
    return Success();
  }
  // Reached when the last attempt still met a taken name. That says nothing about write access, so
  // it is an error and not an answer of false.
  if (lastCode == kErrorFileExists) {
    Error error =
        systemError(kErrorFileExists, "Could not find an unused probe file name in this folder",
                    ERROR_LOCATION);
    error.addProperty("path", getAbsolutePath());
    return error;
  }
  return pathError(static_cast<int>(lastCode), *this, ERROR_LOCATION);
}

// Opens the existing file for appending and writes nothing, so its content stays as it was. A
// directory is reported as not ready, and a missing file is an error instead of being created.
Error FilePath::testWritePermissions() const {
  if (Error error = checkPathName(*this, ERROR_LOCATION)) return error;
  if (isDirectory()) return pathError(kErrorNotReady, *this, ERROR_LOCATION);
  try {
    HANDLE handle = ::CreateFileW(getAbsolutePathW().c_str(), FILE_APPEND_DATA, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      return pathError(static_cast<int>(::GetLastError()), *this, ERROR_LOCATION);
    }
    std::shared_ptr<std::ostream> stream;
    // The local stream is destroyed on return, which closes the file again.
    return streamOnHandle<io::file_descriptor_sink>(handle, *this, stream);
  } catch (const std::exception& e) {
    Error error = systemError(kErrorAccessDenied, ERROR_LOCATION);
    error.addProperty("what", std::string(e.what()));
    error.addProperty("path", getAbsolutePath());
    return error;
  }
}

// Starting from a null handle lets the destructor skip the close when no hold was obtained;
// m_refused records the failure without throwing.
DeletionHold::DeletionHold(const fs::path& path) {
  HANDLE hold = nullptr;
  m_refused = !winapi::holdForDeletion(winapi::pathToWide(path.native()).c_str(), &hold);
  m_handle = hold;
}

DeletionHold::~DeletionHold() {
  if (m_handle != nullptr) ::CloseHandle(static_cast<HANDLE>(m_handle));
}

Error sharingViolationError(const FilePath& path, const ErrorLocation& location) {
  return pathError(kErrorSharingViolation, path, location);
}

// The error names both paths, because the code alone does not tell which side failed.
Error FilePath::copyEntry(const FilePath& target, bool overwrite) const {
  if (winapi::copyEntry(getAbsolutePathW().c_str(), target.getAbsolutePathW().c_str(), overwrite)) {
    return Success();
  }
  Error error = systemError(static_cast<int>(::GetLastError()), ERROR_LOCATION);
  error.addProperty("path", getAbsolutePath());
  error.addProperty("target-path", target.getAbsolutePath());
  return error;
}

// Any failure of the lookup becomes an empty result and its error code is dropped, so callers
// cannot learn the cause.
std::optional<FileIdentity> sharedFileIdentity(const FilePath& path) {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  if (!winapi::sharedFileIdentity(path.getAbsolutePathW().c_str(), &device, &file)) {
    return std::nullopt;
  }
  return FileIdentity(device, file);
}

// A failure is reported with the target's path, even when reading the source was what failed.
Error copyEntryTimes(const FilePath& source, const FilePath& target, bool accessTimeToo,
                     const ErrorLocation& location) {
  if (winapi::copyEntryTimes(source.getAbsolutePathW().c_str(), target.getAbsolutePathW().c_str(),
                             accessTimeToo)) {
    return Success();
  }
  return pathError(static_cast<int>(::GetLastError()), target, location);
}

// MOVEFILE_COPY_ALLOWED permits a copy followed by a delete where a plain rename cannot cross
// volumes. An existing target file is replaced.
Error FilePath::moveAcrossDevices(const FilePath& target) const {
  if (::MoveFileExW(getAbsolutePathW().c_str(), target.getAbsolutePathW().c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
    return Success();
  }
  Error error = systemError(static_cast<int>(::GetLastError()), ERROR_LOCATION);
  error.addProperty("path", getAbsolutePath());
  error.addProperty("target-path", target.getAbsolutePath());
  return error;
}

bool FilePath::isJunction() const {
  if (!exists()) return false;
  const DWORD attributes = ::GetFileAttributesW(getAbsolutePathW().c_str());
  // The entry can vanish after the exists() test. The invalid value has all bits set and would
  // pass the mask test below, so it must be ruled out first.
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  const DWORD both = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
  // Both bits are required: a link to a file has the reparse bit alone, and a plain directory has
  // just the directory bit.
  return (attributes & both) == both;
}

}  // namespace brenlo::core
