// noted_changes.h: what a search reads of the tree beside its index candidates, so that its
// answer holds every change made before it was asked that the server's watcher was told of,
// whether or not the index has taken it in. The kernel queues a change's notification before
// the call that made the change returns; the search has the watcher hand that queue over
// (ChangeLedger::snapshot) and then reads, as they are now, the files the ledger names and the
// files below the directories that came in, listed as the watcher lists a new directory. The
// caller leaves these paths out of the index's candidates and searches them as files of their
// own.
//
// Thread safety: runs on the search's thread; takes ignore_matcher for reading around each
// skip test, and nothing else but the ledger's own mutex.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "discovery/visibility.h"
#include "index/live.h"
#include "serve_state/server_state.h"

namespace zorvid::serve {

// A file whose change the index may lack, to be read as it is now.
struct NotedFile {
  std::string path;       // root-relative text
  std::string full_path;  // where it is (a name that is not UTF-8 differs from its text)
};

struct NotedFiles {
  std::vector<NotedFile> files;  // in path order, each once
  // Their texts, to leave out of the index's candidates.
  std::unordered_set<std::string, zorvid_core::StringHash, std::equal_to<>> texts;
  // The dot-named paths among them and their directories, as the watcher would record them:
  // what hides them from a search that leaves hidden files out.
  zorvid_core::PathVisibility hidden;
  // The texts of every path noted, a file or a directory, there or gone.
  std::unordered_set<std::string, zorvid_core::StringHash, std::equal_to<>> changed;
  // Whether the cached contents of the files not covered are as current as the files: the
  // watcher covers the whole tree and knows every change made before the search (else each
  // cached decode is compared with its file before it is used).
  bool cache_current = false;

  // Whether `path` or a directory above it was noted: a directory removed, moved or created
  // changes the files below it without a notification of theirs.
  bool covers(std::string_view path) const;
};

// Hands the watcher's queue over and lists the files to read: each noted path that is a regular
// file now, and every regular file below a noted directory that was created or moved in; never
// through a link, never under the index directory, nothing the exclude names or the ignore rules
// skip, and no file the index would not hold (a binary extension, over the server's size limit).
NotedFiles noted_files(ServerState& state);

}  // namespace zorvid::serve
