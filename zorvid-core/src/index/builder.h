// builder.h: index builds. The full build walks a tree and writes a complete index directory
// (index.bin, lookup.bin, files.bin, meta.json, files-extra.bin, filestamps.json); the
// file-list build indexes exactly the files it is given (the server's deltas). Both size their
// files, cut them into batches bounded in count and bytes, read each file with read() into a
// buffer charged against a per-batch byte budget (never through a memory map: a file truncated
// while it is read must not fault the process), confirm that the file did not change while it
// was read, and extract its trigrams on the calling thread's pool.
// File ids and the order in which postings reach the sorter depend only on the input order.
//
// The command line's `index` calls build_index_with_options; the index server calls
// build_index_with_options_and_ignorecase and build_index_for_files from threads of its own.
// Builds print their progress lines to standard error and nothing to standard output.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/mapped_file.h"
#include "discovery/file_stamp.h"
#include "discovery/walker.h"
#include "index/dir_lock.h"
#include "index/evidence.h"
#include "index/external.h"
#include "index/trigram.h"

namespace zorvid_core {

// ---- Reading and extraction ----

// What one file is expected to cost inside a batch.
struct BatchCharge {
  std::uint64_t owned = 0;   // min(size, 2 MiB): counted against the batch's owned share
  std::uint64_t mapped = 0;  // the size when it is at least 1 MiB (a large read), else 0
  friend bool operator==(const BatchCharge&, const BatchCharge&) = default;
};

// Sizes (links followed) and charges of `paths`, measured in parallel. A file gone since the
// walk (its name or a directory on its way no longer exists, or its name is no longer a regular
// file's) counts as 0 bytes: its read finds it gone, or, should it be back, sizes itself from the
// open file. Any other file that cannot be measured counts as 64 MiB with charges (64 MiB,
// 256 MiB), so it sits in a batch of its own.
std::pair<std::vector<std::uint64_t>, std::vector<BatchCharge>> batch_sizes_and_charges(
    const std::vector<std::string>& paths);

// Consecutive non-empty [start, end) ranges covering every index in order: at most 1024 files,
// 64 MiB of owned charge and 256 MiB of large-file bytes per batch (a single file over a limit
// forms a batch of its own).
std::vector<std::pair<std::size_t, std::size_t>> batch_ranges(std::span<const BatchCharge> charges);

class OwnedReadPermit;

// A 64 MiB byte budget shared by the readers of one batch; always held through a shared_ptr.
class OwnedReadBudget : public std::enable_shared_from_this<OwnedReadBudget> {
 public:
  static constexpr std::uint64_t kCapacity = 64 << 20;
  static std::shared_ptr<OwnedReadBudget> create();
  // Blocks until min(bytes, 64 MiB) is free and takes it; a request above the capacity waits
  // for the whole budget and never forever.
  static OwnedReadPermit acquire(const std::shared_ptr<OwnedReadBudget>& budget,
                                 std::uint64_t bytes);
  std::uint64_t available() const;

 private:
  friend class OwnedReadPermit;
  OwnedReadBudget() = default;
  void release(std::uint64_t bytes);

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t available_ = kCapacity;
};

// A granted charge; dropping it gives the bytes back and wakes every waiter.
class OwnedReadPermit {
 public:
  OwnedReadPermit() = default;
  OwnedReadPermit(std::shared_ptr<OwnedReadBudget> budget, std::uint64_t charge)
      : budget_(std::move(budget)), charge_(charge) {}
  OwnedReadPermit(OwnedReadPermit&& other) noexcept
      : budget_(std::move(other.budget_)), charge_(std::exchange(other.charge_, 0)) {}
  OwnedReadPermit& operator=(OwnedReadPermit&& other) noexcept;
  OwnedReadPermit(const OwnedReadPermit&) = delete;
  OwnedReadPermit& operator=(const OwnedReadPermit&) = delete;
  ~OwnedReadPermit();
  std::uint64_t charge() const { return charge_; }

 private:
  std::shared_ptr<OwnedReadBudget> budget_;
  std::uint64_t charge_ = 0;
};

// A failed read for indexing. The callers tell "too large" (the file is over the limit: count
// it as grown, or report it) and "gone" (its name, or a directory on its way, no longer exists,
// or names something other than a regular file now: it is no longer in the tree) from every
// other failure; Growth never leaves read_for_index.
struct ReadError {
  enum class Kind { TooLarge, Growth, Gone, Other };
  Kind kind = Kind::Other;
  Error error;
};

// A buffer for the bytes of a file of 1 MiB or more read for indexing; its bytes are never
// cleared. Each reading thread keeps the last such buffer it dropped (up to kKeepBytes) and its
// next large read takes it again, so a build that reads many large files allocates their memory
// and faults it in once per thread, not once per file. A build lets go of what every thread
// kept when it ends (release_kept): a process that lives on, as the index server, whose threads
// read a few large files now and then, would otherwise hold up to kKeepBytes a thread for good.
class LargeReadBuffer {
 public:
  static constexpr std::size_t kKeepBytes = std::size_t{16} << 20;
  LargeReadBuffer() = default;
  LargeReadBuffer(LargeReadBuffer&& other) noexcept
      : data_(std::move(other.data_)), capacity_(std::exchange(other.capacity_, 0)) {}
  LargeReadBuffer& operator=(LargeReadBuffer&& other) noexcept;
  LargeReadBuffer(const LargeReadBuffer&) = delete;
  LargeReadBuffer& operator=(const LargeReadBuffer&) = delete;
  // Gives the buffer back to the thread that drops it.
  ~LargeReadBuffer();

  // A buffer of at least `capacity` bytes: the calling thread's kept one when it is large
  // enough, else a new one. Throws std::bad_alloc.
  static LargeReadBuffer take(std::size_t capacity);
  // Frees the buffer every thread keeps. Safe from any thread, while others read; allocates
  // nothing, so a build's end can call it however the build ends.
  static void release_kept() noexcept;
  // The bytes all threads keep now.
  static std::size_t kept_bytes();

  char* data() const { return data_.get(); }
  std::size_t capacity() const { return capacity_; }

 private:
  void give_back() noexcept;

  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
};

// The bytes of one file read for indexing, with the FileVersion taken through the open file
// when it was opened. The file stays open for as long as the value lives; dropping it frees the
// bytes (a large file's buffer goes back to the thread) and returns the budget charge.
class IndexRead {
 public:
  static IndexRead owned(ScopedFd fd, std::string bytes, OwnedReadPermit permit,
                         std::optional<FileVersion> version);
  // The first `length` bytes of `buffer` are the file's.
  static IndexRead large(ScopedFd fd, LargeReadBuffer buffer, std::size_t length,
                         OwnedReadPermit permit, std::optional<FileVersion> version);

  bool is_large() const { return large_.capacity() != 0; }
  std::string_view bytes() const;
  const std::optional<FileVersion>& version() const { return version_; }
  int fd() const { return fd_.get(); }

 private:
  IndexRead() = default;
  ScopedFd fd_;
  std::string owned_;
  LargeReadBuffer large_;
  std::size_t large_length_ = 0;
  OwnedReadPermit permit_;
  std::optional<FileVersion> version_;
};

// Reads an open file into a buffer of exactly `reservation` bytes and checks that nothing
// follows: more data is the Growth error, a reservation above `limit` the TooLarge error.
Expected<std::string, ReadError> read_owned_for_index(int fd, std::uint64_t reservation,
                                                      std::uint64_t limit);

// The tree a build reads the files of its walk from. A file below the root is opened beneath
// the root's descriptor (base/open_beneath.h), through no symbolic link: no walk of a build
// follows links, so a link found in a walked file's place, or in the place of a directory on its
// way, was put there since the walk, and the file counts as gone (ReadError::Gone) instead of
// being read wherever the link leads (out of the tree, into a file its owner may read and the
// tree's writer may not). A file elsewhere, and every file of a tree without a root, is opened by
// its path, refusing a link as its last component. Shared read-only by a build's workers.
class ReadTree {
 public:
  // No root: every file is opened by its path.
  ReadTree() = default;
  // The tree at `root` (opened now, path-only, refusing a link as its last component), whose
  // files are named below `root` or, when not empty, below `alias`, another text of the same
  // directory. A root that cannot be opened leaves its files' opens to fail as they would.
  static ReadTree open(const std::string& root, std::string alias = {});

  // The part of `path` below the root, or none when `path` does not lie below it.
  std::optional<std::string_view> below_root(std::string_view path) const;
  int root_fd() const { return root_.get(); }

 private:
  ScopedFd root_;
  std::string root_text_;
  std::string alias_;
};

// Reads `path` (measured at `size`) for indexing: TooLarge at once when size exceeds the limit;
// else read() into a buffer of the measured size charged to `budget` (for 1 MiB and more, the
// thread's LargeReadBuffer). A file that grew since it was measured is opened again and read to
// its end as it is then: its buffer and its charge are its new size, growing with the file while
// it is still being written, and TooLarge once it holds more than the limit (without a limit it
// is read whole). A file that shrinks while it is read gives the bytes read so far. The file is
// opened within `tree` as ReadTree says.
Expected<IndexRead, ReadError> read_for_index(const std::string& path, std::uint64_t size,
                                              const std::shared_ptr<OwnedReadBudget>& budget,
                                              std::optional<std::uint64_t> max_filesize,
                                              const ReadTree& tree = ReadTree());

struct ExtractedFile {
  std::string path;                    // the relative path the file is indexed under
  std::optional<FileVersion> version;  // only when confirmed unchanged during the read
  // The trigram map as a list of its entries (each trigram once, in no particular order);
  // absent when the content is binary.
  std::optional<std::vector<TrigramMaskEntry>> masks;
  std::optional<ContentId> content_id;
};

// Decodes the read's bytes for indexing, extracts their trigram map (unless a zero byte in the
// first 8192 bytes makes them binary) and content identity, and confirms the version: it is kept
// only when trusted, equal in size to the bytes read and unchanged when the open file is asked
// again.
ExtractedFile extract_indexed_file(std::string path, const IndexRead& read);

// The same, extracting through `scratch` (cleared first, left holding the file's map), so that a
// worker reusing one table from file to file stops allocating once it has grown.
ExtractedFile extract_indexed_file(std::string path, const IndexRead& read,
                                   TrigramMaskTable& scratch);

// Scratch tables for extract_indexed_file, lent to the workers of one build: a worker takes one
// per file and gives it back, so a build holds at most one table per thread. A table that grew
// past kKeepSlots is dropped when it comes back, which bounds what the idle tables hold.
class ScratchTables {
 public:
  static constexpr std::size_t kKeepSlots = std::size_t{1} << 18;
  std::unique_ptr<TrigramMaskTable> take();
  void give(std::unique_ptr<TrigramMaskTable> table);

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<TrigramMaskTable>> free_;
};

// ---- Writers shared by the builds ----

// Writes files.bin (header, then each path numbered by its position) and meta.json (complete
// as given, with the identity of the files.bin just written).
Result<void> write_files_and_meta(const std::filesystem::path& index_dir,
                                  const std::filesystem::path& root, std::size_t num_files,
                                  std::span<const std::string_view> paths,
                                  std::uint64_t num_trigrams, bool complete);

using FileTable = std::vector<std::pair<std::uint32_t, std::string>>;

// Sorts `postings` in place and writes index.bin, lookup.bin, files.bin and meta.json, printing
// "Writing index ({} trigrams, {} files)...".
Result<void> write_index_v2_from_postings(const std::filesystem::path& index_dir,
                                          const std::filesystem::path& root, const FileTable& files,
                                          std::vector<TrigramPosting>& postings);

using VersionMap = std::unordered_map<std::string, FileVersion>;
using ContentIdMap = std::unordered_map<std::string, ContentId>;

// Evidence for every path whose version was confirmed, stamped from that version.
FileEvidence evidence_for_indexed_reads(std::vector<std::string> paths, VersionMap versions,
                                        ContentIdMap content_ids);

// ---- The file-list build ----

struct FileDeltaOutcome {
  std::vector<std::string> skipped;  // unreadable or changed during the read, as given
  std::vector<std::string> gone;     // no longer in the tree when read, as given
  ContentIdMap content_ids;
  VersionMap versions;
  std::size_t num_files = 0;
};

// Indexes exactly `files` (no size limit, external sorter with `buffer_bytes`) into index_dir:
// index.bin, lookup.bin, files.bin and a complete meta.json. Unreadable or changing files are
// reported as "zorvid: skipping {}: ..." and listed in `skipped`; files gone by the time they are
// read are listed in `gone`, without a notice. An exception inside the build
// (an allocation failure in a job on the pool) ends it with an Aborted error.
Result<FileDeltaOutcome> build_index_for_files(const std::filesystem::path& root,
                                               const std::filesystem::path& index_dir,
                                               const std::vector<std::string>& files,
                                               std::uint64_t buffer_bytes);

// ---- The full build ----

enum class IndexStrategy { External, Memory };

struct BuildOptions {
  std::optional<std::uint64_t> max_filesize = 64ull << 20;
  std::vector<std::string> exclude_dir_names;
  std::vector<std::string> skip_paths;
  std::uint64_t buffer_bytes = 64ull << 20;
  bool hidden = true;
  bool no_ignore = false;
  bool no_require_git = false;
  bool collect_ignore_files = false;
  // Hand the evidence written as filestamps.json back in the outcome as well, for a caller
  // that would otherwise read it straight back.
  bool keep_evidence = false;
  IndexStrategy strategy = IndexStrategy::External;
  // Build into a staging directory inside the index directory (".index-build") and move the
  // finished files into place (index/publication.h): a search meets the previous index or the
  // new one, whole, and a build that fails leaves the published index as it was. Without it
  // the files are written in place.
  bool staged = false;
};

struct BuildOutcome {
  // With collect_ignore_files: what the walk met for the ignore matcher (WalkResult's lists).
  std::vector<std::string> gitignore_files;
  std::vector<std::string> dot_ignore_files;
  std::vector<std::string> repo_roots;
  VersionMap versions;
  // With keep_evidence: the evidence written as filestamps.json (its versions then stay here
  // and `versions` is empty).
  FileEvidence evidence;
  std::size_t num_files = 0;
  // Entries the walk could not read plus files whose read failed for a reason other than their
  // size: when not 0, hidden-file coverage of the index is incomplete. A file gone by the time
  // it is read is not in the tree and is not counted.
  std::uint64_t unreadable = 0;
};

// root/".zorvid".
std::filesystem::path default_index_dir(const std::filesystem::path& root);

// Where an index directory's path came from: named by the user (--index-path), or the default
// root/".zorvid".
enum class IndexDirOrigin { Named, Default };

// The origin of the index directory `dir` of the tree at `canonical_root`: Default when `dir`
// is that tree's default_index_dir however it is written (relative, with a trailing "/", "."
// or "..", through a link to the tree), whether or not --index-path named it; Named otherwise.
// `zorvid index` and `zorvid serve` both decide so.
IndexDirOrigin index_dir_origin(const std::filesystem::path& dir,
                                const std::filesystem::path& canonical_root);

// Creates the index directory `dir` (with its parents) when it is missing, and checks that an index
// may be written there: Io "index directory {dir} is a symbolic link; refusing to write the index
// through it", "... is not a directory", "... belongs to another user; refusing to write the index
// there", the system's error when the owner may not list it, then "... holds \"{name}\", which is
// not part of an index; ..." naming every entry that is not an index's own (index files, locks, the
// server's record and staging directories, spill directories; only in a Named directory) or has an
// own name but the wrong kind, or, in a directory that shows no sign of having held an index, an
// index file's name without that file's contents, or a staging, backup or spill directory's name
// on a directory that holds more than the program writes there (index/dir_entries.h; in the
// Default directory only the server's record serve.json is read so, since a failed save leaves
// damaged index files there). A damaged index is rebuilt where the directory shows it held one, and
// in the Default directory. The message ends with the way out: "(choose an empty or new directory)"
// for a Named directory, moving the entries or --index-path for the Default one. Nothing is changed
// before these checks pass; then the interrupted publications are settled
// (settle_interrupted_publications; its failure's text). Returns the directory's permission bits.
// Every writer of an index directory (the builds here, the index server) checks it through this;
// the lock waits share `patience` when given.
Result<mode_t> prepare_index_dir(const std::filesystem::path& dir,
                                 IndexDirOrigin origin = IndexDirOrigin::Named,
                                 PublisherPatience* patience = nullptr);

// The warning about a root that has a ".gitignore" but lies in no git repository (so the file
// is not applied); nothing with no_ignore or no_require_git.
std::optional<std::string> gitignore_gate_hint(const std::filesystem::path& root, bool no_ignore,
                                               bool no_require_git);

// Builds the case-insensitive ignore layer of the root (unless no_ignore) and runs the build.
Result<BuildOutcome> build_index_with_options(const std::filesystem::path& root,
                                              const std::optional<std::filesystem::path>& index_dir,
                                              const BuildOptions& options);

// The full build into `index_dir` (default: default_index_dir of the canonical root). Fails
// with Io "index directory must not contain the source root" when the root lies inside it, and
// refuses a directory with an entry that is not the index's own (dir_entries.h) before it
// changes anything there. A build in place that fails once it has begun writing leaves
// meta.json marked incomplete, so no reader trusts what it wrote; a staged build that fails
// leaves the published index as it was.
Result<BuildOutcome> build_index_with_options_and_ignorecase(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& index_dir,
    const BuildOptions& options, const IgnoreCaseLayer& layer);

// For tests only: `hook` runs on the building thread in every full build once it has walked the
// tree and measured the files, before the first is read, so that a test can change the tree
// between the two; an empty function (the default) does nothing.
void set_before_reads_hook_for_tests(std::function<void()> hook);

// For tests only: every open for indexing of a file for which `unreadable` answers true (given
// the path as the build has it) fails as a file that is there and cannot be read would (EIO),
// since a test run as root cannot deny itself a file; an empty function (the default) fails
// none.
void set_unreadable_for_tests(std::function<bool(std::string_view path)> unreadable);

// For this module's tests only: failure injection. With `nth` set, the nth file extraction
// (counted from 1 over every build of the process, on any thread) throws std::bad_alloc, as an
// allocation failure inside a build job would; std::nullopt (the default) injects nothing.
void fail_extraction_for_tests(std::optional<std::uint64_t> nth);

}  // namespace zorvid_core
