// dir_lock.h: the lock that keeps a reader from opening an index while a publication moves its
// files. A publication replaces the files of an index directory one rename at a time; a reader
// that opened some files before and some after would pair two generations. Publishers hold the
// directory's lock exclusively while they move files (and while they undo a move), readers hold
// it shared while they open the index and check that its files agree; once open, a reader keeps
// its descriptors and maps and is never disturbed by a later publication.
//
// The lock is flock(2) on a descriptor of the directory itself, so it adds no file to the
// index directory, ends with the process that held it and works for every user who may read
// the directory. Both sides wait only so long, so a stopped process never blocks the others
// for good: a publisher then goes on without it, and a reader takes the index as unusable for
// its run (busy()), since the publisher may be stopped halfway through its renames. A publisher
// that takes the lock at several steps (a build: recovery, publication) shares one patience
// among them (PublisherPatience), so a stopped reader holds it up once, not at every step.
// Where the file system has no such locks, both go on without. No state between calls; safe
// from any thread (a PublisherPatience belongs to one thread).
#pragma once

#include <chrono>
#include <filesystem>

#include "base/mapped_file.h"

namespace zorvid_core {

class IndexDirLock {
 public:
  // How long a reader waits for a publisher to finish its renames, and a publisher for the
  // readers that are opening the index.
  static constexpr std::chrono::milliseconds kReaderPatience{2000};
  static constexpr std::chrono::milliseconds kPublisherPatience{30000};

  // Takes the lock of `index_dir`, waiting at most `patience`. When the directory cannot be
  // opened, the file system has no such locks or the wait runs out, the result holds no lock.
  static IndexDirLock shared(const std::filesystem::path& index_dir,
                             std::chrono::milliseconds patience = kReaderPatience);
  static IndexDirLock exclusive(const std::filesystem::path& index_dir,
                                std::chrono::milliseconds patience = kPublisherPatience);

  IndexDirLock() = default;
  IndexDirLock(IndexDirLock&&) noexcept = default;
  IndexDirLock& operator=(IndexDirLock&&) noexcept = default;

  bool held() const { return fd_.valid(); }
  // Whether the wait ran out while another holder kept the lock (not held then).
  bool busy() const { return busy_; }
  // Releases the lock early (the destructor releases it otherwise).
  void release() { fd_ = ScopedFd(); }

 private:
  explicit IndexDirLock(ScopedFd fd) : fd_(std::move(fd)) {}
  static IndexDirLock timed_out() {
    IndexDirLock out;
    out.busy_ = true;
    return out;
  }
  static IndexDirLock take(const std::filesystem::path& index_dir, int operation,
                           std::chrono::milliseconds patience);

  ScopedFd fd_;
  bool busy_ = false;
};

// The wait a publisher has for the exclusive lock, over all the steps that take it: each wait
// is taken off what is left, and once one ran out the later ones do not wait at all.
class PublisherPatience {
 public:
  explicit PublisherPatience(std::chrono::milliseconds total = IndexDirLock::kPublisherPatience)
      : left_(total) {}

  // IndexDirLock::exclusive with what is left of the patience.
  IndexDirLock exclusive(const std::filesystem::path& index_dir);
  std::chrono::milliseconds left() const { return left_; }

 private:
  std::chrono::milliseconds left_;
};

// The exclusive lock with `patience`'s share of the wait, or the whole publisher's patience
// when there is none.
IndexDirLock exclusive_lock(const std::filesystem::path& index_dir, PublisherPatience* patience);

}  // namespace zorvid_core
