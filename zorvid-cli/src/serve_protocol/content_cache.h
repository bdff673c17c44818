// content_cache.h: the decoded contents of a search's candidates, window by window, through the
// server's content cache. A cached decode keeps the version (device, inode, size, change and
// modification times) its file had when it was opened for the read, and serves a search only
// while the file found at its path still has that version (one metadata lookup, no open);
// otherwise the file is read again and the new decode replaces it: a search never prints a line
// the file did not hold when the search looked at it, whatever the watcher has taken in yet.
// Lookups share the cache's read lock and do not reorder it; misses are read and decoded
// without any lock, each by the task that then searches it; promotion and insertion happen in
// one short write-locked section per window, and only when no invalidation moved the content
// generation on in between. A search with an explicit encoding bypasses the cache entirely.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mapped_file.h"
#include "matching/matching.h"
#include "serve_state/server_state.h"
#include "text/encoding.h"

namespace zorvid::serve {

// A change of a file within this long before it is read may be followed, within the same tick
// of the file system's clock, by another that leaves its change time as it was: such a read is
// searched but not cached, since later searches could not tell it from the file's new contents.
// On a file system that keeps whole seconds (times without a fraction) the window is longer.
inline constexpr std::chrono::milliseconds kRacyChangeWindow{50};
inline constexpr std::chrono::milliseconds kCoarseRacyChangeWindow{2000};

// Whether a read at `read_at` of a file of `version` falls within the racy window of its change.
bool changed_just_before(const zorvid_core::FileVersion& version,
                         std::chrono::system_clock::time_point read_at);

struct Candidate {
  std::string path;       // index-relative
  std::string full_path;  // to read
  // Another candidate has the same index text: names that are not UTF-8 or hold "\" can
  // convert alike, so the text stands for every file whose name converts to it.
  bool shared = false;
  // A file whose change the index may lack, itself or through a directory above it
  // (noted_changes.h): a cached decode of it is compared with the file before it is used.
  bool noted = false;
};

// One file of the tree, read.
struct ReadFile {
  std::shared_ptr<const DecodedFile> file;  // none: not read, or ruled out
  // Nothing is found under that name (gone, or a link or a file on the way), which is what a
  // name kept converted in the index gives.
  bool absent = false;
  // Read, but its bytes hold no match (see read_and_decode): never decoded.
  bool ruled_out = false;
  // Not opened or read for want of descriptors or memory (EMFILE, ENFILE, ENOMEM, ENOBUFS):
  // what the file holds is unknown, so a search that needs it cannot answer. The message.
  std::optional<std::string> failure;
};

// Reads the whole file at `full_path` beneath `root` as the walk reads files (no link followed,
// at the end or on the way; regular files only; a FIFO never waited for) and decodes it in
// `mode`. `root_fd` is `root` opened as a directory (or -1): the path is then resolved in one
// call where the kernel can refuse every link on the way, else one component at a time. With
// `unmatchable`, a file whose text would be its bytes or their repair and whose bytes it says
// hold no match (SearchMatcher::may_match_bytes) is left undecoded and marked ruled out.
ReadFile read_and_decode(int root_fd, const std::filesystem::path& root,
                         const std::string& full_path, zorvid_core::EncodingMode mode,
                         const matching::SearchMatcher* unmatchable = nullptr);

// Puts one new decode into `cache` as the search's write section does: skipped when it has no
// version (the file had changed just before it was read), when the path is cached
// (another search put it in) or when the entry is larger than max_entry_bytes; evictions and
// the byte budget keep `total_bytes` in step. With `evicted`, the entries that leave are moved
// there, so that the caller can let them go after it has released the lock.
void insert_decoded(ContentCache& cache, const std::string& path,
                    std::shared_ptr<const DecodedFile> file,
                    std::vector<std::shared_ptr<const DecodedFile>>* evicted = nullptr);

// Takes out the entry of `path` when it is still `outdated` (a decode its file no longer
// matches; another search may have put a newer one in meanwhile, which stays).
void drop_outdated(ContentCache& cache, const std::string& path, const DecodedFile* outdated,
                   std::vector<std::shared_ptr<const DecodedFile>>* evicted = nullptr);

// The contents of one window of a search's candidates. A candidate whose text is shared or
// opens nothing stands for the files beneath the root whose names convert to its text, in path
// order, each under the candidate's text; those bypass the cache, whose entries are keyed by
// text.
class WindowContents {
 public:
  // Looks the candidates up in the cache under its read lock, without reordering it (not at
  // all with an explicit encoding). `root_fd`: the server's root opened as a directory by the
  // search (or -1), kept open while this lives. `unmatchable`: the matcher of a search for
  // which a file without a match gives nothing; a file it rules out is neither decoded nor
  // cached. `cache_current`: the cached decodes of candidates not noted are known to be
  // current (noted_changes.h), so only noted ones are compared with their files. Throws
  // LockPoisoned.
  WindowContents(ServerState& state, int root_fd, std::vector<Candidate> candidates,
                 zorvid_core::EncodingMode mode, const matching::SearchMatcher* unmatchable,
                 bool cache_current = false);

  std::size_t size() const { return candidates_.size(); }
  const Candidate& candidate(std::size_t i) const { return candidates_[i]; }

  // The files of candidate `i`: its cached content while the file still has the version it was
  // read at, or else what is read from disk now (nothing for a file that cannot be read or is
  // ruled out). Distinct candidates may be loaded on several
  // threads at once; each once. See failure(i) for a file the server was short of resources
  // to read.
  const std::vector<std::shared_ptr<const DecodedFile>>& load(std::size_t i);
  // After load(i): the message of a file of candidate `i` that could not be opened or read for
  // want of descriptors or memory (files(i) then lacks it), else none.
  const std::optional<std::string>& failure(std::size_t i) const { return failures_[i]; }
  // What load(i) gave, until release(i).
  const std::vector<std::shared_ptr<const DecodedFile>>& files(std::size_t i) const {
    return files_[i];
  }
  // Drops what load(i) gave; a new decode stays held for commit.
  void release(std::size_t i) { files_[i].clear(); }

  // After every load: the hits made the most recently used and the new decodes inserted in
  // candidate order, in one write-locked section, unless the content generation moved since
  // the lookups. Drops the decodes held for it; a second call does nothing. Throws
  // LockPoisoned.
  void commit();

 private:
  ServerState& state_;
  std::vector<Candidate> candidates_;
  zorvid_core::EncodingMode mode_;
  const matching::SearchMatcher* unmatchable_;
  bool cached_ = false;  // the cache takes part (automatic detection)
  bool cache_current_ = false;
  std::uint64_t generation_ = 0;
  int root_fd_;  // the search's
  std::vector<std::vector<std::shared_ptr<const DecodedFile>>> files_;
  std::vector<char> hit_;                                    // found in the cache
  std::vector<std::shared_ptr<const DecodedFile>> decoded_;  // new decodes to insert
  // Cache entries found outdated (the file is no longer the version they were read at).
  std::vector<std::shared_ptr<const DecodedFile>> outdated_;
  std::vector<std::optional<std::string>> failures_;  // see failure()
};

// For this module's tests only: whether a candidate may be opened with one call resolving its
// whole path (on at start, off once the kernel turns that call down); off, each directory on
// the way is opened in turn.
void set_whole_path_open(bool on);

}  // namespace zorvid::serve
