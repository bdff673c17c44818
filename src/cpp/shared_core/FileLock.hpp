// FileLock.hpp: an exclusive lock between processes, held on a lock file.
//
// Every holder opens the lock file (created when missing) and locks its first byte; a second
// holder waits until the first lets go, whether it lives in another process or is another
// FileLock of this one. The lock is advisory: it binds only the code that takes it. It ends with
// its FileLock, and with the process when that dies holding it. The lock file stays behind.
#pragma once

#include <boost/noncopyable.hpp>

#include "shared_core/Error.hpp"
#include "shared_core/FilePath.hpp"

namespace brenlo::core {

class FileLock : private boost::noncopyable {
 public:
  FileLock() = default;
  ~FileLock();

  // Opens `lockFile` (created when missing; `created` (may be null) tells whether this call made
  // it) and waits for the lock. Errors carry "path": the file cannot be opened or created, or
  // its file system offers no locks. A FileLock that holds a lock releases it first.
  Error acquire(const FilePath& lockFile, bool* created = nullptr);
  // Lets go of the lock and closes the lock file; nothing when no lock is held.
  void release();
  bool isLocked() const { return m_handle != nullptr; }

 private:
  void* m_handle = nullptr;
};

}  // namespace brenlo::core
