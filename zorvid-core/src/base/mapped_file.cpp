/*
 * Opens files and either maps them read-only or reads them whole, returning failures as Error
 * values. Moving a ScopedFd or MappedFile hands over the descriptor or mapping and leaves the
 * source empty (-1 or null), so it is released once. read_whole_file opens by the NonRegular
 * choice, checks the reported size, then lets read_to_end enforce the limit on the bytes that
 * arrive.
 */
#include "base/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <utility>

namespace zorvid_core {

ScopedFd::ScopedFd(ScopedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and then keep its dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ScopedFd::~ScopedFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ScopedFd> ScopedFd::open_read(const std::filesystem::path& path, FinalLink link) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, so that the type check
  // below can refuse it.
  const int flags =
      O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (link == FinalLink::Refuse ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    // ELOOP also comes from too many links along the path, so lstat confirms that the last
    // component is itself a link.
    if (errno == ELOOP && link == FinalLink::Refuse) {
      struct stat lst {};
      if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        return unexpected(Error::io("is a symbolic link"));
      }
    }
    return unexpected(Error::io_errno(errno));
  }
  ScopedFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(Error::io_errno(errno));
  if (S_ISDIR(st.st_mode)) return unexpected(Error::io_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return unexpected(Error::io("not a regular file"));
  return owned;
}

Result<std::uint64_t> ScopedFd::size() const {
  // Moves the file offset to the end: a later read() on this descriptor starts there, while map()
  // passes offset 0 itself and is unaffected.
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
  // mmap rejects a zero length, so an empty file becomes a MappedFile without a mapping.
  if (size == 0) return MappedFile();
  if (size > std::numeric_limits<std::size_t>::max()) return unexpected(Error::io_errno(EFBIG));
  const auto len = static_cast<std::size_t>(size);
  // The mapping outlives the descriptor, so fd may be closed afterwards. The size must lie within
  // the file: touching a page wholly past its end raises SIGBUS.
  void* p =
      ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd.get(), 0);
  if (p == MAP_FAILED) return unexpected(Error::io_errno(errno));
  return MappedFile(static_cast<const std::uint8_t*>(p), len);
}

namespace {

Error too_large(std::uint64_t max_size) {
  return Error::io("file is larger than " + std::to_string(max_size) + " bytes");
}

// Reads `fd` to its end, failing once more than `max_size` bytes came. `size_hint` is the size
// fstat reported (0 for pipes and for files such as those under /proc that report none).
Result<std::string> read_to_end(int fd, std::uint64_t size_hint, std::uint64_t max_size) {
  // One byte beyond the expected size, so that the end is seen without regrowing.
  std::string bytes;
  // With a hint of 10 and a limit of 100 this is 11 bytes: after 10 arrive, the next read still
  // has room and can return 0 for the end.
  bytes.resize(static_cast<std::size_t>(std::min(size_hint + 1, max_size + 1)));
  if (size_hint == 0)
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(65536, max_size + 1)));
  std::size_t used = 0;
  while (true) {
    // A full buffer must grow first, as a read of zero bytes would look like the end. Growth
    // doubles but stops at max_size + 1, so a buffer filled to that size proves the input too
    // large.
    if (used == bytes.size()) {
      if (used > max_size) return unexpected(too_large(max_size));
      bytes.resize(
          static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() * 2, max_size + 1)));
    }
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(Error::io_errno(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > max_size) return unexpected(too_large(max_size));
  bytes.resize(used);
  return bytes;
}

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t max_size,
                                    FinalLink link, NonRegular non_regular) {
  if (non_regular == NonRegular::Read) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer, and reads wait for data instead of
    // failing with EAGAIN.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY |
                                            (link == FinalLink::Refuse ? O_NOFOLLOW : 0));
    if (fd < 0) return unexpected(Error::io_errno(errno));
    const ScopedFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return unexpected(Error::io_errno(errno));
    if (S_ISDIR(st.st_mode)) return unexpected(Error::io_errno(EISDIR));
    const auto size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (size > max_size) return unexpected(too_large(max_size));
    return read_to_end(fd, size, max_size);
  }
  auto fd = ScopedFd::open_read(path, link);
  if (!fd) return unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return unexpected(Error::io_errno(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Refuses before reading anything; read_to_end still counts, since the file may grow after
  // fstat.
  if (size > max_size) return unexpected(too_large(max_size));
  return read_to_end(fd->get(), size, max_size);
}

}  // namespace zorvid_core
