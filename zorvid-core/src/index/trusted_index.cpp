#include "index/trusted_index.h"

#include <utility>

#include "index/dir_lock.h"

namespace zorvid_core {

std::variant<TrustedIndex, UntrustedIndex> open_trusted_index(
    const std::filesystem::path& index_dir, IndexUse use) {
  using Reason = UntrustedIndex::Reason;
  // Everything below is opened while no publication moves files (dir_lock.h); what is open
  // stays the generation it was, whatever is published later.
  const IndexDirLock lock = IndexDirLock::shared(index_dir);
  auto meta = IndexMeta::load(index_dir);
  if (!meta) return UntrustedIndex{Reason::MetaUnavailable, meta.error()};
  if (meta->version != IndexMeta::kVersion || !meta->complete || !meta->hidden_complete) {
    return UntrustedIndex{Reason::CoverageIncomplete, std::nullopt};
  }
  // An index file that cannot be read, is not a regular file or does not add up makes the
  // index unusable: the caller answers from the file system instead.
  // A search checks the lookup entries it reads as it looks its trigrams up
  // (IndexReader::find_run), and the paths of its candidates as it resolves them
  // (IndexReader::checked_path).
  auto reader = use == IndexUse::Search ? IndexReader::open_for_search(index_dir)
                                        : IndexReader::open(index_dir);
  if (!reader) return UntrustedIndex{Reason::Unusable, reader.error()};
  auto filename_index = read_filename_index(index_dir);
  if (!filename_index) return UntrustedIndex{Reason::VisibilityUnavailable, filename_index.error()};
  if (!*filename_index || !(*filename_index)->visibility) {
    return UntrustedIndex{Reason::VisibilityUnavailable, std::nullopt};
  }
  FilenameIndex& extra = **filename_index;
  const FilenameVisibility& header = *extra.visibility;
  if (!meta->file_table_id || *meta->file_table_id != reader->file_table_id() ||
      !header.hidden_complete || header.file_table_id != reader->file_table_id()) {
    return UntrustedIndex{Reason::IdentityMismatch, std::nullopt};
  }
  return TrustedIndex{std::move(*meta), std::move(*reader), std::move(extra.extra_paths),
                      std::move(*extra.visibility)};
}

}  // namespace zorvid_core
