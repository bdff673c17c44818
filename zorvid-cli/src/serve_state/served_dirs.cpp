#include "serve_state/served_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "serve_state/trace.h"

namespace zorvid::serve {

namespace fs = std::filesystem;

int ServedDirs::start(const fs::path& root, const fs::path& index_dir) {
  const auto open_dir = [](const fs::path& path, zorvid_core::ScopedFd& fd, Identity& id) {
    const int opened = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) return errno;
    fd = zorvid_core::ScopedFd(opened);
    struct stat st {};
    if (::fstat(opened, &st) != 0) return errno;
    id = Identity{st.st_dev, st.st_ino};
    return 0;
  };
  if (const int error = open_dir(root, root_fd_, root_id_); error != 0) return error;
  if (const int error = open_dir(index_dir, index_fd_, index_id_); error != 0) return error;
  root_ = root;
  index_dir_ = index_dir;
  started_ = true;
  return 0;
}

void ServedDirs::on_lost(std::function<void()> stop) { stop_ = std::move(stop); }

bool ServedDirs::names(const fs::path& path, const Identity& identity) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_dev == identity.device && st.st_ino == identity.inode;
}

bool ServedDirs::still_in_place() {
  if (!started_) return true;
  if (lost_.load()) return false;
  // The root first: the default index directory lies inside it and goes with it.
  if (!names(root_, root_id_)) {
    lose("the source root `" + root_.string() +
         "` is no longer the directory this server started on (it was removed, renamed or "
         "replaced); stopping the server");
    return false;
  }
  if (!names(index_dir_, index_id_)) {
    lose("the index directory `" + index_dir_.string() +
         "` is no longer the directory this server started on (it was removed, renamed or "
         "replaced); stopping the server without writing there");
    return false;
  }
  return true;
}

void ServedDirs::remove_own_entry(const std::string& name) const {
  if (started_) (void)::unlinkat(index_fd_.get(), name.c_str(), 0);
}

std::optional<std::string> ServedDirs::lost_reason() const {
  std::lock_guard lock(reason_mutex_);
  return reason_;
}

void ServedDirs::lose(std::string reason) {
  {
    std::lock_guard lock(reason_mutex_);
    if (reason_) return;
    reason_ = reason;
    lost_.store(true);
  }
  trace("[trace] " + reason + "\n");
  if (stop_) stop_();
}

}  // namespace zorvid::serve
