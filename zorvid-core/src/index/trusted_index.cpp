#include "index/trusted_index.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "index/dir_lock.h"
#include "index/generations.h"
#include "index/publication.h"

namespace zorvid_core {

namespace {

UntrustedIndex untrusted(UntrustedIndex::Reason reason, std::optional<Error> cause = std::nullopt,
                         std::string changed = {}) {
  return UntrustedIndex{reason, std::move(cause), std::move(changed)};
}

// Why the journals of `index_dir` could not be looked for, as a second look tells it.
Error unreadable_journals(const std::filesystem::path& index_dir) {
  const std::filesystem::path retired = index_dir / index_cleanup::kRetiredDir;
  auto listed = index_cleanup::list_retired(index_dir);
  const int code = listed ? EIO : listed.error().value();
  return Error::io("cannot read `" + retired.string() + "`: " + os_error_text(code));
}

// The shared lock of `index_dir` with no publication unfinished under it, or why the index may
// not be opened now. Journals are looked for under the lock: a publication writes its journal
// under the exclusive lock, so none starts its moves in between, and one whose publisher holds
// it has made its moves and not committed them yet (publication.h), unless the publisher went
// on without the lock and is moving files: that is a publication in progress, as one that
// holds the lock is. Where they cannot be looked for, that is the cause named, not a
// publication.
std::variant<IndexDirLock, UntrustedIndex> lock_settled_index(
    const std::filesystem::path& index_dir) {
  IndexDirLock lock = IndexDirLock::shared(index_dir);
  if (lock.busy()) return untrusted(UntrustedIndex::Reason::IndexLocked);
  switch (find_unfinished_publications(index_dir, lock)) {
    case JournalsFound::None:
      return lock;
    case JournalsFound::Some:
      return untrusted(UntrustedIndex::Reason::PublicationUnfinished);
    case JournalsFound::Moving:
      return untrusted(UntrustedIndex::Reason::IndexLocked);
    case JournalsFound::Unknown:
      break;
  }
  return untrusted(UntrustedIndex::Reason::Unusable, unreadable_journals(index_dir));
}

}  // namespace

std::variant<TrustedIndex, UntrustedIndex> open_trusted_index(
    const std::filesystem::path& index_dir, IndexUse use) {
  using Reason = UntrustedIndex::Reason;
  // Everything below is opened while no publication moves files (dir_lock.h); what is open
  // stays the generation it was, whatever is published later.
  auto lock = lock_settled_index(index_dir);
  if (auto* refused = std::get_if<UntrustedIndex>(&lock)) return std::move(*refused);
  auto meta = IndexMeta::load(index_dir);
  if (!meta) return untrusted(Reason::MetaUnavailable, meta.error());
  if (meta->version != IndexMeta::kVersion || !meta->complete || !meta->hidden_complete) {
    return untrusted(Reason::CoverageIncomplete);
  }
  // An index file that cannot be read, is not a regular file or does not add up makes the
  // index unusable: the caller answers from the file system instead.
  // A search checks the lookup entries it reads as it looks its trigrams up
  // (IndexReader::find_run), and the paths of its candidates as it resolves them
  // (IndexReader::checked_path).
  auto reader = use == IndexUse::Search ? IndexReader::open_for_search(index_dir)
                                        : IndexReader::open(index_dir);
  if (!reader) return untrusted(Reason::Unusable, reader.error());
  auto filename_index = read_filename_index(index_dir);
  if (!filename_index) return untrusted(Reason::VisibilityUnavailable, filename_index.error());
  if (!*filename_index || !(*filename_index)->visibility) {
    return untrusted(Reason::VisibilityUnavailable);
  }
  FilenameIndex& extra = **filename_index;
  const FilenameVisibility& header = *extra.visibility;
  if (!meta->file_table_id || *meta->file_table_id != reader->file_table_id() ||
      !header.hidden_complete || header.file_table_id != reader->file_table_id()) {
    return untrusted(Reason::IdentityMismatch);
  }
  // Without a stamp (an index of an earlier version or of another writer of the format) the
  // checks above decide.
  if (meta->postings_stamp) {
    if (auto changed = postings_change(*meta->postings_stamp, reader->postings_stamp())) {
      return untrusted(Reason::PostingsChanged, std::nullopt, std::move(*changed));
    }
  }
  return TrustedIndex{std::move(*meta), std::move(*reader), std::move(extra.extra_paths),
                      std::move(*extra.visibility)};
}

}  // namespace zorvid_core
