// mapped_file.h: RAII owners of a file descriptor (ScopedFd) and of a read-only memory map of
// a whole file (MappedFile), and the one whole-file read that every file read whole goes
// through (index side files, ignore files, pattern files). Used by the index reader, which maps
// lookup.bin and index.bin for its lifetime. Both owners are move-only; a MappedFile's bytes
// may be read from any number of threads.
//
// A map stays valid after its descriptor is closed, and after the file is unlinked or replaced
// under its name. It does not survive the file being truncated in place (reads past the new end
// fault), which is why index writers always create new files instead, and why the files of a
// user's tree, which may be truncated at any time, are read with read() and never mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zorvid_core {

// Whether an open follows a symbolic link in the last component of the path. Index files are
// opened with Refuse: a link planted in an index directory must not redirect the read.
enum class FinalLink { Follow, Refuse };

// What a whole-file read does with a pipe, socket or device: Refuse it without blocking (files
// the program finds: index files, ignore files), or Read it to its end (a pattern file the user
// names, which may be a pipe such as "-f <(cmd)"). A directory is refused either way.
enum class NonRegular { Refuse, Read };

// The bound of every whole-file read: far above any index side file, ignore file or pattern
// list in use (a files.bin of 1 GiB lists some twenty million paths), it keeps a planted huge
// or sparse file from exhausting memory.
inline constexpr std::uint64_t kMaxWholeFileSize = std::uint64_t{1} << 30;

class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept;
  ScopedFd& operator=(ScopedFd&& other) noexcept;
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd();

  // Opens a regular file read-only (close-on-exec) without blocking: a FIFO or device is
  // refused after an open that returns at once, never waited on or read. Io on failure: the
  // open's own error, "Is a directory (os error 21)" for a directory, "not a regular file" for
  // any other type, and with FinalLink::Refuse "is a symbolic link" for a link.
  static Result<ScopedFd> open_read(const std::filesystem::path& path,
                                    FinalLink link = FinalLink::Refuse);

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the descriptor is returned and no longer closed here.
  int release() { return std::exchange(fd_, -1); }
  // The file's size found by seeking to its end; Io on failure.
  Result<std::uint64_t> size() const;

 private:
  int fd_ = -1;
};

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Maps the first `size` bytes of an open file read-only. A size of 0 gives an empty map
  // without calling mmap. `populate` asks the kernel to map every page up front, for files
  // the caller reads from end to end at once. Io on failure.
  static Result<MappedFile> map(const ScopedFd& fd, std::uint64_t size, bool populate = false);

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

 private:
  MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// The whole contents of a file of at most `max_size` bytes, opened as ScopedFd::open_read does
// (with NonRegular::Read a pipe or device is opened blocking and read to its end instead). A
// larger file fails with Io "file is larger than N bytes", a regular one before anything is
// read, so a huge sparse file costs no memory. Io on any other failure; never throws.
Result<std::string> read_whole_file(const std::filesystem::path& path,
                                    std::uint64_t max_size = kMaxWholeFileSize,
                                    FinalLink link = FinalLink::Refuse,
                                    NonRegular non_regular = NonRegular::Refuse);

}  // namespace zorvid_core
