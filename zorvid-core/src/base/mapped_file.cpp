#include "base/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

namespace zorvid_core {

ScopedFd::ScopedFd(ScopedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ScopedFd::~ScopedFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ScopedFd> ScopedFd::open_read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(Error::io_errno(errno));
  return ScopedFd(fd);
}

Result<std::uint64_t> ScopedFd::size() const {
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) return unexpected(Error::io_errno(errno));
  return static_cast<std::uint64_t>(end);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

Result<MappedFile> MappedFile::map(const ScopedFd& fd, std::uint64_t size, bool populate) {
  if (size == 0) return MappedFile();
  if (size > std::numeric_limits<std::size_t>::max()) return unexpected(Error::io_errno(EFBIG));
  const auto len = static_cast<std::size_t>(size);
  void* p =
      ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd.get(), 0);
  if (p == MAP_FAILED) return unexpected(Error::io_errno(errno));
  return MappedFile(static_cast<const std::uint8_t*>(p), len);
}

Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
  auto fd = ScopedFd::open_read(path);
  if (!fd) return unexpected(fd.error());
  std::vector<std::uint8_t> bytes;
  std::size_t used = 0;
  // One byte beyond the expected size, so that the end is seen without regrowing.
  struct stat st {};
  const bool sized = ::fstat(fd->get(), &st) == 0 && st.st_size > 0;
  bytes.resize(sized ? static_cast<std::size_t>(st.st_size) + 1 : 65536);
  while (true) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd->get(), bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(Error::io_errno(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

}  // namespace zorvid_core
