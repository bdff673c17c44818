// server_lock.h: the lock a server holds on "serve.lock" in its index directory for its whole
// life, and what that file tells every process that can open it, whatever pid or mount
// namespace it runs in: whether some process holds the file exclusively (a server does, and
// only a server), and which index directory and port that server holds it for (the mark it
// writes into the file once it holds it). Process ids mean nothing across pid namespaces, and
// /proc lists only the processes of the reader's own, so nothing here looks at processes.
//
// A hard-linked copy of an index directory (`cp -al`) shares the file with its original; the
// mark tells the two apart, and a copy's server or build first replaces such a shared file by
// one of the copy's own (replace_shared_lock_file).
//
// No state; every function may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "index/dir_lock.h"
#include "sys/app_error.h"

namespace zorvid::serve {

// The lock file a server takes in its index directory before anything else there, and holds (an
// exclusive flock) for its life.
inline constexpr const char* kServerLockFile = "serve.lock";

// A directory as every process that reaches it sees it: its device and inode numbers. A copy of
// a directory, hard-linked files and all, is another directory.
struct DirIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const DirIdentity&, const DirIdentity&) = default;
};

// The identity of `dir` (links followed); nothing when it cannot be examined.
std::optional<DirIdentity> dir_identity(const std::filesystem::path& dir);

// What a server writes into its lock file once it holds it: the index directory it holds, the
// port its record announces (0 until it listens) and the source root it serves. One line,
// "DEVICE INODE PORT ROOT_DEVICE ROOT_INODE\n" in decimal, the port in five digits so that
// announcing it keeps the line's length. Servers of earlier versions of this mark write
// "DEVICE INODE PORT\n" alone: they do not say which root they serve.
struct LockMark {
  DirIdentity dir;
  std::uint16_t port = 0;
  // The tree the server answers for, which the index on disk may not record: another tree's
  // build may have been put into the directory under the running server.
  std::optional<DirIdentity> root = std::nullopt;
  friend bool operator==(const LockMark&, const LockMark&) = default;
};

std::string lock_mark_text(const LockMark& mark);

// The mark of that text; nothing for anything else (an empty file, a lock no server marked).
std::optional<LockMark> parse_lock_mark(std::string_view text);

// Replaces what the lock file open for writing on `fd` holds by `mark`; the system's error.
AppResult<void> write_lock_mark(int fd, const LockMark& mark);

// The mark in the lock file open on `fd`; nothing when it holds none.
std::optional<LockMark> read_lock_mark(int fd);

// What index_dir/serve.lock says of a server of index_dir. Takes a shared lock for a moment
// only when no process holds the file exclusively (a server that starts meanwhile tries again,
// see take_server_lock in serve/server.cpp), and never creates or writes the file.
struct LockProbe {
  enum class Holder {
    None,      // no lock file (or anything but a regular file, which no server takes), or one
               // that no process holds exclusively: no server holds the directory
    ThisDir,   // held exclusively, and marked for index_dir: its server runs
    OtherDir,  // held exclusively, and marked for another directory: the server of the
               // directory a hard-linked copy came from (the file is shared), or, in a file of
               // index_dir's alone, an earlier holder's mark (see
               // may_be_held_for_this_directory)
    Unmarked,  // held exclusively without a mark: a server that has just taken it
    Unknown,   // the file cannot be opened or locked here (another user's file): cannot tell
  };
  Holder holder = Holder::None;
  std::optional<LockMark> mark;  // ThisDir, OtherDir
  std::string why;               // Unknown: the system's text
  // Held exclusively: the file is linked from another directory as well (a hard-linked copy of
  // index_dir, or index_dir of one), so its holder may be that directory's server.
  bool shared = false;
};

LockProbe probe_server_lock(const std::filesystem::path& index_dir);

// Whether the holder that `probe` found may be a server of the probed directory: the lock is
// held exclusively, and not marked for another directory that shares the file. A mark for
// another directory in a file of the probed directory's alone was left by an earlier holder
// (the file came with a copy of a served directory), and the holder now wrote none: a server
// of an earlier release.
bool may_be_held_for_this_directory(const LockProbe& probe);

// Whether the process that holds index_dir/serve.lock exclusively, marked for another
// directory (`mark`) in a file that index_dir alone links, is shown to be that directory's
// server, whose own name for the file is gone. The same lock is what a server of an earlier
// release serving index_dir holds: it writes no mark and leaves the one it finds, which came
// with the file when index_dir was copied from a served directory. Only an answer of that
// directory's server can tell the two apart, and the one who asks decides how long to wait for
// it (see held_by_marked_directory_server in serve_info.h).
using MarkedHolderProof = std::function<bool(const LockMark& mark)>;

// Makes index_dir/serve.lock a file of index_dir's own again where it is not: a file linked
// from another directory as well (a hard-linked copy) that no process holds exclusively, or one
// that a server of another directory holds (its mark names that directory), is replaced by a
// new empty file. Where index_dir alone links the file, a holder is taken for another
// directory's server only when `proven` says so for its mark (asked at most once, and never
// while the index directory's lock is held). A file that a server of index_dir holds, one held
// without a mark, or one whose holder is not proven to be another directory's, stays.
// Replacements run under the index directory's exclusive lock (taken with `patience`), and
// the file is replaced only while the name still links the file judged, so that two of them
// never cross. Returns whether the file was replaced; false too when the directory's lock
// could not be had or anything failed (the caller then goes on with the file as it is).
bool replace_shared_lock_file(const std::filesystem::path& index_dir,
                              zorvid_core::PublisherPatience& patience,
                              const MarkedHolderProof& proven);

}  // namespace zorvid::serve
