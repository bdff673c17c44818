// test_hooks.h: the seams through which end-to-end tests reach into a running server, where the
// tree alone cannot bring about what they test: a build held after its reads, an extraction that
// fails as an allocation would, a walk that meets an entry it cannot inspect (tests run as root,
// for whom nothing is unreadable), a search slower than its client's patience without work for the
// processors, a file that changes during every read of it, a server with few workers on any
// machine, a lock file whose mark stays erased. The program installs no hooks and reads no
// environment for them: only a test program does (`zorvid_hooked`, built with the tests), before
// the server starts. Without hooks every seam below does nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

namespace zorvid::serve {

struct TestHooks {
  // Whether a build that has done its reads waits now; asked again every 10 ms while it waits.
  std::function<bool()> hold_build;
  // Whether the extraction of this root-relative path fails with std::bad_alloc.
  std::function<bool(std::string_view path)> fail_extraction;
  // Whether a stale check's walk of `root` counts one entry it could not inspect.
  std::function<bool(const std::filesystem::path& root)> hide_entry;
  // How long a search for `pattern` waits (sleeping) once it has its candidates.
  std::function<std::chrono::milliseconds(std::string_view pattern)> search_delay;
  // Called by a per-file reindex after each read of the root-relative path, before it looks at
  // the file's version again: a test changes the file there, as a writer that never pauses
  // would.
  std::function<void(std::string_view path)> after_reindex_read;
  // The workers of the server's search lane, when not 0.
  unsigned connection_workers = 0;
  // Whether the server leaves the mark of its lock file as it finds it: a mark erased stays
  // erased, as for a server of an earlier release, which writes none.
  bool leave_lock_mark = false;
};

// Installs `hooks` (kept by the caller for as long as they are installed; nullptr removes
// them). Install before the server's threads start, or while none of the seams can run.
void install_test_hooks(const TestHooks* hooks) noexcept;

// The installed hooks, or nullptr.
const TestHooks* test_hooks() noexcept;

}  // namespace zorvid::serve
