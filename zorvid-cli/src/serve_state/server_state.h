// serve_state/: what every part of the index server shares: this state with its locks
// (guarded.h) and caches (lru_map.h, recent_reindex.h), the stamps of the ignore files, reads
// beneath the root (within_root.h), the trace lines and the test hooks. It uses only the engine;
// every serve_* folder and serve/ may use it.
//
// server_state.h: ServerState, the one record that every thread of a running index server
// shares, with its refresh control, reconcile bookkeeping and caches. serve::run builds it once
// after the index is open and hands out std::shared_ptr<ServerState>; it lives until the process
// ends and is never replaced (publications swap the reader inside `index`).
//
// Every lock owns the field it guards (guarded.h). Lock order: a thread that holds several
// takes them in this order and never another:
//   1. stale_check_lock         every whole-tree pass (stale refreshes, reconciles, reload)
//   2. refresh.status         taken and released again before refresh_gate
//   3. refresh_gate           exclusive: builds, flushes, stale refreshes, auto-save;
//                             shared: per-event reindexing, recovery rescans, membership polls
//   4. deferred_events        (the reload only)
//   5. publish_lock
//   6. reindex_lock
//   7. index
//   8. visibility, extra_paths, content_cache (inside index, in that order when nested)
//   9. evidence
// Besides: "status" takes refresh.status, then index, then content_cache; recent_reindex is
// never held with another lock; tracked_fingerprint only inside a lock of ignore_matcher;
// ignore_matcher before visibility; watch_registry is released before the switch to polling;
// access_signs and unreadable_entry are never held with another lock; changes is taken last,
// with no lock taken inside it.
// The flags and counters are atomics read without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/expected.h"
#include "discovery/file_stamp.h"
#include "discovery/gitignore.h"
#include "discovery/visibility.h"
#include "discovery/walker.h"
#include "index/evidence.h"
#include "index/hybrid.h"
#include "serve_state/change_ledger.h"
#include "serve_state/guarded.h"
#include "serve_state/ignore_stamps.h"
#include "serve_state/lru_map.h"
#include "serve_state/served_dirs.h"
#include "text/encoding.h"

namespace zorvid::serve {

namespace fs = std::filesystem;

inline constexpr std::size_t kContentCacheEntries = 50000;
inline constexpr std::uint64_t kContentCacheMaxBytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kContentCacheMaxEntryBytes = std::uint64_t{64} << 20;
inline constexpr std::size_t kRecentReindexEntries = 4096;
inline constexpr std::uint64_t kRecentReindexMaxBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kDefaultWatcherQueueCap = 16384;
inline constexpr std::uint32_t kDefaultAutoSaveMutations = 5000;

// The decoded text of one file as the per-file matching sees it, shared read-only between the
// content cache and the searches that use it.
struct DecodedFile {
  std::string text;
  zorvid_core::LossyFixups fixups;
  // The file's version when it was opened for the read (none when it had changed just before):
  // what the content cache keeps, and compares with the file before it serves the text.
  std::optional<zorvid_core::FileVersion> version;

  // The bytes the cache accounts for: the text buffer's capacity plus 16 per fix-up slot.
  std::uint64_t accounted_size() const {
    return static_cast<std::uint64_t>(text.capacity()) +
           16 * static_cast<std::uint64_t>(fixups.points.capacity());
  }
};

struct ContentCache {
  LruMap<std::shared_ptr<const DecodedFile>> entries{kContentCacheEntries};
  std::uint64_t total_bytes = 0;
  std::uint64_t max_bytes = kContentCacheMaxBytes;
  std::uint64_t max_entry_bytes = kContentCacheMaxEntryBytes;
};

// A file's bytes as the last per-file reindex committed them, with its overlay id.
struct RecentReindex {
  std::shared_ptr<const std::string> bytes;
  std::uint32_t overlay_id = 0;
};

struct RecentReindexCache {
  LruMap<RecentReindex> entries{kRecentReindexEntries};
  std::uint64_t total_bytes = 0;
  std::uint64_t max_total_bytes = kRecentReindexMaxBytes;
  std::uint64_t max_entry_bytes = kRecentReindexMaxBytes;
};

class InotifyWatcher;
struct WatchError;

// The native watch registrations: the watcher, the root, the directories watched and the
// budget. Present only while native watching is active; dropping it ends every watch.
struct WatchRegistry {
  std::shared_ptr<InotifyWatcher> watcher;
  fs::path root;
  std::set<fs::path> watched;
  std::size_t budget = 0;
  std::optional<std::string> failure;  // why subscribing stopped, once it did
  std::shared_ptr<std::atomic<bool>> polling;
  // Why the last sync left directories unwatched for a passing reason (a permission taken away
  // for a moment, no descriptor to spare); the watcher syncs again until none is left.
  std::optional<std::string> incomplete;
  // Directories with changes that could not be looked at when they were reported, with the
  // time of the first one and the count of `unchecked_marks` at the latest; the watcher rescans
  // each once it can be listed again.
  struct Unchecked {
    std::chrono::system_clock::time_point since;
    std::uint64_t mark = 0;
  };
  std::map<fs::path, Unchecked> unchecked;
  std::uint64_t unchecked_marks = 0;

  // Watches the directories of `dirs` (in order, parents first) within the budget; answers
  // those newly added. With `force`, watched ones are watched again (not answered). A budget
  // overrun subscribes none of them; a failed watch stops there. Either sets `failure`. A
  // directory gone since it was listed, or no directory any more, is passed over; one that
  // cannot be watched for a passing reason is left unwatched and named in `incomplete`.
  std::vector<fs::path> subscribe(const std::vector<fs::path>& dirs, bool force);
  // Whether `dir` is a real directory inside the root (one lstat when its parent is known).
  bool contained(const fs::path& dir) const;
  // Watches `dir` as the directory now found at its name; true when it was watched already as
  // that very directory. A watched `dir` that holds another directory now (the one watched was
  // moved away, replaced, mounted over or unmounted) stays watched as the new one, and the
  // watches below it, which were the old one's, end and are forgotten.
  zorvid_core::Expected<bool, WatchError> rewatch(const fs::path& dir);
  // Ends the watches of `dir` and of every watched directory below it, and forgets them: they
  // left the tree (or `dir` is to be watched anew).
  void forget(const fs::path& dir);
  void forget_below(const fs::path& dir);
};

// How many signs that access to part of the tree may be back were given, with the waiters
// they wake; given and waited for through serve_watch/access_signs.h.
struct AccessSignCount {
  std::mutex mutex;
  std::condition_variable given;
  std::uint64_t count = 0;
};

struct ReconcileStatus {
  std::optional<std::uint64_t> last_reconcile_at;  // Unix seconds of the last complete pass
  std::optional<std::uint64_t> last_reconcile_duration_ms;
  std::optional<std::string> last_reconcile_error;
  std::optional<std::string> watch_fallback_reason;  // the first reason only
  std::chrono::steady_clock::time_point last_reconcile_instant;
  bool pending = false;
  bool running = false;
  // Passes in a row that ended incomplete; spaces out the retries (reconcile.h).
  unsigned failed_passes = 0;
};

struct RefreshControl {
  std::chrono::seconds poll_interval{0};
  std::shared_ptr<std::atomic<bool>> polling;  // set once, never cleared
  std::size_t watch_budget = 0;
  MutexGuarded<ReconcileStatus> status{"refresh.status"};
  std::condition_variable reconcile_changed;  // waited on with `status` held
  bool poll_mode_requested = false;
};

// What start-up finds in the index directory; moved into the fields of the same names.
struct StartupDiscovery {
  std::set<std::string> extra_paths;
  zorvid_core::PathVisibility visibility;
  bool hidden_complete = false;
  bool filename_index_ready = false;
};

// What the "files" method keeps between requests: the sorted listing of every indexed and
// filename-only path, and the text of the whole-index answer's array per hidden setting. It is
// good while the index, the extra paths and the visibility data have seen no write since it
// was made (the write counts of their locks); the first request after a change makes it anew.
struct FilesListing {
  bool made = false;
  std::uint64_t index_writes = 0;
  std::uint64_t extra_writes = 0;
  std::uint64_t visibility_writes = 0;
  std::shared_ptr<const std::vector<std::string>> paths;  // sorted by bytes, no duplicates
  std::shared_ptr<const std::string> whole_index[2];      // by hidden; empty until asked for
};

// The serve options as serve::run resolved them (defaults applied).
struct ServeOptions {
  std::optional<std::uint64_t> max_filesize;
  std::uint64_t watcher_queue_cap = kDefaultWatcherQueueCap;
  std::uint32_t auto_save_mutations = kDefaultAutoSaveMutations;
  std::chrono::seconds poll_interval{120};
  std::vector<std::string> exclude;
  std::size_t watch_budget = 0;
  std::uint64_t memory_cap = 0;
  unsigned index_threads = 1;
  bool no_watch = false;
  bool poll = false;
  bool no_ignore = false;
  bool no_require_git = false;
};

struct ServerState {
  // Everything the state is built from at start-up.
  ServerState(const ServeOptions& options, fs::path canonical_root, fs::path canonical_index_dir,
              std::chrono::steady_clock::time_point start, zorvid_core::HybridIndex opened,
              StartupDiscovery discovery, zorvid_core::FileEvidence file_evidence,
              bool start_indexing);
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  // Milliseconds since started_at (whole seconds × 1000 plus the sub-second part).
  std::uint64_t millis_since_start() const;
  // Native watching is not in use: refresh is off, or the server went over to polling.
  bool native_watching_off() const { return !refresh_enabled || refresh.polling->load(); }
  // Whether the watcher, its listings of new directories and a search's reading of the changes
  // not taken in pass over the root-relative `rel`, by the exclude and the ignore rules of now.
  bool watcher_skips(std::string_view rel, bool is_dir);
  // Whether a regular file of `size` bytes is over the size limit, and whether the index holds
  // the content of such a file at `rel` (else only its name, or nothing).
  bool over_size_limit(std::uint64_t size) const { return max_filesize && size > *max_filesize; }
  bool holds_content_of(std::string_view rel, std::uint64_t size) const;

  // Configuration, written only at construction.
  const std::optional<std::uint64_t> max_filesize;
  const fs::path root;
  const std::vector<std::string> exclude;
  const fs::path index_dir;
  const std::chrono::steady_clock::time_point started_at;
  const std::uint64_t memory_cap;
  const unsigned index_threads;
  const std::uint32_t auto_save_mutations;
  const bool refresh_enabled;
  const bool no_ignore;
  const bool no_require_git;

  RefreshControl refresh;

  // The index and what depends on it.
  RwGuarded<zorvid_core::HybridIndex> index;
  RwGuarded<zorvid_core::PathVisibility> visibility;
  RwGuarded<std::set<std::string>> extra_paths;
  RwGuarded<ContentCache> content_cache;
  std::atomic<std::uint64_t> content_cache_generation{0};
  MutexGuarded<RecentReindexCache> recent_reindex{"recent_reindex"};
  RwGuarded<zorvid_core::FileEvidence> evidence;
  RwGuarded<std::unordered_map<std::string, std::optional<zorvid_core::FileVersion>>> read_failures;
  // The first entry (in path order) that the latest walk of the whole tree, a stale check's or
  // a build's, could not read, with why; none after a walk that read everything. While coverage
  // is incomplete "status" names it, or else a file in read_failures.
  MutexGuarded<std::optional<zorvid_core::UnreadableEntry>> unreadable_entry{"unreadable_entry"};
  std::atomic<std::uint64_t> index_progress{0};
  std::atomic<std::uint64_t> index_total{0};
  std::atomic<std::uint64_t> last_request_ms{0};
  // Taken after the index, visibility and extra-paths locks, by "files" only.
  MutexGuarded<FilesListing> files_listing{"files_listing"};

  // Ignore rules.
  RwGuarded<std::vector<fs::path>> ignore_sources;
  RwGuarded<IgnoreStamps> ignore_stamps;
  RwGuarded<std::optional<zorvid_core::IgnoreMatcher>> ignore_matcher;
  // Absent until first compared; then the layer fingerprint the matcher holds.
  MutexGuarded<std::optional<zorvid_core::LayerFingerprint>> tracked_fingerprint{
      "tracked_fingerprint"};

  // Watching.
  MutexGuarded<std::optional<WatchRegistry>> watch_registry{"watch_registry"};
  // The changes the watcher reported that the index has not taken in yet (change_ledger.h).
  ChangeLedger changes;
  // Absolute path to a structural mark; absent once the record overflowed.
  MutexGuarded<std::optional<std::map<fs::path, bool>>> deferred_events;
  // Signs that access to part of the tree may be back; they cut short the backoff of an
  // ignore-rules refresh that could not read everything.
  AccessSignCount access_signs;

  // Locks that order whole operations.
  MutexGuarded<Nothing> stale_check_lock{"stale_check_lock"};
  RwGuarded<Nothing> refresh_gate{"refresh_gate"};
  MutexGuarded<Nothing> publish_lock{"publish_lock"};
  MutexGuarded<Nothing> reindex_lock{"reindex_lock"};

  // Flags.
  std::atomic<bool> hidden_complete;
  std::atomic<bool> filename_index_ready;
  std::atomic<bool> filename_index_dirty{false};
  std::atomic<bool> watcher_active{false};
  std::atomic<bool> indexing;
  std::atomic<bool> merge_running{false};
  std::atomic<bool> subscriptions_deferred;
  std::atomic<bool> ignore_refresh_requested{false};
  std::atomic<bool> ignore_refresh_running{false};
  std::atomic<bool> watcher_overflowed{false};

  // The root and index directory as the server found them at start-up (served_dirs.h).
  ServedDirs served_dirs;

  // Work that per-file reindexing hands to other parts of the server: the ignore-rules refresh
  // (a stale check that retries failed reindexes) and the scan of a newly found subtree. Set
  // before the first thread reindexes and never changed; empty while those parts do not run.
  std::function<void()> schedule_ignore_rules_refresh;
  std::function<void(const fs::path& dir)> watch_new_subtree;

  // Asks the ignore-rules refresh for a stale check: marks it requested, and schedules the
  // refresh where it runs.
  void request_ignore_rules_refresh();
};

}  // namespace zorvid::serve
