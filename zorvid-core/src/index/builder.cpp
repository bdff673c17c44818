// A build's content is decided sequentially: files are taken batch by batch and, within a
// batch, in input order, so file ids and the sorter's input depend only on that order. Only the
// stat pass and the per-file read and extraction run on the pool. Memory stays bounded per batch
// (file count, owned-read charge, large-file bytes), and the read budget bounds the bytes that
// are read and not yet extracted whatever the pool's size.
#include "index/builder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "base/blake3.h"
#include "base/messages.h"
#include "base/open_beneath.h"
#include "base/thread_pool.h"
#include "index/dir_entries.h"
#include "index/dir_lock.h"
#include "index/generations.h"
#include "index/meta.h"
#include "index/path_index.h"
#include "index/publication.h"
#include "text/encoding.h"

namespace zorvid_core {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kLargeRead = kMiB;  // a large read when size > 1048575
constexpr std::uint64_t kOwnedChargeCap = 2 * kMiB;
constexpr std::size_t kBatchFiles = 1024;
constexpr std::uint64_t kBatchOwned = 64 * kMiB;
constexpr std::uint64_t kBatchMapped = 256 * kMiB;
constexpr std::uint64_t kUnmeasuredSize = 64 * kMiB;
// The least a re-read's buffer grows by when the file is still growing.
constexpr std::uint64_t kRereadGrowth = 64 * 1024;
constexpr std::size_t kBinaryWindow = 8192;
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

constexpr unsigned kVersionMask =
    STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kNoLimit - b ? kNoLimit : a + b;
}

// The version of an open file, when the system answers.
std::optional<FileVersion> version_of(int fd) {
  struct statx m {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kVersionMask, &m) != 0) {
    return std::nullopt;
  }
  return file_version(m);
}

ReadError too_large(std::uint64_t limit) {
  return ReadError{ReadError::Kind::TooLarge, Error::io("file exceeds the configured " +
                                                        std::to_string(limit) + " byte limit")};
}

ReadError growth() {
  return ReadError{ReadError::Kind::Growth,
                   Error::io("file grew beyond its owned-buffer reservation")};
}

// A failed open or read: Gone where the error says the file is no longer there.
ReadError os_failure(int err) {
  return ReadError{entry_gone(err) ? ReadError::Kind::Gone : ReadError::Kind::Other,
                   Error::io_errno(err)};
}

// A walked file opened for reading, with the version the open file gives.
struct OpenedFile {
  ScopedFd fd;
  std::optional<FileVersion> version;
};

// The test of set_unreadable_for_tests, under its mutex; `g_unreadable_set` spares every read
// the mutex while none is set.
std::atomic<bool> g_unreadable_set{false};
std::mutex g_unreadable_mutex;
std::function<bool(std::string_view)> g_unreadable;

bool unreadable_for_tests(std::string_view path) {
  if (!g_unreadable_set.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(g_unreadable_mutex);
  return g_unreadable && g_unreadable(path);
}

// The descriptor of a walked file opened as ReadTree says, or the open's error number.
Expected<ScopedFd, int> open_in_tree(const std::string& path, const ReadTree& tree) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (unreadable_for_tests(path)) return unexpected(EIO);
  if (const std::optional<std::string_view> rel = tree.below_root(path)) {
    return open_beneath(tree.root_fd(), *rel, kFlags);
  }
  int fd;
  do {
    fd = ::open(path.c_str(), kFlags | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(errno);
  return ScopedFd(fd);
}

// Opens a file the walk listed, within `tree`. Gone when it no longer exists, when a symbolic
// link stands in its place or in the place of a directory on its way (the walk followed none:
// the link came since, and is not followed), or when its name now names something other than a
// regular file (a directory, a FIFO put in its place: opened without waiting for a writer, it is
// not read).
Expected<OpenedFile, ReadError> open_walked_file(const std::string& path, const ReadTree& tree) {
  auto fd = open_in_tree(path, tree);
  if (!fd) {
    if (fd.error() == ELOOP) {
      return unexpected(ReadError{ReadError::Kind::Gone,
                                  Error::io("a symbolic link is in the walked file's way")});
    }
    return unexpected(os_failure(fd.error()));
  }
  OpenedFile opened{std::move(*fd), std::nullopt};
  const int fd_number = opened.fd.get();
  struct statx m {};
  if (::statx(fd_number, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kVersionMask, &m) == 0) {
    if ((m.stx_mask & STATX_TYPE) != 0 && !S_ISREG(m.stx_mode)) {
      return unexpected(ReadError{ReadError::Kind::Gone,
                                  Error::io("the walked file is no longer a regular file")});
    }
    opened.version = file_version(m);
  }
  return opened;
}

// Reads until `size` bytes are in `out` or the file ends; returns the count, or -errno.
long long read_fully(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long long>(done);
}

// The path relative to `root` as index text: the whole path when it is not under the root;
// invalid UTF-8 replaced by U+FFFD and "\" turned into "/".
std::optional<std::string> strip_root(const std::string& path, const std::string& root) {
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0) {
    if (path[root.size()] == '/') return path.substr(root.size() + 1);
    if (!root.empty() && root.back() == '/') return path.substr(root.size());
  }
  return std::nullopt;
}

std::string index_text(std::string_view bytes) {
  std::string text = lossy_utf8_into(bytes, nullptr);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::string path_text(const fs::path& p) { return index_text(p.native()); }

// Component-wise prefix test: `path` equals `prefix` or lies below it.
bool starts_with_path(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

Result<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return unexpected(Error::io(ec));
  return c;
}

Result<void> create_dir_all(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return unexpected(Error::io(ec));
  return {};
}

// The process id of a spill directory's name "spill-{pid}-{n}.tmp", or 0.
pid_t spill_owner(const std::string& name) {
  if (!name.starts_with("spill-") || !name.ends_with(".tmp")) return 0;
  long long pid = 0;
  std::size_t i = 6;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    pid = pid * 10 + (name[i] - '0');
    if (pid > std::numeric_limits<pid_t>::max()) return 0;
  }
  if (i == 6 || i >= name.size() || name[i] != '-') return 0;
  return static_cast<pid_t>(pid);
}

// An index directory claimed for one build: the lock that keeps other builds out (released
// when the descriptor closes) and the permission bits the directory had.
class ClaimedDir {
 public:
  ClaimedDir(int lock_fd, mode_t mode) : lock_fd_(lock_fd), mode_(mode) {}
  ClaimedDir(ClaimedDir&& other) noexcept
      : lock_fd_(std::exchange(other.lock_fd_, -1)), mode_(other.mode_) {}
  ClaimedDir& operator=(ClaimedDir&&) = delete;
  ~ClaimedDir() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  int lock_fd() const { return lock_fd_; }
  mode_t mode() const { return mode_; }

 private:
  int lock_fd_;
  mode_t mode_;
};

}  // namespace

namespace {

// An index directory that was given a name (--index-path) holds the user's own files when it
// holds anything but the index's own entries; the default one is the index's own whatever it
// holds, and only its index's entries are replaced. Where the directory shows that it held an
// index, a file with an index file's name is the index's whatever it holds (a damaged index is
// rebuilt). Elsewhere it must read as that file (a user's meta.json is kept), apart from the
// index files of the default directory, which a failed save leaves damaged there and which are
// rebuilt. The server's record is always written beside its lock, in one write of a few bytes,
// so one that neither reads whole nor lies beside a lock is a user's, in any directory.
IndexFileCheck entry_check(const std::string& name, IndexDirOrigin origin, bool held_an_index) {
  if (held_an_index) return IndexFileCheck::Kind;
  if (origin == IndexDirOrigin::Default && name != kServerRecordFile) return IndexFileCheck::Kind;
  return IndexFileCheck::Contents;
}

std::optional<Error> foreign_entries(const fs::path& dir, IndexDirOrigin origin) {
  const bool held_an_index = shows_an_index(dir);
  std::vector<std::string> refused;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (origin == IndexDirOrigin::Default && !index_entry_name(name)) continue;
    if (auto foreign = foreign_index_entry(dir, name, entry_check(name, origin, held_an_index))) {
      refused.push_back("\"" + name + "\", " + *foreign);
    }
  }
  if (ec) return Error::io(ec);
  if (refused.empty()) return std::nullopt;
  std::sort(refused.begin(), refused.end());
  std::string listed;
  for (const std::string& entry : refused) listed += (listed.empty() ? "" : "; ") + entry;
  // The default directory's place is fixed: what is refused there has to move instead.
  const char* way_out = origin == IndexDirOrigin::Named
                            ? "choose an empty or new directory"
                            : "move what is named out of the way, or give another directory "
                              "with --index-path";
  return Error::io("index directory " + dir.string() + " holds " + listed +
                   "; refusing to replace files there (" + way_out + ")");
}

// Creates the index directory when it (or a parent of it) is missing; its lstat.
Result<struct stat> find_or_create_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) return st;
  // ENOTDIR: a parent is a file; the creation then says what is in the way.
  if (errno != ENOENT && errno != ENOTDIR) return unexpected(Error::io_errno(errno));
  if (auto r = create_dir_all(dir); !r) return unexpected(r.error());
  if (::lstat(dir.c_str(), &st) != 0) return unexpected(Error::io_errno(errno));
  return st;
}

}  // namespace

Result<mode_t> prepare_index_dir(const fs::path& dir, IndexDirOrigin origin,
                                 PublisherPatience* patience) {
  auto found = find_or_create_dir(dir);
  if (!found) return unexpected(found.error());
  const struct stat st = *found;
  const std::string shown = dir.string();
  if (S_ISLNK(st.st_mode)) {
    return unexpected(Error::io("index directory " + shown +
                                " is a symbolic link; refusing to write the index through it"));
  }
  if (!S_ISDIR(st.st_mode)) {
    return unexpected(Error::io("index directory " + shown + " is not a directory"));
  }
  if (st.st_uid != ::geteuid()) {
    return unexpected(Error::io("index directory " + shown +
                                " belongs to another user; refusing to write the index there"));
  }
  // The owner's directory may still deny the owner: that is said as it is, before anything
  // in it is looked at.
  if (const ScopedFd listing(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      !listing.valid()) {
    return unexpected(Error::io_errno(errno));
  }
  // The entries are checked before anything in the directory is changed: a ".retired" that is
  // a link to a directory of the user's must be refused before a recovery works in it. Read as
  // a search reads the index: not while a publication moves its files.
  {
    const IndexDirLock reading = IndexDirLock::shared(dir);
    if (auto refused = foreign_entries(dir, origin)) return unexpected(std::move(*refused));
  }
  // A publication cut short leaves the directory with files of two generations. Its journal
  // (written by this program, in the owner's directory) says what they are: the previous
  // generation goes back first, or where it cannot, the index is discarded and built afresh.
  if (auto settled = settle_interrupted_publications(dir, patience); !settled) {
    return unexpected(Error::io(settled.error().text));
  }
  return static_cast<mode_t>(st.st_mode & 07777);
}

namespace {

// Checks the index directory (prepare_index_dir) and locks it for this build: a symbolic link
// would have the six files land wherever it points, a directory of another user would let that
// user control the index, and a directory of the user's files named by --index-path (or an entry
// with an index file's name that does not read as that file) would have them replaced; nothing in
// the directory is changed before these checks pass; a second build of the same directory fails
// instead of interleaving its files with the first. Under the lock, spill directories left by
// builds whose process no longer runs (killed ones) are removed.
Result<ClaimedDir> claim_index_dir(const fs::path& dir, IndexDirOrigin origin,
                                   PublisherPatience& patience) {
  const std::string shown = dir.string();
  struct stat before {};
  const bool missing = ::lstat(dir.c_str(), &before) != 0 && entry_gone(errno);
  auto mode = prepare_index_dir(dir, origin, &patience);
  if (!mode) {
    // Refusals name the directory already; a system error does not.
    if (mode.error().os_error() == 0) return unexpected(mode.error());
    return unexpected(Error::io(std::string(missing ? "cannot create" : "cannot read") +
                                " the index directory `" + shown +
                                "`: " + mode.error().payload()));
  }
  std::error_code ec;
  const fs::path lock_path = dir / "build.lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return unexpected(Error::io("cannot create or open the lock file build.lock in the index "
                                "directory `" + shown + "`: " + os_error_text(errno)));
  }
  ClaimedDir claimed(fd, *mode);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return unexpected(Error::io("another build of the index at " + shown + " is running"));
    }
    return unexpected(Error::io_errno(errno));
  }

  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const pid_t owner = spill_owner(it->path().filename().string());
    if (owner <= 0 || owner == ::getpid()) continue;
    if (::kill(owner, 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
  return claimed;
}

// The group and other permission bits an index may grant: those that every file it names and
// every directory on the way to them grants too (read for files, read and search for
// directories). An index holds the names and the trigrams of what it covers, so it must not
// let anyone read more than the tree itself does.
mode_t shared_access(const fs::path& root, const std::vector<std::string>& files) {
  std::set<std::string> dirs = {root.native()};
  for (const std::string& f : files) {
    std::string_view p = f;
    while (true) {
      const std::size_t slash = p.rfind('/');
      if (slash == std::string_view::npos || slash == 0) break;
      p = p.substr(0, slash);
      if (p.size() < root.native().size() || !dirs.insert(std::string(p)).second) break;
    }
  }
  std::atomic<unsigned> allowed{static_cast<unsigned>(S_IRWXG | S_IRWXO)};
  auto narrow = [&](const std::string& path, mode_t needed_group, mode_t needed_other) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;  // gone since the walk: it is not covered
    unsigned keep = S_IRWXG | S_IRWXO;
    if ((st.st_mode & needed_group) != needed_group) keep &= ~static_cast<unsigned>(S_IRWXG);
    if ((st.st_mode & needed_other) != needed_other) keep &= ~static_cast<unsigned>(S_IRWXO);
    if (keep != (S_IRWXG | S_IRWXO)) allowed.fetch_and(keep, std::memory_order_relaxed);
  };
  ThreadPool::current().parallel_for(
      files.size(), [&](std::size_t i) { narrow(files[i], S_IRGRP, S_IROTH); }, 256);
  const std::vector<std::string> dir_list(dirs.begin(), dirs.end());
  ThreadPool::current().parallel_for(
      dir_list.size(),
      [&](std::size_t i) { narrow(dir_list[i], S_IRGRP | S_IXGRP, S_IROTH | S_IXOTH); }, 256);
  return static_cast<mode_t>(allowed.load());
}

}  // namespace

// ---- Batches and the read budget ----

std::pair<std::vector<std::uint64_t>, std::vector<BatchCharge>> batch_sizes_and_charges(
    const std::vector<std::string>& paths) {
  std::vector<std::uint64_t> sizes(paths.size());
  std::vector<BatchCharge> charges(paths.size());
  ThreadPool::current().parallel_for(
      paths.size(),
      [&](std::size_t i) {
        struct stat st {};
        const bool measured = ::stat(paths[i].c_str(), &st) == 0;
        if (measured && S_ISREG(st.st_mode)) {
          const auto size = static_cast<std::uint64_t>(st.st_size);
          sizes[i] = size;
          charges[i] = BatchCharge{std::min(size, kOwnedChargeCap), size >= kLargeRead ? size : 0};
        } else if (measured || entry_gone(errno)) {
          // No longer the walked file: its read finds it gone.
          sizes[i] = 0;
          charges[i] = BatchCharge{};
        } else {
          sizes[i] = kUnmeasuredSize;
          charges[i] = BatchCharge{kBatchOwned, kBatchMapped};
        }
      },
      64);
  return {std::move(sizes), std::move(charges)};
}

std::vector<std::pair<std::size_t, std::size_t>> batch_ranges(
    std::span<const BatchCharge> charges) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t start = 0;
  std::uint64_t owned = 0;
  std::uint64_t mapped = 0;
  for (std::size_t i = 0; i < charges.size(); ++i) {
    bool cut;
    if (i - start >= kBatchFiles || saturating_add(owned, charges[i].owned) > kBatchOwned) {
      cut = i > start;
    } else {
      cut = i > start && saturating_add(mapped, charges[i].mapped) > kBatchMapped;
    }
    if (cut) {
      ranges.emplace_back(start, i);
      start = i;
      owned = 0;
      mapped = 0;
    }
    owned = saturating_add(owned, charges[i].owned);
    mapped = saturating_add(mapped, charges[i].mapped);
  }
  if (start < charges.size()) ranges.emplace_back(start, charges.size());
  return ranges;
}

std::shared_ptr<OwnedReadBudget> OwnedReadBudget::create() {
  return std::shared_ptr<OwnedReadBudget>(new OwnedReadBudget());
}

OwnedReadPermit OwnedReadBudget::acquire(const std::shared_ptr<OwnedReadBudget>& budget,
                                         std::uint64_t bytes) {
  const std::uint64_t charge = std::min(bytes, kCapacity);
  std::unique_lock lock(budget->mutex_);
  budget->freed_.wait(lock, [&] { return budget->available_ >= charge; });
  budget->available_ -= charge;
  return OwnedReadPermit(budget, charge);
}

std::uint64_t OwnedReadBudget::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void OwnedReadBudget::release(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    available_ += bytes;
  }
  freed_.notify_all();
}

OwnedReadPermit& OwnedReadPermit::operator=(OwnedReadPermit&& other) noexcept {
  if (this != &other) {
    if (budget_) budget_->release(charge_);
    budget_ = std::move(other.budget_);
    charge_ = std::exchange(other.charge_, 0);
  }
  return *this;
}

OwnedReadPermit::~OwnedReadPermit() {
  if (budget_) budget_->release(charge_);
}

// ---- IndexRead ----

namespace {

// The large-read buffer a thread dropped last, kept for its next large read, in a slot that
// release_kept can empty from another thread. The slots are listed while their threads live.
struct KeptSlot {
  std::mutex mutex;
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;

  KeptSlot();
  ~KeptSlot();
};

struct KeptSlots {
  std::mutex mutex;
  std::vector<KeptSlot*> slots;
};

// Never destroyed: threads that end after the statics are destroyed still leave the list.
KeptSlots& kept_slots() {
  static auto* slots = new KeptSlots;
  return *slots;
}

KeptSlot::KeptSlot() {
  KeptSlots& all = kept_slots();
  const std::lock_guard lock(all.mutex);
  all.slots.push_back(this);
}

KeptSlot::~KeptSlot() {
  KeptSlots& all = kept_slots();
  const std::lock_guard lock(all.mutex);
  std::erase(all.slots, this);
}

thread_local KeptSlot t_kept;

}  // namespace

LargeReadBuffer& LargeReadBuffer::operator=(LargeReadBuffer&& other) noexcept {
  if (this != &other) {
    give_back();
    data_ = std::move(other.data_);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

LargeReadBuffer::~LargeReadBuffer() { give_back(); }

void LargeReadBuffer::give_back() noexcept {
  if (!data_ || capacity_ > kKeepBytes) return;
  std::unique_ptr<char[]> dropped;  // freed after the slot's lock
  const std::lock_guard lock(t_kept.mutex);
  if (capacity_ <= t_kept.capacity) return;
  dropped = std::exchange(t_kept.data, std::move(data_));
  t_kept.capacity = std::exchange(capacity_, 0);
}

LargeReadBuffer LargeReadBuffer::take(std::size_t capacity) {
  LargeReadBuffer buffer;
  {
    const std::lock_guard lock(t_kept.mutex);
    if (t_kept.capacity >= capacity) {
      buffer.data_ = std::move(t_kept.data);
      buffer.capacity_ = std::exchange(t_kept.capacity, 0);
      return buffer;
    }
  }
  buffer.data_ = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(capacity, 1));
  buffer.capacity_ = std::max<std::size_t>(capacity, 1);
  return buffer;
}

void LargeReadBuffer::release_kept() noexcept {
  KeptSlots& all = kept_slots();
  const std::lock_guard lock(all.mutex);
  for (KeptSlot* slot : all.slots) {
    const std::lock_guard slot_lock(slot->mutex);
    slot->data.reset();
    slot->capacity = 0;
  }
}

std::size_t LargeReadBuffer::kept_bytes() {
  std::size_t bytes = 0;
  KeptSlots& all = kept_slots();
  const std::lock_guard lock(all.mutex);
  for (KeptSlot* slot : all.slots) {
    const std::lock_guard slot_lock(slot->mutex);
    bytes += slot->capacity;
  }
  return bytes;
}

IndexRead IndexRead::owned(ScopedFd fd, std::string bytes, OwnedReadPermit permit,
                           std::optional<FileVersion> version) {
  IndexRead r;
  r.fd_ = std::move(fd);
  r.owned_ = std::move(bytes);
  r.permit_ = std::move(permit);
  r.version_ = std::move(version);
  return r;
}

IndexRead IndexRead::large(ScopedFd fd, LargeReadBuffer buffer, std::size_t length,
                           OwnedReadPermit permit, std::optional<FileVersion> version) {
  IndexRead r;
  r.fd_ = std::move(fd);
  r.large_ = std::move(buffer);
  r.large_length_ = length;
  r.permit_ = std::move(permit);
  r.version_ = std::move(version);
  return r;
}

std::string_view IndexRead::bytes() const {
  if (is_large()) return {large_.data(), large_length_};
  return owned_;
}

// ---- Reading ----

namespace {

// Reads an open file into `out` until `reservation` bytes are there or the file ends, then
// asks for one byte more: the count read, or the Growth error when there is more.
Expected<std::size_t, ReadError> read_reserved(int fd, char* out, std::size_t reservation) {
  const long long n = read_fully(fd, out, reservation);
  if (n < 0) return unexpected(os_failure(static_cast<int>(-n)));
  char extra;
  for (;;) {
    const ssize_t more = ::read(fd, &extra, 1);
    if (more < 0 && errno == EINTR) continue;
    if (more < 0) return unexpected(os_failure(errno));
    if (more > 0) return unexpected(growth());
    break;
  }
  return static_cast<std::size_t>(n);
}

// The read of a file measured at 1 MiB or more, into the thread's large-read buffer: no memory
// map, so a file truncated meanwhile only ends the read early.
Expected<IndexRead, ReadError> read_large_for_index(const std::string& path, std::uint64_t size,
                                                    const std::shared_ptr<OwnedReadBudget>& budget,
                                                    const ReadTree& tree) {
  OwnedReadPermit permit = OwnedReadBudget::acquire(budget, size);
  auto opened = open_walked_file(path, tree);
  if (!opened) return unexpected(std::move(opened.error()));
  LargeReadBuffer buffer;
  try {
    buffer = LargeReadBuffer::take(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return unexpected(os_failure(ENOMEM));
  }
  auto length = read_reserved(opened->fd.get(), buffer.data(), static_cast<std::size_t>(size));
  if (!length) return unexpected(std::move(length.error()));
  return IndexRead::large(std::move(opened->fd), std::move(buffer), *length, std::move(permit),
                          std::move(opened->version));
}

// The read of a file measured below 1 MiB, into a buffer of exactly the measured size.
Expected<IndexRead, ReadError> read_small_for_index(const std::string& path, std::uint64_t size,
                                                    const std::shared_ptr<OwnedReadBudget>& budget,
                                                    std::uint64_t limit, const ReadTree& tree) {
  OwnedReadPermit permit = OwnedReadBudget::acquire(budget, size);
  auto opened = open_walked_file(path, tree);
  if (!opened) return unexpected(std::move(opened.error()));
  auto bytes = read_owned_for_index(opened->fd.get(), size, limit);
  if (!bytes) return unexpected(std::move(bytes.error()));
  return IndexRead::owned(std::move(opened->fd), std::move(*bytes), std::move(permit),
                          std::move(opened->version));
}

// The next size of a re-read's buffer that is full while the file goes on: twice as large (at
// least kRereadGrowth more), never past the limit.
std::uint64_t grown_room(std::uint64_t room, std::uint64_t limit) {
  const std::uint64_t doubled = saturating_add(room, std::max(room, kRereadGrowth));
  return std::min(doubled, limit);
}

// Reads an open file to its end into a buffer of `room` bytes that grows while the file goes
// on, `permit` following the buffer's size: when the buffer must grow, the permit is given back
// before the larger one is asked for, so no reader waits for the budget while it holds some of
// it. More than `limit` bytes is the TooLarge error.
Expected<std::string, ReadError> read_to_end_within(int fd, std::uint64_t room, std::uint64_t limit,
                                                    const std::shared_ptr<OwnedReadBudget>& budget,
                                                    OwnedReadPermit& permit) {
  std::string buffer;
  std::size_t used = 0;
  for (;;) {
    // One byte beyond the room tells a full buffer from a file that goes on.
    try {
      buffer.resize(static_cast<std::size_t>(room) + 1);
    } catch (const std::exception&) {
      return unexpected(os_failure(ENOMEM));
    }
    const long long n = read_fully(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0) return unexpected(os_failure(static_cast<int>(-n)));
    used += static_cast<std::size_t>(n);
    if (used <= room) break;
    if (room >= limit) return unexpected(too_large(limit));
    room = grown_room(room, limit);
    permit = OwnedReadPermit();
    permit = OwnedReadBudget::acquire(budget, room);
  }
  buffer.resize(used);
  return buffer;
}

// The re-read of a file that grew after it was measured: opened again and read to its end as it
// is now, into a buffer (and a charge) of the size the open file gives, not of the limit.
Expected<IndexRead, ReadError> reread_grown(const std::string& path, std::uint64_t measured,
                                            const std::shared_ptr<OwnedReadBudget>& budget,
                                            std::uint64_t limit, const ReadTree& tree) {
  auto opened = open_walked_file(path, tree);
  if (!opened) return unexpected(std::move(opened.error()));
  const std::uint64_t now = opened->version ? opened->version->size : measured;
  if (now > limit) return unexpected(too_large(limit));
  OwnedReadPermit permit = OwnedReadBudget::acquire(budget, now);
  auto bytes = read_to_end_within(opened->fd.get(), now, limit, budget, permit);
  if (!bytes) return unexpected(std::move(bytes.error()));
  return IndexRead::owned(std::move(opened->fd), std::move(*bytes), std::move(permit),
                          std::move(opened->version));
}

}  // namespace

Expected<std::string, ReadError> read_owned_for_index(int fd, std::uint64_t reservation,
                                                      std::uint64_t limit) {
  if (reservation > limit) return unexpected(too_large(limit));
  std::string buffer;
  try {
    buffer.resize(static_cast<std::size_t>(reservation));
  } catch (const std::exception&) {
    return unexpected(os_failure(ENOMEM));
  }
  auto length = read_reserved(fd, buffer.data(), buffer.size());
  if (!length) return unexpected(std::move(length.error()));
  buffer.resize(*length);
  return buffer;
}

Expected<IndexRead, ReadError> read_for_index(const std::string& path, std::uint64_t size,
                                              const std::shared_ptr<OwnedReadBudget>& budget,
                                              std::optional<std::uint64_t> max_filesize,
                                              const ReadTree& tree) {
  const std::uint64_t limit = max_filesize.value_or(kNoLimit);
  if (size > limit) return unexpected(too_large(limit));
  // The first read's permit is given back before the re-read asks for its own.
  {
    auto read = size >= kLargeRead ? read_large_for_index(path, size, budget, tree)
                                   : read_small_for_index(path, size, budget, limit, tree);
    if (read || read.error().kind != ReadError::Kind::Growth) return read;
  }
  return reread_grown(path, size, budget, limit, tree);
}

ReadTree ReadTree::open(const std::string& root, std::string alias) {
  ReadTree tree;
  int fd;
  do {
    fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  tree.root_ = ScopedFd(fd);
  tree.root_text_ = root;
  tree.alias_ = std::move(alias);
  return tree;
}

std::optional<std::string_view> ReadTree::below_root(std::string_view path) const {
  if (!root_.valid()) return std::nullopt;
  for (const std::string* root : {&root_text_, &alias_}) {
    const std::size_t n = root->size();
    if (n == 0 || path.size() <= n || path.substr(0, n) != *root) continue;
    if (path[n] == '/') return path.substr(n + 1);
    if (root->back() == '/') return path.substr(n);
  }
  return std::nullopt;
}

namespace {

// The extraction fail_extraction_for_tests makes throw (0: none) and the extractions so far.
std::atomic<std::uint64_t> g_failing_extraction{0};
std::atomic<std::uint64_t> g_extractions{0};

// The hook of set_before_reads_hook_for_tests, under its mutex.
std::mutex g_before_reads_mutex;
std::function<void()> g_before_reads_hook;

void run_before_reads_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_before_reads_mutex);
    hook = g_before_reads_hook;
  }
  if (hook) hook();
}

}  // namespace

void set_before_reads_hook_for_tests(std::function<void()> hook) {
  std::lock_guard lock(g_before_reads_mutex);
  g_before_reads_hook = std::move(hook);
}

void set_unreadable_for_tests(std::function<bool(std::string_view path)> unreadable) {
  std::lock_guard lock(g_unreadable_mutex);
  g_unreadable_set.store(static_cast<bool>(unreadable), std::memory_order_release);
  g_unreadable = std::move(unreadable);
}

void fail_extraction_for_tests(std::optional<std::uint64_t> nth) {
  g_extractions.store(0);
  g_failing_extraction.store(nth.value_or(0));
}

ExtractedFile extract_indexed_file(std::string path, const IndexRead& read) {
  TrigramMaskTable scratch;
  return extract_indexed_file(std::move(path), read, scratch);
}

std::unique_ptr<TrigramMaskTable> ScratchTables::take() {
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      std::unique_ptr<TrigramMaskTable> table = std::move(free_.back());
      free_.pop_back();
      return table;
    }
  }
  return std::make_unique<TrigramMaskTable>();
}

void ScratchTables::give(std::unique_ptr<TrigramMaskTable> table) {
  if (table->capacity() > kKeepSlots) return;
  std::lock_guard lock(mutex_);
  free_.push_back(std::move(table));
}

ExtractedFile extract_indexed_file(std::string path, const IndexRead& read,
                                   TrigramMaskTable& scratch) {
  if (const std::uint64_t failing = g_failing_extraction.load(std::memory_order_relaxed);
      failing != 0 && g_extractions.fetch_add(1) + 1 == failing) {
    throw std::bad_alloc();
  }
  ExtractedFile out;
  out.path = std::move(path);
  const std::string_view raw = read.bytes();
  const DecodedBytes decoded = decode_for_index(raw);
  const std::string_view text = decoded.view();
  const bool binary = text.substr(0, kBinaryWindow).find('\0') != std::string_view::npos;
  std::optional<ContentId> content_id;
  if (!binary) {
    trigram::extract_merged_masks(text, scratch);
    out.masks.emplace();
    out.masks->reserve(scratch.size());
    scratch.append_to(*out.masks);
    content_id = ContentId::from_indexed_bytes(text);
  }
  const auto& opened = read.version();
  if (opened && opened->is_trusted() && opened->size == raw.size()) {
    auto again = version_of(read.fd());
    if (again && again->size == raw.size() && *again == *opened) out.version = opened;
  }
  out.content_id = content_id;
  return out;
}

// ---- Writers ----

namespace {

// The identity of the root that a record written into `out_dir` describes. The index is the
// root's own when `out_dir` is the root's ".zorvid" or a staging directory inside it.
std::optional<RootIdentity> root_identity_for(const fs::path& canonical_root,
                                              const fs::path& out_dir) {
  std::optional<RootIdentity> identity = read_dir_identity(canonical_root);
  std::error_code ec;
  const fs::path out = fs::canonical(out_dir, ec);
  if (!identity || ec) return std::nullopt;
  identity->index_in_root = starts_with_path(out, default_index_dir(canonical_root));
  return identity;
}

}  // namespace

Result<void> write_files_and_meta(const fs::path& index_dir, const fs::path& root,
                                  std::size_t num_files, std::span<const std::string_view> paths,
                                  std::uint64_t num_trigrams, bool complete) {
  auto sink = FileSink::create(index_dir / "files.bin", 8192);
  if (!sink) return unexpected(sink.error());
  if (auto r = ondisk::write_file_table_header(*sink); !r) return r;
  std::uint32_t id = 0;
  for (std::string_view path : paths) {
    if (auto r = ondisk::write_file_entry(*sink, id, path); !r) return r;
    ++id;
  }
  if (auto r = sink->close(); !r) return r;
  auto canonical_root = canonical_of(root);
  if (!canonical_root) return unexpected(canonical_root.error());
  IndexMeta meta = IndexMeta::create(path_text(*canonical_root), num_files, num_trigrams);
  meta.complete = complete;
  meta.root_identity = root_identity_for(*canonical_root, index_dir);
  auto table_id = read_file_table_id(index_dir);
  if (!table_id) return unexpected(table_id.error());
  meta.file_table_id = *table_id;
  return meta.save(index_dir);
}

Result<void> write_index_v2_from_postings(const fs::path& index_dir, const fs::path& root,
                                          const FileTable& files,
                                          std::vector<TrigramPosting>& postings) {
  sort_postings(postings);
  std::uint64_t trigrams = 0;
  for (std::size_t i = 0; i < postings.size(); ++i) {
    if (i == 0 || postings[i].trigram != postings[i - 1].trigram) ++trigrams;
  }
  std::fprintf(stderr, "Writing index (%llu trigrams, %zu files)...\n",
               static_cast<unsigned long long>(trigrams), files.size());
  auto writer = IndexWriter::create(index_dir);
  if (!writer) return unexpected(writer.error());
  std::vector<PostingEntry> run;
  for (std::size_t i = 0; i < postings.size();) {
    const std::uint32_t trigram = postings[i].trigram;
    run.clear();
    for (; i < postings.size() && postings[i].trigram == trigram; ++i) {
      run.push_back(PostingEntry{postings[i].file_id, postings[i].masks});
    }
    if (auto r = writer->write_group(trigram, run); !r) return r;
  }
  if (auto r = writer->finish(); !r) return r;
  std::vector<std::string_view> paths;
  paths.reserve(files.size());
  for (const auto& f : files) paths.push_back(f.second);
  return write_files_and_meta(index_dir, root, files.size(), paths, trigrams, true);
}

FileEvidence evidence_for_indexed_reads(std::vector<std::string> paths, VersionMap versions,
                                        ContentIdMap content_ids) {
  FileEvidence evidence;
  evidence.stamps.reserve(paths.size());
  for (std::string& path : paths) {
    auto v = versions.find(path);
    if (v == versions.end()) continue;
    FileVersion version = std::move(v->second);
    versions.erase(v);
    std::optional<ContentId> id;
    if (auto c = content_ids.find(path); c != content_ids.end()) {
      id = c->second;
      content_ids.erase(c);
    }
    const FileStamp stamp{version.mtime, version.size};
    evidence.insert_verified(std::move(path), stamp, id, std::move(version));
  }
  return evidence;
}

// ---- The file-list build ----

namespace {

// Lets go of the large-read buffers the build's threads kept, however the build ends.
struct ReleaseKeptBuffers {
  ReleaseKeptBuffers() = default;
  ReleaseKeptBuffers(const ReleaseKeptBuffers&) = delete;
  ReleaseKeptBuffers& operator=(const ReleaseKeptBuffers&) = delete;
  ~ReleaseKeptBuffers() { LargeReadBuffer::release_kept(); }
};

Result<FileDeltaOutcome> build_for_files(const fs::path& root, const fs::path& index_dir,
                                         const std::vector<std::string>& files,
                                         std::uint64_t buffer_bytes) {
  auto canonical_root = canonical_of(root);
  if (!canonical_root) return unexpected(canonical_root.error());
  if (auto r = create_dir_all(index_dir); !r) return unexpected(r.error());
  const std::string canonical_text = canonical_root->native();
  const std::string given_text = root.native();
  const ReadTree tree = ReadTree::open(canonical_text, given_text);

  auto [sizes, charges] = batch_sizes_and_charges(files);
  const auto ranges = batch_ranges(charges);
  FileTable table;
  table.reserve(files.size());
  ExternalSorter sorter(index_dir, buffer_bytes);
  FileDeltaOutcome outcome;
  outcome.content_ids.reserve(files.size());
  outcome.versions.reserve(files.size());

  ScratchTables scratch_tables;
  for (const auto& [start, end] : ranges) {
    auto budget = OwnedReadBudget::create();
    std::vector<std::optional<ExtractedFile>> results(end - start);
    // A file gone when it is read is no longer in the tree: nothing to report.
    std::vector<char> gone(end - start, 0);
    ThreadPool::current().parallel_for(end - start, [&](std::size_t k) {
      const std::string& path = files[start + k];
      auto read = read_for_index(path, sizes[start + k], budget, std::nullopt, tree);
      if (!read) {
        if (read.error().kind == ReadError::Kind::Gone) {
          gone[k] = 1;
          return;
        }
        std::fprintf(stderr, "zorvid: skipping %s: %s\n", path.c_str(),
                     read.error().error.payload().c_str());
        return;
      }
      auto rel = strip_root(path, canonical_text);
      if (!rel) rel = strip_root(path, given_text);
      std::unique_ptr<TrigramMaskTable> scratch = scratch_tables.take();
      ExtractedFile file = extract_indexed_file(index_text(rel ? *rel : path), *read, *scratch);
      scratch_tables.give(std::move(scratch));
      if (!file.version) {
        std::fprintf(stderr,
                     "zorvid: skipping %s: file changed during extraction or precise metadata is "
                     "unavailable\n",
                     path.c_str());
        return;
      }
      results[k] = std::move(file);
    });
    for (std::size_t k = 0; k < results.size(); ++k) {
      if (!results[k]) {
        (gone[k] != 0 ? outcome.gone : outcome.skipped).push_back(files[start + k]);
        continue;
      }
      ExtractedFile& file = *results[k];
      if (file.version) outcome.versions.insert_or_assign(file.path, *file.version);
      if (!file.masks) continue;
      if (table.size() >= (std::uint64_t{1} << 32)) {
        return unexpected(Error::index_corrupted("file count exceeds the u32 file-id limit"));
      }
      if (file.content_id) outcome.content_ids.insert_or_assign(file.path, *file.content_id);
      const auto id = static_cast<std::uint32_t>(table.size());
      if (auto r = sorter.push_file(id, *file.masks); !r) return unexpected(r.error());
      table.emplace_back(id, std::move(file.path));
    }
  }
  auto written = std::move(sorter).write_postings(index_dir);
  if (!written) return unexpected(written.error());
  std::vector<std::string_view> paths;
  paths.reserve(table.size());
  for (const auto& f : table) paths.push_back(f.second);
  if (auto r = write_files_and_meta(index_dir, *canonical_root, table.size(), paths,
                                    written->trigrams, true);
      !r) {
    return unexpected(r.error());
  }
  outcome.num_files = table.size();
  return outcome;
}

}  // namespace

Result<FileDeltaOutcome> build_index_for_files(const fs::path& root, const fs::path& index_dir,
                                               const std::vector<std::string>& files,
                                               std::uint64_t buffer_bytes) {
  const ReleaseKeptBuffers release;
  // The pool hands an exception of a job back to this thread; it ends here as a value.
  try {
    return build_for_files(root, index_dir, files, buffer_bytes);
  } catch (...) {
    return unexpected(error_of_current_exception("building the index"));
  }
}

// ---- The full build ----

fs::path default_index_dir(const fs::path& root) { return root / ".zorvid"; }

IndexDirOrigin index_dir_origin(const fs::path& dir, const fs::path& canonical_root) {
  // "t/.zorvid/" names t/.zorvid too.
  const fs::path named = dir.has_filename() ? dir : dir.parent_path();
  if (named.filename() != default_index_dir(fs::path()).filename()) return IndexDirOrigin::Named;
  // The directory itself may not exist yet; the one it lies in tells where it is, whatever
  // links, "." or ".." lead there.
  const fs::path parent = named.has_parent_path() ? named.parent_path() : fs::path(".");
  std::error_code ec;
  const fs::path where = fs::canonical(parent, ec);
  return !ec && where == canonical_root ? IndexDirOrigin::Default : IndexDirOrigin::Named;
}

std::optional<std::string> gitignore_gate_hint(const fs::path& root, bool no_ignore,
                                               bool no_require_git) {
  if (no_ignore || no_require_git) return std::nullopt;
  std::error_code ec;
  for (fs::path dir = root;; dir = dir.parent_path()) {
    if (fs::exists(fs::symlink_status(dir / ".git", ec))) return std::nullopt;
    if (dir == dir.parent_path() || dir.empty()) break;
  }
  if (!fs::is_regular_file(root / ".gitignore", ec)) return std::nullopt;
  return "warning: " + root.string() +
         " has a .gitignore but is not a git repository, so it is not applied (its rules only "
         "take effect inside a git work tree). Pass --no-require-git to apply it.";
}

Result<BuildOutcome> build_index_with_options(const fs::path& root,
                                              const std::optional<fs::path>& index_dir,
                                              const BuildOptions& options) {
  auto canonical_root = canonical_of(root);
  if (!canonical_root) return unexpected(canonical_root.error());
  IgnoreCaseLayer layer;
  if (!options.no_ignore) {
    try {
      layer = git_ignorecase_filter(canonical_root->native(), false, false, false, false);
    } catch (...) {
      return unexpected(error_of_current_exception("building the index"));
    }
  }
  return build_index_with_options_and_ignorecase(*canonical_root, index_dir, options, layer);
}

namespace {

// The index directory a full build has claimed, held by the caller of build_full_index so that
// a failed build can be withdrawn under the same claim. `writing` names the directory once the
// build has begun replacing its files.
struct BuildClaim {
  std::optional<ClaimedDir> claimed;
  std::optional<fs::path> writing;
  // The staging directory of a staged build, until its files are published.
  std::optional<fs::path> staging;
  // The build's wait for the directory's exclusive lock, over every step that takes it.
  PublisherPatience patience;
};

// Moves the finished index of `staging` into `dir` (publication.h), after undoing any move
// interrupted meanwhile, commits the move, removes the backups it made and the staging
// directory. A failed move is undone and its error (with the rollback's, when the previous
// files could not all be put back) is the result; when the rollback failed, the staging
// directory stays with the journal that names it, for the recovery.
Result<void> publish_build(const fs::path& staging, const fs::path& dir,
                           PublisherPatience& patience) {
  // A server publishing into the same directory may have been killed in a move meanwhile: its
  // journal is undone first, or its later recovery would put older files over these.
  if (auto settled = settle_interrupted_publications(dir, &patience); !settled) {
    index_cleanup::cleanup_staging(staging);
    return unexpected(Error::io(settled.error().text));
  }
  auto moved = move_staged_files(staging, dir, &patience);
  if (!moved) {
    if (!moved.error().rollback_error) index_cleanup::cleanup_staging(staging);
    return unexpected(Error::io("could not move the new index into " + dir.string() + ": " +
                                moved.error().text()));
  }
  if (auto error = moved->commit()) {
    write_trace("[trace] warning: index published but backups remain in " +
                moved->backup().dir.string() + ": " + error->text + "\n");
  }
  index_cleanup::cleanup_retired(dir);
  // Nothing else is kept there (the directory is removed only when empty).
  ::rmdir((dir / index_cleanup::kRetiredDir).c_str());
  index_cleanup::cleanup_staging(staging);
  return {};
}

// Marks the index in `dir` incomplete, so that no reader trusts what a failed build left there.
// Best effort: the build's own error is what its caller reports.
void withdraw_index(const fs::path& dir) {
  auto meta = IndexMeta::load(dir);
  if (!meta || !meta->complete) return;
  meta->complete = false;
  (void)meta->save(dir);
}

// Where a build writes: the root and index directory as checked and claimed, and `out`, the
// index directory itself or, with `staged`, a staging directory inside it whose finished files
// are moved into place at the end.
struct BuildDirs {
  fs::path canonical_root;
  fs::path dir;
  fs::path canonical_dir;
  fs::path out;
  const ClaimedDir* claimed = nullptr;
};

// Claims the index directory (never one that holds the root) and prepares where the build
// writes.
Result<BuildDirs> claim_build_dirs(const fs::path& root, const std::optional<fs::path>& index_dir,
                                   const BuildOptions& options, BuildClaim& claim) {
  BuildDirs dirs;
  auto canonical_root = canonical_of(root);
  if (!canonical_root) return unexpected(canonical_root.error());
  dirs.canonical_root = std::move(*canonical_root);
  dirs.dir = index_dir ? *index_dir : default_index_dir(dirs.canonical_root);
  {
    std::error_code ec;
    const fs::path existing = fs::canonical(dirs.dir, ec);
    if (!ec && starts_with_path(dirs.canonical_root, existing)) {
      return unexpected(Error::io("index directory must not contain the source root"));
    }
  }
  const IndexDirOrigin origin = index_dir_origin(dirs.dir, dirs.canonical_root);
  auto claimed = claim_index_dir(dirs.dir, origin, claim.patience);
  if (!claimed) return unexpected(claimed.error());
  dirs.claimed = &claim.claimed.emplace(std::move(*claimed));
  if (!options.staged &&
      ::chmod(dirs.dir.c_str(), dirs.claimed->mode() & ~static_cast<mode_t>(S_IRWXG | S_IRWXO)) !=
          0) {
    // Only the owner reads the directory until the build knows what the tree lets others read.
    return unexpected(Error::io_errno(errno));
  }
  auto canonical_dir = canonical_of(dirs.dir);
  if (!canonical_dir) return unexpected(canonical_dir.error());
  dirs.canonical_dir = std::move(*canonical_dir);
  if (starts_with_path(dirs.canonical_root, dirs.canonical_dir)) {
    return unexpected(Error::io("index directory must not contain the source root"));
  }
  dirs.out = dirs.dir;
  if (options.staged) {
    // A publication cut short by a killed build goes back first: publishing over it would let
    // its later recovery put the older files back over these.
    if (auto settled = settle_interrupted_publications(dirs.dir, &claim.patience); !settled) {
      return unexpected(Error::io(settled.error().text));
    }
    // The published index stays as readable as it was while the new one is built; the staging
    // directory, left over by a killed build or made new, is the owner's alone.
    dirs.out = dirs.dir / kIndexBuildStaging;
    std::error_code ec;
    fs::remove_all(dirs.out, ec);
    if (ec) return unexpected(Error::io(ec));
    if (::mkdir(dirs.out.c_str(), 0700) != 0) return unexpected(Error::io_errno(errno));
    claim.staging = dirs.out;
  }
  return dirs;
}

// An incomplete index's metadata first, without the evidence and extra paths of an older
// build, so that nothing trusts the directory until the build ends.
Result<void> start_provisional_index(const BuildDirs& dirs, const BuildOptions& options,
                                     BuildClaim& claim) {
  IndexMeta provisional = IndexMeta::create(path_text(dirs.canonical_root), 0, 0);
  provisional.complete = false;
  if (auto r = provisional.save(dirs.out); !r) return unexpected(r.error());
  if (!options.staged) claim.writing = dirs.dir;
  if (auto r = remove_file_evidence(dirs.out); !r) return unexpected(r.error());
  return remove_extra_paths(dirs.out);
}

WalkResult walk_for_build(const BuildDirs& dirs, const BuildOptions& options,
                          const IgnoreCaseLayer& layer) {
  std::fprintf(stderr, "Walking %s...\n", dirs.canonical_root.c_str());
  if (auto hint =
          gitignore_gate_hint(dirs.canonical_root, options.no_ignore, options.no_require_git)) {
    std::fprintf(stderr, "%s\n", hint->c_str());
  }
  WalkOptions walk_options;
  walk_options.max_filesize = options.max_filesize;
  walk_options.exclude_dir_names = options.exclude_dir_names;
  walk_options.skip_paths = options.skip_paths;
  walk_options.skip_paths.push_back(dirs.canonical_dir.native());
  walk_options.hidden = options.hidden;
  walk_options.no_ignore = options.no_ignore;
  walk_options.no_require_git = options.no_require_git;
  walk_options.collect_visibility = true;
  WalkResult walk = walk_dir_with_ignorecase(dirs.canonical_root.native(), walk_options, layer);
  std::fprintf(stderr, "Found %zu text files (%llu binary skipped, %llu too large, %llu errors)\n",
               walk.files.size(), static_cast<unsigned long long>(walk.binary_skipped),
               static_cast<unsigned long long>(walk.too_large),
               static_cast<unsigned long long>(walk.errors));
  return walk;
}

// What the extraction of the walked files found: the indexed files in id order, their
// versions and content ids, the files that grew past the size limit, the files gone by the time
// they were read, the failed reads.
struct Extraction {
  FileTable table;
  VersionMap versions;
  ContentIdMap content_ids;
  std::unordered_set<std::string> grown;
  std::unordered_set<std::string> gone;
  std::uint64_t failed_reads = 0;
};

// Reads the walked files in batches within the read budget, extracts their trigrams on the
// pool, and hands each batch's postings, in file-id order, to the sorter or to `memory`.
Result<Extraction> extract_walked_files(const WalkResult& walk, const BuildDirs& dirs,
                                        const BuildOptions& options,
                                        std::optional<ExternalSorter>& sorter,
                                        std::vector<TrigramPosting>& memory) {
  std::fputs("Extracting trigrams...\n", stderr);
  Extraction out;
  out.table.reserve(walk.files.size());
  out.versions.reserve(walk.files.size());
  out.content_ids.reserve(walk.files.size());
  std::mutex skipped_mutex;  // guards `grown` and `gone`
  std::atomic<std::uint64_t> failures{0};
  std::uint64_t binary_content = 0;

  auto [sizes, charges] = batch_sizes_and_charges(walk.files);
  const auto ranges = batch_ranges(charges);
  run_before_reads_hook();
  const std::string& canonical_text = dirs.canonical_root.native();
  const ReadTree tree = ReadTree::open(canonical_text);
  ScratchTables scratch_tables;
  for (const auto& [start, end] : ranges) {
    auto budget = OwnedReadBudget::create();
    std::vector<std::optional<ExtractedFile>> results(end - start);
    ThreadPool::current().parallel_for(end - start, [&](std::size_t k) {
      const std::string& path = walk.files[start + k];
      auto read = read_for_index(path, sizes[start + k], budget, options.max_filesize, tree);
      if (!read) {
        // A file gone since the walk is not in the tree: it hides nothing from the index.
        if (read.error().kind == ReadError::Kind::TooLarge ||
            read.error().kind == ReadError::Kind::Gone) {
          std::lock_guard lock(skipped_mutex);
          (read.error().kind == ReadError::Kind::Gone ? out.gone : out.grown).insert(path);
        } else {
          failures.fetch_add(1, std::memory_order_relaxed);
        }
        return;
      }
      auto rel = strip_root(path, canonical_text);
      std::unique_ptr<TrigramMaskTable> scratch = scratch_tables.take();
      results[k] = extract_indexed_file(index_text(rel ? *rel : path), *read, *scratch);
      scratch_tables.give(std::move(scratch));
    });
    std::vector<std::pair<std::uint32_t, const std::vector<TrigramMaskEntry>*>> maps;
    for (auto& result : results) {
      if (!result) continue;
      ExtractedFile& file = *result;
      if (file.version) out.versions.insert_or_assign(file.path, *file.version);
      if (!file.masks) {
        ++binary_content;
        continue;
      }
      if (file.content_id) out.content_ids.insert_or_assign(file.path, *file.content_id);
      const auto id = static_cast<std::uint32_t>(out.table.size());
      if (sorter) {
        maps.emplace_back(id, &*file.masks);
      } else {
        for (const TrigramMaskEntry& e : *file.masks) {
          memory.push_back(TrigramPosting{id, e.masks, e.trigram});
        }
      }
      out.table.emplace_back(id, std::move(file.path));
    }
    // The maps reach the sorter in ascending file-id order, exactly as one push_file per file.
    if (sorter) {
      if (auto r = sorter->push_files<std::vector<TrigramMaskEntry>>(maps); !r) {
        return unexpected(r.error());
      }
    }
  }
  if (binary_content != 0) {
    std::fprintf(stderr, "Skipped %llu additional binary files (detected by content)\n",
                 static_cast<unsigned long long>(binary_content));
  }
  out.failed_reads = failures.load();
  return out;
}

// Writes index.bin, lookup.bin, files.bin and the metadata, from the sorter's spills or from
// the postings kept in memory.
Result<void> write_index_files(const BuildDirs& dirs, const Extraction& extraction,
                               std::optional<ExternalSorter>& sorter,
                               std::vector<TrigramPosting>& memory) {
  const FileTable& table = extraction.table;
  if (sorter) {
    auto written = std::move(*sorter).write_postings(dirs.out);
    sorter.reset();
    if (!written) return unexpected(written.error());
    std::fprintf(stderr, "Writing index (%llu trigrams, %zu files, %zu spill segment(s))...\n",
                 static_cast<unsigned long long>(written->trigrams), table.size(),
                 written->segments);
    std::vector<std::string_view> paths;
    paths.reserve(table.size());
    for (const auto& f : table) paths.push_back(f.second);
    return write_files_and_meta(dirs.out, dirs.canonical_root, table.size(), paths,
                                written->trigrams, true);
  }
  if (auto r = write_index_v2_from_postings(dirs.out, dirs.canonical_root, table, memory); !r) {
    return unexpected(r.error());
  }
  std::vector<TrigramPosting>().swap(memory);
  return {};
}

// The extra-path file (the walked files that are not indexed, with the tree's visibility), the
// evidence of the indexed reads and the final metadata. Returns the evidence.
Result<FileEvidence> write_paths_and_evidence(const BuildDirs& dirs, WalkResult& walk,
                                              Extraction& extraction, const BuildOptions& options) {
  const std::string& canonical_text = dirs.canonical_root.native();
  std::vector<std::string> walked;
  walked.reserve(walk.files.size());
  for (const std::string& path : walk.files) {
    if (extraction.grown.count(path) != 0 || extraction.gone.count(path) != 0) continue;
    if (auto rel = strip_root(path, canonical_text)) walked.push_back(index_text(*rel));
  }
  std::unordered_set<std::string_view> indexed;
  indexed.reserve(extraction.table.size());
  for (const auto& f : extraction.table) indexed.insert(f.second);
  std::vector<std::string> extra;
  for (const std::string& path : walk.all_files) {
    if (extraction.gone.count(path) != 0) continue;
    auto rel = strip_root(path, canonical_text);
    if (!rel) continue;
    std::string text = index_text(*rel);
    if (indexed.count(text) == 0) extra.push_back(std::move(text));
  }
  std::sort(extra.begin(), extra.end());

  FileEvidence evidence = evidence_for_indexed_reads(
      std::move(walked), std::move(extraction.versions), std::move(extraction.content_ids));
  auto meta = IndexMeta::load(dirs.out);
  if (!meta) return unexpected(meta.error());
  if (!meta->file_table_id) {
    return unexpected(Error::index_corrupted("built index has no file-table identity"));
  }
  const bool hidden_complete = options.hidden && walk.errors == 0 && extraction.failed_reads == 0;
  if (auto r = write_extra_paths_with_visibility(dirs.out, extra, walk.visibility,
                                                 *meta->file_table_id, hidden_complete);
      !r) {
    return unexpected(r.error());
  }
  if (auto r = write_file_evidence(evidence, dirs.out); !r) return unexpected(r.error());
  meta->hidden_complete = hidden_complete;
  meta->visibility = std::move(walk.visibility);
  if (auto r = meta->save(dirs.out); !r) return unexpected(r.error());
  return evidence;
}

// Gives the index directory the access the tree allows, never more than it granted before (a
// staged build takes away what the new index may not grant before its files arrive), and
// publishes a staged build.
Result<void> grant_access_and_publish(const BuildDirs& dirs, const WalkResult& walk,
                                      const BuildOptions& options, BuildClaim& claim) {
  const mode_t shared = shared_access(dirs.canonical_root, walk.all_files);
  const mode_t mode = dirs.claimed->mode() & (~static_cast<mode_t>(S_IRWXG | S_IRWXO) | shared);
  if (::chmod(dirs.dir.c_str(), mode) != 0) return unexpected(Error::io_errno(errno));
  if (!options.staged) return {};
  claim.staging.reset();  // publish_build disposes of it
  return publish_build(dirs.out, dirs.dir, claim.patience);
}

// The full build in its steps: claim the directory, mark it incomplete, walk the tree,
// extract and write the postings and the file table, then the extra paths, the evidence and
// the metadata, and last the directory's access and the publication.
Result<BuildOutcome> build_full_index(const fs::path& root,
                                      const std::optional<fs::path>& index_dir,
                                      const BuildOptions& options, const IgnoreCaseLayer& layer,
                                      BuildClaim& claim) {
  auto dirs = claim_build_dirs(root, index_dir, options, claim);
  if (!dirs) return unexpected(dirs.error());
  if (auto r = start_provisional_index(*dirs, options, claim); !r) return unexpected(r.error());
  WalkResult walk = walk_for_build(*dirs, options, layer);

  std::optional<ExternalSorter> sorter;
  std::vector<TrigramPosting> memory_postings;
  if (options.strategy == IndexStrategy::External) {
    if (auto r = create_dir_all(dirs->out); !r) return unexpected(r.error());
    sorter.emplace(dirs->out, options.buffer_bytes);
  }
  auto extraction = extract_walked_files(walk, *dirs, options, sorter, memory_postings);
  if (!extraction) return unexpected(extraction.error());
  if (auto r = write_index_files(*dirs, *extraction, sorter, memory_postings); !r) {
    return unexpected(r.error());
  }
  if (!extraction->grown.empty()) {
    std::fprintf(stderr, "Skipped %zu files that grew past max-file-size during extraction\n",
                 extraction->grown.size());
  }
  if (!extraction->gone.empty()) {
    std::fprintf(stderr,
                 "Skipped %zu files that could not be read because they were removed during "
                 "extraction\n",
                 extraction->gone.size());
  }
  auto evidence = write_paths_and_evidence(*dirs, walk, *extraction, options);
  if (!evidence) return unexpected(evidence.error());
  if (auto r = grant_access_and_publish(*dirs, walk, options, claim); !r) {
    return unexpected(r.error());
  }
  std::fprintf(stderr, "Index built successfully at %s\n", dirs->dir.c_str());

  BuildOutcome outcome;
  if (options.collect_ignore_files) {
    outcome.gitignore_files = std::move(walk.gitignore_files);
    outcome.dot_ignore_files = std::move(walk.dot_ignore_files);
    outcome.repo_roots = std::move(walk.repo_roots);
  }
  if (options.keep_evidence) {
    outcome.evidence = std::move(*evidence);
  } else {
    outcome.versions = std::move(evidence->versions);
  }
  outcome.num_files = extraction->table.size();
  outcome.unreadable = walk.errors + extraction->failed_reads;
  return outcome;
}

}  // namespace

Result<BuildOutcome> build_index_with_options_and_ignorecase(
    const fs::path& root, const std::optional<fs::path>& index_dir, const BuildOptions& options,
    const IgnoreCaseLayer& layer) {
  const ReleaseKeptBuffers release;
  BuildClaim claim;
  Result<BuildOutcome> built = unexpected(Error());
  // The pool hands an exception of a job back to this thread; it ends here as a value.
  try {
    built = build_full_index(root, index_dir, options, layer, claim);
  } catch (...) {
    built = unexpected(error_of_current_exception("building the index"));
  }
  if (!built && claim.writing) withdraw_index(*claim.writing);
  // A staged build that failed leaves the published index as it was, and no staging behind.
  if (claim.staging) index_cleanup::cleanup_staging(*claim.staging);
  return built;
}

}  // namespace zorvid_core
