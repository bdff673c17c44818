#include "serve/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/mapped_file.h"
#include "index/builder.h"
#include "index/evidence.h"
#include "index/hybrid.h"
#include "index/meta.h"
#include "index/path_index.h"
#include "rpc/serve_info.h"
#include "serve/admission.h"
#include "serve/connection.h"
#include "serve/discovery.h"
#include "serve/peer_check.h"
#include "serve/shutdown.h"
#include "serve_build/background_build.h"
#include "serve_events/fs_events.h"
#include "serve_events/watcher.h"
#include "serve_publish/generations.h"
#include "serve_publish/publication.h"
#include "serve_publish/reader_reopen.h"
#include "serve_reconcile/auto_save.h"
#include "serve_reconcile/reconcile.h"
#include "serve_state/test_hooks.h"
#include "serve_state/trace.h"
#include "sys/elapsed.h"
#include "sys/mem.h"

namespace zorvid::serve {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

ServeOptions serve_options(const ServeArgs& args) {
  ServeOptions options;
  options.max_filesize = args.max_filesize;
  options.watcher_queue_cap = args.watcher_queue_cap.value_or(kDefaultWatcherQueueCap);
  options.auto_save_mutations = args.auto_save_mutations.value_or(kDefaultAutoSaveMutations);
  options.poll_interval = args.poll_interval;
  options.exclude = args.exclude;
  options.watch_budget = args.watch_budget;
  options.memory_cap = args.max_memory_bytes;
  options.index_threads = args.index_threads == 0 ? 1 : args.index_threads;
  options.no_watch = args.no_watch;
  options.poll = args.watch_mode == WatchMode::Poll;
  options.no_ignore = args.no_ignore;
  options.no_require_git = args.no_require_git;
  return options;
}

namespace {

bool is_path_prefix(const fs::path& prefix, const fs::path& path) {
  auto p = prefix.begin();
  auto q = path.begin();
  for (; p != prefix.end(); ++p, ++q) {
    if (q == path.end() || *p != *q) return false;
  }
  return true;
}

// The server's failure to do its own work in its index directory, naming the directory and
// what it tried to do there ("create the lock file serve.lock", ...); a read-only mount or a
// directory without write permission says no more than the system's error otherwise.
AppError index_dir_failure(const fs::path& index_dir, const std::string& action,
                           const std::string& error) {
  return AppError("cannot " + action + " in the index directory `" + index_dir.string() +
                  "`: " + error);
}

// The text of an engine error: the system's message alone for an operating-system error.
std::string error_text(const zorvid_core::Error& error) {
  return error.os_error() != 0 ? error.payload() : error.display();
}

// How long start-up tries again for the lock while no server holds it exclusively: clients
// take it shared for a moment to see whether one does.
constexpr std::chrono::milliseconds kLockPatience{3000};
constexpr std::chrono::milliseconds kLockFirstPause{5};
constexpr std::chrono::milliseconds kLockLongestPause{100};

AppError already_running(const fs::path& index_dir) {
  std::string announced;
  // Named only when the record is the lock holder's own (not one copied in, say).
  if (auto info = load_live_server(index_dir)) {
    announced = " (pid " + std::to_string(info->pid) + ", port " + std::to_string(info->port) + ")";
  }
  return AppError("another zorvid server is already running for index directory `" +
                  index_dir.string() + "`" + announced +
                  ". Stop the existing server before starting a new one.");
}

// Opens "serve.lock" for writing (its mark), creating it if missing, never truncating it on
// open, never through a symbolic link, and only when it is a regular file: a link planted under
// the name cannot make the server open another file, and a FIFO cannot hold start-up in its
// open. `st` gets what it opened.
AppResult<zorvid_core::ScopedFd> open_lock_file(const fs::path& index_dir, struct stat& st) {
  const fs::path path = index_dir / kServerLockFile;
  const auto refuse = [&path](const std::string& why) {
    return unexpected(AppError("`" + path.string() + "` " + why +
                               "; refusing to use it as the server's lock (remove it and start "
                               "again)"));
  };
  const auto failed = [&index_dir](const char* action, int error) {
    return unexpected(index_dir_failure(index_dir,
                                        std::string(action) + " the lock file serve.lock",
                                        zorvid_core::os_error_text(error)));
  };
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) == 0) {
    if (S_ISLNK(seen.st_mode)) return refuse("is a symbolic link");
    if (!S_ISREG(seen.st_mode)) return refuse("is not a regular file");
  } else if (errno != ENOENT) {
    return failed("inspect", errno);
  }
  // O_NONBLOCK: should a FIFO take the name between the look and the open, the open returns
  // at once and the type check below refuses it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return refuse("is a symbolic link");
    return failed("create or open", errno);
  }
  zorvid_core::ScopedFd lock(fd);
  if (::fstat(fd, &st) != 0) return failed("inspect", errno);
  if (!S_ISREG(st.st_mode)) return refuse("is not a regular file");
  return lock;
}

// Whether `path` still names the file `st` describes (a lock file replaced between the open and
// the lock is not the directory's lock any more).
bool names_file(const fs::path& path, const struct stat& st) {
  struct stat now {};
  return ::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// What a failed exclusive lock met: a server (a process that holds the file exclusively; its
// mark, where it wrote one, says which directory it holds), or processes that hold it shared
// for a moment to see whether a server does.
struct LockHolder {
  bool exclusive = false;
  std::optional<LockMark> mark;
};

LockHolder lock_holder(int fd) {
  LockHolder holder;
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    return holder;
  }
  holder.exclusive = true;
  holder.mark = read_lock_mark(fd);
  return holder;
}

// The server's lock on its index directory: the open lock file, held exclusively and marked
// with the directory's identity and the root's, for the life of the process.
struct ServerLock {
  zorvid_core::ScopedFd fd;
  DirIdentity dir;
  std::optional<DirIdentity> root;
};

// The proof that the holder of this directory's lock file, marked for another directory, is
// that directory's server (MarkedHolderProof): its answer is asked for once per start, within
// what is left of the start's patience, and the first answer holds for the rest of it.
class MarkedHolderAnswer {
 public:
  MarkedHolderAnswer(const fs::path& index_dir, Clock::time_point give_up)
      : index_dir_(index_dir), give_up_(give_up) {}

  bool operator()(const LockMark& mark) {
    if (!asked_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up_ - Clock::now());
      asked_.emplace(mark,
                     left.count() > 0 && held_by_marked_directory_server(index_dir_, mark, left));
    }
    return asked_->first == mark && asked_->second;
  }

 private:
  const fs::path& index_dir_;
  Clock::time_point give_up_;
  std::optional<std::pair<LockMark, bool>> asked_;
};

// Takes the exclusive lock on "serve.lock" and marks it for this directory and the canonical
// `root` it serves (clients tell by it whether the index on disk is the root's); the descriptor is
// kept open for the life of the process. A lock file shared with another directory (a
// hard-linked copy of this one, or this one of it) is first replaced by one of this directory's
// own, so the copy's server starts beside the original's; so is one of this directory's alone
// that another directory's server is shown to hold (its own name for the file gone), while one
// whose holder is not shown to be that (a server of an earlier release, which leaves the mark
// that came with a copied file) counts as this directory's server. A lock held only shared
// (clients looking, `zorvid index` judging a record) is tried again for a few seconds; one held
// by a server of this directory fails at once with the message that names it. A record left by
// an earlier server goes as soon as the lock is taken: no client takes it for this server's
// while it starts.
AppResult<ServerLock> take_server_lock(const fs::path& index_dir, const fs::path& root,
                                       zorvid_core::PublisherPatience& patience) {
  const std::optional<DirIdentity> dir = dir_identity(index_dir);
  if (!dir) {
    return unexpected(index_dir_failure(index_dir, "inspect", zorvid_core::os_error_text(errno)));
  }
  const Clock::time_point give_up = Clock::now() + kLockPatience;
  MarkedHolderAnswer answer(index_dir, give_up);
  const MarkedHolderProof proven = std::ref(answer);
  replace_shared_lock_file(index_dir, patience, proven);
  const fs::path path = index_dir / kServerLockFile;
  for (std::chrono::milliseconds pause = kLockFirstPause;;
       pause = std::min(pause * 2, kLockLongestPause)) {
    struct stat st {};
    auto lock = open_lock_file(index_dir, st);
    if (!lock) return unexpected(lock.error());
    if (::flock(lock->get(), LOCK_EX | LOCK_NB) == 0) {
      if (!names_file(path, st)) continue;
      if (st.st_nlink > 1) {
        // The mark is never written through a link into a file that is also another's (one
        // linked under the name since the replacement above): the name gets a file of its own.
        *lock = zorvid_core::ScopedFd();
        if (Clock::now() < give_up && replace_shared_lock_file(index_dir, patience, proven)) {
          continue;
        }
        return unexpected(AppError("`" + path.string() +
                                   "` is linked from elsewhere as well; refusing to use it as the "
                                   "server's lock (remove it and start again)"));
      }
      ServerInfo::cleanup(index_dir);
      const std::optional<DirIdentity> root_dir = dir_identity(root);
      if (auto marked = write_lock_mark(lock->get(), LockMark{*dir, 0, root_dir}); !marked) {
        return unexpected(index_dir_failure(index_dir, "write the lock file serve.lock",
                                            marked.error().message()));
      }
      return ServerLock{std::move(*lock), *dir, root_dir};
    }
    if (errno != EWOULDBLOCK) {
      return unexpected(index_dir_failure(index_dir, "lock the lock file serve.lock",
                                          zorvid_core::os_error_text(errno)));
    }
    const LockHolder holder = lock_holder(lock->get());
    if (holder.mark && holder.mark->dir == *dir) return unexpected(already_running(index_dir));
    // The server of another directory that shares the file: this directory gets its own.
    if (holder.mark && replace_shared_lock_file(index_dir, patience, proven)) continue;
    if (Clock::now() >= give_up) {
      if (holder.exclusive) return unexpected(already_running(index_dir));
      return unexpected(index_dir_failure(index_dir, "take the lock file serve.lock",
                                          "other processes keep holding it"));
    }
    std::this_thread::sleep_for(pause);
  }
}

// What the index directory knows about filename-only and hidden paths.
StartupDiscovery discover(const fs::path& index_dir, const zorvid_core::HybridIndex& index,
                          const std::optional<zorvid_core::IndexMeta>& meta) {
  StartupDiscovery out;
  if (!meta) return out;
  out.visibility = meta->visibility;
  const auto reader = index.reader();
  const bool trusted = meta->complete && meta->hidden_complete &&
                       meta->version == zorvid_core::IndexMeta::kVersion && meta->file_table_id &&
                       *meta->file_table_id == reader->file_table_id();
  if (!meta->complete) return out;
  auto filename_index = zorvid_core::read_filename_index(index_dir);
  if (!filename_index) {
    trace("[trace] filename index failed to load (" + filename_index.error().display() +
          "); rebuilding\n");
    return out;
  }
  if (!*filename_index) return out;
  const auto& header = (*filename_index)->visibility;
  if (!header || header->file_table_id != reader->file_table_id()) {
    trace("[trace] filename visibility unavailable or mismatched; rebuilding\n");
    return out;
  }
  out.visibility = header->paths;
  out.extra_paths.insert((*filename_index)->extra_paths.begin(),
                         (*filename_index)->extra_paths.end());
  out.filename_index_ready = true;
  out.hidden_complete = trusted && header->hidden_complete;
  return out;
}

AppResult<zorvid_core::ScopedFd> bind_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected(AppError::os(errno));
  zorvid_core::ScopedFd listener(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    return unexpected(AppError::os(errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return unexpected(AppError::os(errno));
  }
  port = ntohs(address.sin_port);
  return listener;
}

// The checks of `zorvid index`, in its order, before anything is written there: an index
// directory that holds the root, then no symbolic link, no directory of another user (who
// would control what this server publishes), nothing but an index's own entries. Its waits for
// the directory's lock are taken from `patience`.
AppResult<void> check_index_dir(const fs::path& requested_index_dir, const fs::path& root,
                                zorvid_core::IndexDirOrigin origin,
                                zorvid_core::PublisherPatience& patience) {
  std::error_code ec;
  if (const fs::path existing = fs::canonical(requested_index_dir, ec);
      !ec && is_path_prefix(existing, root)) {
    return unexpected(AppError("index directory must not contain the source root"));
  }
  struct stat before {};
  const bool missing = ::lstat(requested_index_dir.c_str(), &before) != 0 && errno == ENOENT;
  if (auto prepared = zorvid_core::prepare_index_dir(requested_index_dir, origin, &patience);
      !prepared) {
    // Refusals name the directory already; a system error does not.
    if (prepared.error().os_error() == 0) return unexpected(AppError(prepared.error()));
    return unexpected(AppError(std::string(missing ? "cannot create" : "cannot read") +
                               " the index directory `" + requested_index_dir.string() +
                               "`: " + prepared.error().payload()));
  }
  return {};
}

// The index directory as the locked server uses it: its canonical path, checked once more
// against the root, with a publication cut short by the end of an earlier server undone before
// anything reads the index. The wait for the directory's lock is what is left of `patience`.
AppResult<fs::path> settle_index_dir(const fs::path& requested_index_dir, const fs::path& root,
                                     zorvid_core::PublisherPatience& patience) {
  std::error_code ec;
  fs::path index_dir = fs::canonical(requested_index_dir, ec);
  if (ec) {
    return unexpected(AppError("cannot resolve the index directory `" +
                               requested_index_dir.string() +
                               "`: " + zorvid_core::os_error_text(ec.value())));
  }
  if (is_path_prefix(index_dir, root)) {
    return unexpected(AppError("index directory must not contain the source root"));
  }
  // A move that cannot be undone exactly has its index discarded: the server then starts from
  // an empty index and builds it afresh.
  if (auto settled = zorvid_core::settle_interrupted_publications(index_dir, &patience); !settled) {
    trace("[trace] warning: " + settled.error().text + "\n");
  }
  index_cleanup::cleanup_retired(index_dir);
  return index_dir;
}

// The index the server starts from, and whether a background build must complete it.
struct StartIndex {
  std::optional<zorvid_core::HybridIndex> index;
  StartupDiscovery discovery;
  zorvid_core::FileEvidence evidence;
  bool indexing = false;
};

// A missing index is created empty and built in the background; one that fails to load is
// replaced by an empty one the same way.
AppResult<StartIndex> open_start_index(const fs::path& index_dir, const fs::path& root) {
  bool index_missing = false;
  bool build_needed = false;
  struct stat lookup {};
  const auto create_empty = [&index_dir]() -> AppResult<void> {
    if (auto created = create_empty_index(index_dir); !created) {
      return unexpected(
          index_dir_failure(index_dir, "create an empty index", error_text(created.error())));
    }
    return {};
  };
  if (::stat((index_dir / "lookup.bin").c_str(), &lookup) != 0) {
    if (auto created = create_empty(); !created) return unexpected(created.error());
    trace("[trace] no existing index found, will build in background\n");
    index_missing = true;
    build_needed = true;
  }
  const auto open_start = Clock::now();
  StartIndex out;
  auto opened = zorvid_core::HybridIndex::open(index_dir, root);
  if (!opened && index_missing) return unexpected(AppError(opened.error()));
  if (!opened) {
    trace("[trace] existing index failed to load (" + opened.error().display() +
          "); rebuilding in background\n");
    if (auto created = create_empty(); !created) return unexpected(created.error());
    auto reopened = zorvid_core::HybridIndex::open(index_dir, root);
    if (!reopened) return unexpected(AppError(reopened.error()));
    out.index.emplace(std::move(*reopened));
    build_needed = true;
  } else {
    out.index.emplace(std::move(*opened));
  }
  std::optional<zorvid_core::IndexMeta> meta;
  if (auto loaded = zorvid_core::IndexMeta::load(index_dir)) meta = std::move(*loaded);
  out.discovery = discover(index_dir, *out.index, meta);
  out.indexing = build_needed || !meta || !meta->complete;
  const bool partial = !index_missing && !(meta && meta->complete);
  trace("[trace] opened index: " + std::to_string(out.index->num_files()) + " files, " +
        std::to_string(out.index->num_trigrams()) + " trigrams in " +
        one_decimal(millis_since(open_start)) + "ms" +
        (partial ? " (partial \u2014 will continue building)" : "") + "\n");
  if (auto read = zorvid_core::read_file_evidence(index_dir)) out.evidence = std::move(*read);
  return out;
}

// The listening socket, announced in the discovery file, and the pipe that ends the accept
// loop (on SIGINT, or when a served directory is replaced).
struct Listener {
  zorvid_core::ScopedFd socket;
  zorvid_core::ScopedFd stop_read;
  int stop_write = -1;  // kept open for the SIGINT action
  std::uint16_t port = 0;
};

// A failure once the discovery file is written: the file goes, so no client tries the port.
AppError withdraw_announcement(const fs::path& index_dir, AppError error) {
  ServerInfo::cleanup(index_dir);
  return error;
}

// Binds the listener and announces it: the record, then the port in the lock's mark, which
// makes the record this server's for its clients.
AppResult<Listener> listen_and_announce(const fs::path& index_dir, const ServerLock& lock) {
  Listener out;
  auto socket = bind_loopback(out.port);
  if (!socket) return unexpected(socket.error());
  out.socket = std::move(*socket);
  if (auto written = write_server_info(index_dir, static_cast<std::uint32_t>(::getpid()), out.port);
      !written) {
    return unexpected(index_dir_failure(index_dir, "write the discovery file serve.json",
                                        written.error().message()));
  }
  if (auto marked = write_lock_mark(lock.fd.get(), LockMark{lock.dir, out.port, lock.root});
      !marked) {
    return unexpected(withdraw_announcement(
        index_dir,
        index_dir_failure(index_dir, "write the lock file serve.lock", marked.error().message())));
  }
  int stop_fds[2];
  if (::pipe2(stop_fds, O_CLOEXEC) != 0) {
    return unexpected(withdraw_announcement(index_dir, AppError::os(errno)));
  }
  out.stop_read = zorvid_core::ScopedFd(stop_fds[0]);
  out.stop_write = stop_fds[1];
  // Non-blocking, so a connection that goes away between the poll and the accept cannot
  // hold the loop in accept (connections accepted from it are blocking).
  const int flags = ::fcntl(out.socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(out.socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return unexpected(withdraw_announcement(index_dir, AppError::os(errno)));
  }
  return out;
}

AppError thread_failure(const fs::path& index_dir, const std::system_error& e) {
  return withdraw_announcement(index_dir,
                               AppError(std::string("failed to spawn thread: ") + e.what()));
}

// SIGINT, and a root or index directory replaced under the server, end the accept loop
// through the pipe. The SIGINT action is in place before the ready line, so whoever sees that
// line can stop the server cleanly. The auto-save starts here too.
AppResult<void> install_stop_actions(const std::shared_ptr<ServerState>& state,
                                     const Listener& listener) {
  const auto wake_accept_loop = [stop_write = listener.stop_write] {
    const char byte = 1;
    while (::write(stop_write, &byte, 1) < 0 && errno == EINTR) {
    }
  };
  state->served_dirs.on_lost(wake_accept_loop);
  try {
    ctrlc_handler([state, wake_accept_loop] {
      trace("\n[trace] shutting down...\n");
      // Through the directory the server started on: a discovery file at the old path may be
      // another server's by now.
      state->served_dirs.remove_own_entry(kServerInfoFile);
      wake_accept_loop();
    });
    std::thread(auto_save_loop, state).detach();
  } catch (const std::system_error& e) {
    return unexpected(thread_failure(state->index_dir, e));
  }
  return {};
}

void trace_ready(const ServeOptions& options, Clock::time_point start, std::uint16_t port) {
  trace("[trace] serve ready in " + one_decimal(millis_since(start)) + "ms. TCP on port " +
        std::to_string(port) + ". Cache: max " + std::to_string(kContentCacheEntries) +
        " entries / " + std::to_string(kContentCacheMaxBytes >> 20) + " MiB (entries over " +
        std::to_string(kContentCacheMaxEntryBytes >> 20) +
        " MiB not cached). Memory cap: " + std::to_string(options.memory_cap >> 20) +
        " MB. Index threads: " + std::to_string(options.index_threads) +
        ". Watcher queue cap: " + std::to_string(options.watcher_queue_cap) + ".\n");
}

// The background build (or the start-up stale check), then the watcher or polling with the
// periodic reconcile, unless --no-watch.
AppResult<void> start_refresh(const std::shared_ptr<ServerState>& state,
                              const ServeOptions& options, bool indexing) {
  const fs::path& root = state->root;
  const fs::path& index_dir = state->index_dir;
  try {
    if (indexing) {
      std::thread(background_index_build, state, root, index_dir).detach();
    } else {
      std::thread(startup_refresh_stale, state, root, index_dir).detach();
    }
  } catch (const std::system_error& e) {
    return unexpected(thread_failure(index_dir, e));
  }
  if (options.no_watch) {
    trace("[trace] file watcher disabled (--no-watch)\n");
    return {};
  }
  if (options.poll) {
    trace("[trace] refresh mode: poll (no native watcher), interval=" +
          std::to_string(options.poll_interval.count()) + "s\n");
  } else {
    trace("[trace] refresh mode: auto, native watch budget=" +
          std::to_string(options.watch_budget) + "\n");
    start_file_watcher(state, root, options.watcher_queue_cap);
  }
  try {
    std::thread(periodic_reconcile_loop, state, root, index_dir).detach();
  } catch (const std::system_error& e) {
    return unexpected(thread_failure(index_dir, e));
  }
  return {};
}

// How often the accepting thread looks whether the served directories are still in place
// (a server without a watcher has nothing else that looks while no request comes).
constexpr int kServedDirsCheckMs = 1000;

// Keeps the server's mark in its lock file: anything that opens the file for writing with
// truncation erases it, and a mark changed is not this server's either. Clients find a server
// without its mark by asking it which directory it serves; with the mark they read its port at
// once. Looked at from the accepting thread, at most once a second.
class LockMarkKeeper {
 public:
  LockMarkKeeper(const ServerLock& lock, std::uint16_t port)
      : fd_(lock.fd.get()), mark_{lock.dir, port, lock.root} {}

  void tick() {
    const Clock::time_point now = Clock::now();
    if (now < next_) return;
    next_ = now + std::chrono::milliseconds(kServedDirsCheckMs);
    if (const TestHooks* hooks = test_hooks(); hooks != nullptr && hooks->leave_lock_mark) return;
    if (read_lock_mark(fd_) == mark_) return;
    if (auto marked = write_lock_mark(fd_, mark_); !marked) {
      // Said once: a file system gone read-only keeps failing.
      if (!warned_) {
        trace("[trace] warning: cannot write the mark into serve.lock again: " +
              marked.error().message() + "\n");
      }
      warned_ = true;
      return;
    }
    warned_ = false;
    trace("[trace] serve.lock had lost its mark; marked it again\n");
  }

 private:
  int fd_;
  LockMark mark_;
  Clock::time_point next_{};
  bool warned_ = false;
};

// Accepts connections until the stop pipe is written: each admitted connection goes to the
// connections' fixed threads (admission.h), and the lock's mark is kept. Ends with the reason
// when a served directory was replaced.
AppResult<void> accept_connections(const std::shared_ptr<ServerState>& state,
                                   const Listener& listener, ConnectionPool& connections,
                                   const ServerLock& lock) {
  PeerCheck peers;
  Admission admission(connections);
  LockMarkKeeper mark(lock, listener.port);
  for (;;) {
    mark.tick();
    pollfd waits[2] = {{listener.socket.get(), POLLIN, 0}, {listener.stop_read.get(), POLLIN, 0}};
    const int ready = ::poll(waits, 2, kServedDirsCheckMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return unexpected(withdraw_announcement(state->index_dir, AppError::os(errno)));
    }
    if (ready == 0) {
      // A directory found replaced writes the stop pipe, which the next round reads; one that
      // cannot be checked now is checked again on the next round.
      (void)state->served_dirs.check();
      continue;
    }
    if (waits[1].revents != 0) {
      // Connections and builds still running end with the process.
      std::fflush(nullptr);
      if (auto lost = state->served_dirs.lost_reason()) {
        state->served_dirs.remove_own_entry(kServerInfoFile);
        return unexpected(AppError(*lost));
      }
      // SIGINT: the discovery file is gone already.
      return {};
    }
    if (waits[0].revents == 0) continue;
    // The listener stays readable while no descriptor is free to accept with: the loop waits
    // for one instead of spinning on it.
    if (admission.accept_next(listener.socket.get(), peers) == Admission::Outcome::NoDescriptor) {
      admission.wait_for_descriptor(listener.stop_read.get());
    }
  }
}

}  // namespace

// The server's start-up in its order: the allocator's thresholds, the checks and the lock, the
// index, the listener and its announcement, the stop actions, the ready line, the refresh, the
// connections' threads; then the accept loop until the server stops.
AppResult<void> run(const fs::path& root_arg, const std::optional<fs::path>& index_path,
                    const ServeArgs& args) {
  const ServeOptions options = serve_options(args);
  const auto start = Clock::now();
  // A client that goes away mid-answer must not end the server.
  ::signal(SIGPIPE, SIG_IGN);
  // Each connection keeps a descriptor: the soft limit would bound them long before the hard.
  raise_descriptor_limit();
  mem::fix_allocator_thresholds();

  std::error_code ec;
  const fs::path root = fs::canonical(root_arg, ec);
  if (ec) return unexpected(AppError::os(ec.value()));
  const fs::path requested_index_dir =
      index_path ? *index_path : zorvid_core::default_index_dir(root);
  const auto origin = zorvid_core::index_dir_origin(requested_index_dir, root);
  // A reader stopped while it holds the directory's lock holds the start up once: the steps
  // that take the lock share one wait.
  zorvid_core::PublisherPatience patience;
  if (auto checked = check_index_dir(requested_index_dir, root, origin, patience); !checked) {
    return checked;
  }
  auto lock = take_server_lock(requested_index_dir, root, patience);
  if (!lock) return unexpected(lock.error());
  auto index_dir = settle_index_dir(requested_index_dir, root, patience);
  if (!index_dir) return unexpected(index_dir.error());

  auto opened = open_start_index(*index_dir, root);
  if (!opened) return unexpected(opened.error());
  auto state = std::make_shared<ServerState>(
      options, root, *index_dir, start, std::move(*opened->index), std::move(opened->discovery),
      std::move(opened->evidence), opened->indexing);
  // Open and held from here on: a later check can tell the directories from any made in their
  // place.
  if (const int error = state->served_dirs.start(root, *index_dir); error != 0) {
    return unexpected(AppError("cannot hold the source root `" + root.string() +
                               "` and the index directory `" + index_dir->string() +
                               "` open: " + zorvid_core::os_error_text(error)));
  }
  // The ignore-rules refresh runs whenever the server is not polling, --no-watch included: it
  // is what retries a catch-up or stale check that could not finish.
  install_watcher_hooks(state);

  auto listener = listen_and_announce(*index_dir, *lock);
  if (!listener) return unexpected(listener.error());
  if (auto installed = install_stop_actions(state, *listener); !installed) return installed;
  trace_ready(options, start, listener->port);
  if (auto started = start_refresh(state, options, opened->indexing); !started) return started;

  // The connections' threads, started once: none is started per connection. Never destroyed
  // (a request being answered when the server stops ends with the process), and held by a
  // static so that it stays reachable to the end.
  static ConnectionPool* connections = nullptr;
  try {
    connections = new ConnectionPool(state, ConnectionPool::default_workers());
  } catch (const std::system_error& e) {
    return unexpected(thread_failure(*index_dir, e));
  }
  return accept_connections(state, *listener, *connections, *lock);
}

}  // namespace zorvid::serve
