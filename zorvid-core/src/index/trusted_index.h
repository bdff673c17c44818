// trusted_index.h: the one decision whether a published index may answer for its tree. The
// search client's local index search and its --files listing both open the index through
// open_trusted_index, which runs the same checks in the same order and says which failed, so
// each caller only chooses its reaction (a warning and a scan, or a quiet walk). The index is
// opened under the shared lock of its directory (dir_lock.h), so a publication that moves a new
// generation into place is never seen half done: a publication that holds the lock past the
// reader's patience (a stopped process) or whose journal remains makes the index unusable for
// this run, and the stamp of lookup.bin and index.bin in meta.json, where there is one, ties
// the postings to the same generation as the other files. A reader never moves a file: only
// the index command and the server's start-up undo an interrupted publication
// (publication.h), since a publisher that waited its patience out may be moving files without
// the lock. No state between calls (the reader's open may use threads of its own while it
// runs); the result owns what it opened.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "index/meta.h"
#include "index/path_index.h"
#include "index/reader.h"

namespace zorvid_core {

// What the caller reads of the index. A search reads the lookup entries and posting runs of
// its trigrams, each checked as it is read, and the paths of its candidates only, each checked
// as it is resolved (IndexReader::open_for_search); a listing reads the whole path table,
// checked at open, and no lookup entry.
enum class IndexUse { Search, Listing };

// A published index whose metadata, path table and files-extra.bin agree on complete coverage
// and on the identity of files.bin.
struct TrustedIndex {
  IndexMeta meta;
  IndexReader reader;
  std::vector<std::string> extra_paths;  // of files-extra.bin, in file order
  FilenameVisibility visibility;         // the header of files-extra.bin
};

// The first check that failed, in the order they run.
struct UntrustedIndex {
  enum class Reason {
    IndexLocked,            // a build or publication is in progress: it held the directory's
                            // lock past the wait, or it moves files without the lock (its own
                            // wait for it ran out)
    PublicationUnfinished,  // a publication's journal remains of a move cut short and not
                            // yet undone (or, without the directory's lock, of any move)
    MetaUnavailable,        // meta.json cannot be loaded; `cause` says why
    CoverageIncomplete,     // meta.json: not version 3, not complete or not hidden-complete
    Unusable,               // the reader cannot open the files, or (Search) lookup.bin's layout
                            // is broken; `cause` says why
    VisibilityUnavailable,  // files-extra.bin unreadable (`cause`), missing, or version 1
    IdentityMismatch,       // meta.json, files-extra.bin and files.bin name different tables,
                            // or files-extra.bin's header is not hidden-complete
    PostingsChanged,        // lookup.bin or index.bin is not what meta.json stamped; `changed`
                            // says which (postings_change)
  };
  Reason reason;
  std::optional<Error> cause;
  std::string changed;
};

// Opens the index in `index_dir` and checks, in this order: the lock is had and no
// publication's journal remains; the metadata loads; it is version 3 with complete and
// hidden-complete coverage; the reader opens (and for a search, lookup.bin is laid out right);
// files-extra.bin reads and carries its visibility header; the file-table identities of
// meta.json and of that header equal the reader's and the header is hidden-complete; when
// meta.json stamps lookup.bin and index.bin, the reader opened files of that size and time.
// The first failure is the result.
std::variant<TrustedIndex, UntrustedIndex> open_trusted_index(
    const std::filesystem::path& index_dir, IndexUse use);

}  // namespace zorvid_core
