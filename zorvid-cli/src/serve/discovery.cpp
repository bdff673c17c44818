/*
 * Replaces the discovery record of a server with a freshly created file holding its pid and port.
 * The old name is removed first, then the file is created exclusively, given its exact mode and
 * filled, and a failing step returns its errno at once.
 */
#include "serve/discovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/mapped_file.h"
#include "rpc/serve_info.h"

namespace zorvid::serve {

std::string server_info_text(std::uint32_t pid, std::uint16_t port) {
  std::string text;
  text.reserve(128);
  text += "{\"pid\":";
  text += std::to_string(pid);
  text += ",\"port\":";
  text += std::to_string(port);
  text += '}';
  return text;
}

AppResult<void> write_server_info(const std::filesystem::path& index_dir, std::uint32_t pid,
                                  std::uint16_t port) {
  const std::filesystem::path path = index_dir / kServerInfoFile;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return unexpected(AppError::os(errno));
  // O_EXCL makes this fail with EEXIST if the name came back after the unlink, so text goes into a
  // file created here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(AppError::os(errno));
  zorvid_core::ScopedFd owner(fd);
  // The umask can only take bits away; make the mode exact.
  if (::fchmod(fd, 0600) != 0) return unexpected(AppError::os(errno));
  const std::string text = server_info_text(pid, port);
  // A write may take fewer bytes than asked: if 12 of 30 are taken, the next round offers the
  // remaining 18.
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(AppError::os(errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace zorvid::serve
