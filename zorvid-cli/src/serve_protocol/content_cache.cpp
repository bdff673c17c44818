#include "serve_protocol/content_cache.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <string_view>

#include "base/mapped_file.h"
#include "searcher/converted_names.h"
#include "searcher/search_file.h"
#include "serve_state/within_root.h"

namespace zorvid::serve {

namespace {

namespace fs = std::filesystem;

// Files are read through a buffer of the reading thread's that is kept from file to file: a
// file that fits it is looked at there (bytes that are ruled out cost no allocation), and the
// bytes of the others are copied piece by piece into a buffer of their own size, which is
// never cleared first.
constexpr std::size_t kScratchBytes = std::size_t{256} << 10;

// An open file's bytes: in the thread's buffer (`view` only), or in `owned`.
struct FileBytes {
  std::string_view view;
  std::string owned;
  bool in_scratch = false;
  int error = 0;  // of the read that failed
};

// Whether an open or read failed only because the process is short, for now, of descriptors or
// memory: the file may well be there and hold matches.
bool resource_shortage(int code) {
  return code == EMFILE || code == ENFILE || code == ENOMEM || code == ENOBUFS;
}

// The message of a file that could not be read for want of resources.
std::string shortage_message(const std::string& full_path, int code) {
  return "cannot read " + full_path + ": " + zorvid_core::IoFailure::os(code).text;
}

// Reads an open file to its end; false on a read error (its code in `error`) or a file past
// kMaxWholeFileSize.
bool read_open_file(int fd, std::uint64_t size_hint, FileBytes& out) {
  thread_local std::unique_ptr<char[]> scratch;
  if (!scratch) scratch = std::make_unique_for_overwrite<char[]>(kScratchBytes);
  bool first = true;
  while (true) {
    std::size_t used = 0;
    while (used < kScratchBytes) {
      const ssize_t n = ::read(fd, scratch.get() + used, kScratchBytes - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        out.error = errno;
        return false;
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    if (first && used < kScratchBytes) {
      out.view = std::string_view(scratch.get(), used);
      out.in_scratch = true;
      return true;
    }
    if (first) {
      out.owned.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(size_hint, zorvid_core::kMaxWholeFileSize) + 1));
      first = false;
    }
    if (out.owned.size() + used > zorvid_core::kMaxWholeFileSize) return false;
    out.owned.append(scratch.get(), used);
    if (used < kScratchBytes) break;
  }
  out.view = out.owned;
  return true;
}

// The files beneath `root` whose root-relative names the index keeps as `text`, in path order.
// `failure`: set when a directory could not be opened or listed for want of resources.
std::vector<std::string> converted_files(const fs::path& root, const std::string& text,
                                         std::optional<std::string>& failure) {
  std::vector<std::string> found;
  const zorvid_core::ScopedFd root_fd(
      ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_PATH));
  if (!root_fd.valid()) {
    const int code = errno;
    if (resource_shortage(code)) failure = shortage_message(root.native(), code);
    return found;
  }
  if (const int code = search::find_converted_names(root_fd.get(), text, std::string(), found)) {
    failure = shortage_message((root / text).native(), code);
    return found;
  }
  // Component by component, as the walk lists them: "/" sorts below every other byte.
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      const auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
      return rank(x) < rank(y);
    });
  });
  return found;
}

// One open of a candidate beneath the root, as open_within_root opens it: regular files are
// told apart after the open, which never blocks.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;

// Whether openat2 may resolve whole paths; cleared once the kernel turns it down.
std::atomic<bool> whole_path_open{true};

// The part of `full_path` below `root` when every component of it is a plain name (not
// empty, "." or ".."; no NUL): what a single beneath-the-root open may be given. None when the
// path needs open_within_root's own checks.
std::optional<std::string_view> plain_relative(const fs::path& root, const std::string& f) {
  const std::string& r = root.native();
  if (r.empty() || f.size() <= r.size() || f.compare(0, r.size(), r) != 0) return std::nullopt;
  std::string_view rest(f);
  rest.remove_prefix(r.size());
  if (r.back() != '/') {
    if (rest.front() != '/') return std::nullopt;
    rest.remove_prefix(1);
  }
  if (rest.empty() || rest.find('\0') != std::string_view::npos) return std::nullopt;
  for (std::string_view left = rest;;) {
    const std::size_t slash = left.find('/');
    const std::string_view part = left.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    left.remove_prefix(slash + 1);
  }
  return rest;
}

// Opens the candidate at `full_path`: one openat2 call that refuses every link and every step
// out of the root where the kernel has it, else the component walk.
zorvid_core::Expected<zorvid_core::ScopedFd, IoFailure> open_candidate(
    int root_fd, const fs::path& root, const std::string& full_path) {
  if (root_fd >= 0 && whole_path_open.load(std::memory_order_relaxed)) {
    if (const auto rel = plain_relative(root, full_path)) {
      // The view runs to the end of full_path's text, so it is NUL-terminated.
      const char* text = rel->data();
      open_how how{};
      how.flags = kOpenFlags;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      const int fd = static_cast<int>(::syscall(SYS_openat2, root_fd, text, &how, sizeof how));
      if (fd >= 0) return zorvid_core::ScopedFd(fd);
      const int code = errno;
      if (code != ENOSYS && code != EPERM && code != EINVAL && code != E2BIG && code != EAGAIN &&
          code != EXDEV) {
        return zorvid_core::unexpected(IoFailure::os(code));
      }
      // EAGAIN and EXDEV answer this path only (a rename raced the lookup); the others say
      // the call cannot be used here at all.
      if (code != EAGAIN && code != EXDEV) {
        whole_path_open.store(false, std::memory_order_relaxed);
      }
    }
  }
  return open_within_root(root, fs::path(full_path));
}

// The decoded files a candidate stands for: its own file, else (shared text or nothing under
// it) those whose names convert to its text. `own` tells whether the one file found is the
// candidate's own, newly decoded. `failure`: set, and the files left incomplete, when one could
// not be opened or read for want of resources.
std::vector<std::shared_ptr<const DecodedFile>> read_candidate(
    int root_fd, const fs::path& root, const Candidate& candidate, zorvid_core::EncodingMode mode,
    const matching::SearchMatcher* unmatchable, bool& own, std::optional<std::string>& failure) {
  own = false;
  std::vector<std::shared_ptr<const DecodedFile>> files;
  if (!candidate.shared) {
    ReadFile read = read_and_decode(root_fd, root, candidate.full_path, mode, unmatchable);
    if (read.file) {
      own = true;
      files.push_back(std::move(read.file));
      return files;
    }
    failure = std::move(read.failure);
    if (failure || !read.absent) return files;
  }
  for (const std::string& path : converted_files(root, candidate.path, failure)) {
    ReadFile read = read_and_decode(root_fd, root, (root / path).native(), mode, unmatchable);
    if (read.failure) {
      failure = std::move(read.failure);
      break;
    }
    if (read.file) files.push_back(std::move(read.file));
  }
  return files;
}

// Reads and decodes the candidate open as `fd` (see read_and_decode). The version it had when
// it was opened is kept with the decode unless it had changed just before: any change during or
// after the read gives the file a later change time, so the decode is never taken for what the
// file holds after it.
ReadFile read_open_candidate(int fd, const std::string& full_path, zorvid_core::EncodingMode mode,
                             const matching::SearchMatcher* unmatchable) {
  ReadFile read;
  const auto read_at = std::chrono::system_clock::now();
  auto before = stat_of(fd);
  if (!before) {
    const int code = before.error().code;
    if (resource_shortage(code)) read.failure = shortage_message(full_path, code);
    return read;
  }
  if (!S_ISREG(before->stx_mode)) return read;
  const zorvid_core::FileVersion version = zorvid_core::file_version(*before);
  FileBytes bytes;
  if (!read_open_file(fd, version.size, bytes)) {
    if (resource_shortage(bytes.error)) read.failure = shortage_message(full_path, bytes.error);
    return read;
  }
  // Bytes that hold no match need no decoding: their text, repaired or not, holds none either.
  if (unmatchable != nullptr && zorvid_core::borrows_whole_input(bytes.view, mode) &&
      !unmatchable->may_match_bytes(bytes.view)) {
    read.ruled_out = true;
    return read;
  }
  if (bytes.in_scratch) bytes.owned.assign(bytes.view);
  zorvid_core::DecodedText decoded =
      zorvid_core::decode_owned_with_fixups(std::move(bytes.owned), mode);
  auto file = std::make_shared<DecodedFile>();
  file->text = std::move(decoded.text);
  file->fixups = std::move(decoded.fixups);
  if (!changed_just_before(version, read_at)) file->version = version;
  read.file = std::move(file);
  return read;
}

// The version of the file now at `full_path` beneath the root, looked up without opening it and
// without following a link at its end; none when it cannot be looked up or is no regular file.
// (A directory on the way that became a link is followed here; the file found through it is
// the very one read before only when device, inode and times all agree.)
std::optional<zorvid_core::FileVersion> current_version(int root_fd, const fs::path& root,
                                                        const std::string& full_path) {
  if (root_fd < 0) return std::nullopt;
  const auto rel = plain_relative(root, full_path);
  if (!rel) return std::nullopt;
  // The view runs to the end of full_path's text, so it is NUL-terminated.
  auto metadata = zorvid_core::read_file_metadata_at(root_fd, rel->data(), false);
  if (!metadata || !S_ISREG(metadata->stx_mode)) return std::nullopt;
  return zorvid_core::file_version(*metadata);
}

}  // namespace

void set_whole_path_open(bool on) { whole_path_open.store(on, std::memory_order_relaxed); }

bool changed_just_before(const zorvid_core::FileVersion& version,
                         std::chrono::system_clock::time_point read_at) {
  if (!version.unix_part) return true;
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(version.unix_part->change_seconds) +
          std::chrono::nanoseconds(version.unix_part->change_nanos)));
  // A file system that keeps whole seconds shows no fraction in its times.
  const auto window =
      version.unix_part->change_nanos == 0 ? kCoarseRacyChangeWindow : kRacyChangeWindow;
  return changed + window > read_at;
}

ReadFile read_and_decode(int root_fd, const fs::path& root, const std::string& full_path,
                         zorvid_core::EncodingMode mode,
                         const matching::SearchMatcher* unmatchable) {
  ReadFile read;
  // A file that became a link, FIFO or device since it was indexed is not read, nor one
  // reached through a directory that became a link.
  auto opened = open_candidate(root_fd, root, full_path);
  if (!opened) {
    const int code = opened.error().code;
    read.absent = code == ENOENT || code == ENOTDIR || code == ELOOP;
    if (resource_shortage(code)) read.failure = shortage_message(full_path, code);
    return read;
  }
  return read_open_candidate(opened->get(), full_path, mode, unmatchable);
}

void drop_outdated(ContentCache& cache, const std::string& path, const DecodedFile* outdated,
                   std::vector<std::shared_ptr<const DecodedFile>>* evicted) {
  const auto* cached = cache.entries.peek(path);
  if (cached == nullptr || cached->get() != outdated) return;
  auto gone = cache.entries.erase(path);
  const std::uint64_t charge = (*gone)->accounted_size();
  cache.total_bytes = cache.total_bytes > charge ? cache.total_bytes - charge : 0;
  if (evicted != nullptr) evicted->push_back(std::move(*gone));
}

void insert_decoded(ContentCache& cache, const std::string& path,
                    std::shared_ptr<const DecodedFile> file,
                    std::vector<std::shared_ptr<const DecodedFile>>* evicted) {
  if (!file->version) return;
  if (cache.entries.contains(path)) return;
  const std::uint64_t size = file->accounted_size();
  if (size > cache.max_entry_bytes) return;
  if (auto replaced = cache.entries.insert(path, std::move(file))) {
    const std::uint64_t gone = replaced->second->accounted_size();
    cache.total_bytes = cache.total_bytes > gone ? cache.total_bytes - gone : 0;
    if (evicted != nullptr) evicted->push_back(std::move(replaced->second));
  }
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - cache.total_bytes;
  cache.total_bytes += size > room ? room : size;
  while (cache.total_bytes > cache.max_bytes) {
    auto oldest = cache.entries.pop_lru();
    if (!oldest) {
      cache.total_bytes = 0;
      break;
    }
    const std::uint64_t gone = oldest->second->accounted_size();
    cache.total_bytes = cache.total_bytes > gone ? cache.total_bytes - gone : 0;
    if (evicted != nullptr) evicted->push_back(std::move(oldest->second));
  }
}

WindowContents::WindowContents(ServerState& state, int root_fd, std::vector<Candidate> candidates,
                               zorvid_core::EncodingMode mode,
                               const matching::SearchMatcher* unmatchable, bool cache_current)
    : state_(state),
      candidates_(std::move(candidates)),
      mode_(mode),
      unmatchable_(unmatchable),
      cached_(mode.kind() == zorvid_core::EncodingMode::Kind::Auto),
      cache_current_(cache_current),
      root_fd_(root_fd),
      files_(candidates_.size()),
      hit_(candidates_.size(), 0),
      decoded_(candidates_.size()),
      outdated_(candidates_.size()),
      failures_(candidates_.size()) {
  if (!cached_) return;
  // Read before any lookup: an invalidation after it keeps this window's decodes out.
  generation_ = state_.content_cache_generation.load();
  auto cache = state_.content_cache.read();
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    if (candidates_[i].shared) continue;
    if (const auto* entry = cache->entries.peek(candidates_[i].path)) {
      files_[i].push_back(*entry);
      hit_[i] = 1;
    }
  }
}

const std::vector<std::shared_ptr<const DecodedFile>>& WindowContents::load(std::size_t i) {
  if (hit_[i] != 0) {
    // The cached decode serves only while the file is still the version it was read at.
    if (cache_current_ && !candidates_[i].noted) return files_[i];
    const auto now = current_version(root_fd_, state_.root, candidates_[i].full_path);
    if (now && now == files_[i].front()->version) return files_[i];
    hit_[i] = 0;
    outdated_[i] = std::move(files_[i].front());
    files_[i].clear();
  }
  bool own = false;
  files_[i] =
      read_candidate(root_fd_, state_.root, candidates_[i], mode_, unmatchable_, own, failures_[i]);
  if (own && cached_) decoded_[i] = files_[i].front();
  return files_[i];
}

void WindowContents::commit() {
  if (!cached_) return;
  const bool any_hit = std::find(hit_.begin(), hit_.end(), 1) != hit_.end();
  const auto any = [](const auto& files) {
    return std::any_of(files.begin(), files.end(),
                       [](const auto& file) { return file != nullptr; });
  };
  const bool any_decoded = any(decoded_) || any(outdated_);
  // The entries evicted are let go once the lock is released.
  std::vector<std::shared_ptr<const DecodedFile>> evicted;
  if (any_hit || any_decoded) {
    auto cache = state_.content_cache.write();
    if (state_.content_cache_generation.load() == generation_) {
      for (std::size_t i = 0; i < candidates_.size(); ++i) {
        if (hit_[i] != 0) cache->entries.get(candidates_[i].path);
      }
      for (std::size_t i = 0; i < candidates_.size(); ++i) {
        if (outdated_[i]) drop_outdated(*cache, candidates_[i].path, outdated_[i].get(), &evicted);
        if (decoded_[i]) {
          insert_decoded(*cache, candidates_[i].path, std::move(decoded_[i]), &evicted);
        }
      }
    }
  }
  decoded_.assign(decoded_.size(), nullptr);
  outdated_.assign(outdated_.size(), nullptr);
  hit_.assign(hit_.size(), 0);
}

}  // namespace zorvid::serve
