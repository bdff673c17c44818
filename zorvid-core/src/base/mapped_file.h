// mapped_file.h: RAII owners of a file descriptor (ScopedFd) and of a read-only memory map of
// a whole file (MappedFile), and a whole-file read. Used by the index reader, which maps
// lookup.bin and index.bin for its lifetime. Both owners are move-only; a MappedFile's bytes
// may be read from any number of threads.
//
// A map stays valid after its descriptor is closed, and after the file is unlinked or replaced
// under its name. It does not survive the file being truncated in place (reads past the new end
// fault), which is why index writers always create new files instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/error.h"

namespace zorvid_core {

class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept;
  ScopedFd& operator=(ScopedFd&& other) noexcept;
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd();

  // Opens read-only (close-on-exec); Io on failure.
  static Result<ScopedFd> open_read(const std::filesystem::path& path);

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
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

// The whole contents of a file; Io on failure.
Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

}  // namespace zorvid_core
