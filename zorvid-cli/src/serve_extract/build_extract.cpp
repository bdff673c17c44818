/*
 * Turns one file on disk into the data the overlay needs: its root-relative path, version,
 * trigrams and content id. It also installs a newly built ignore matcher into the shared server
 * state. Extraction opens the file beneath the root, reads it to the end, and accepts the bytes
 * only if metadata taken before and after agree. Failures on that path come back as error strings.
 * Installing a matcher follows the same before-and-after idea, with stamps of the rule sources,
 * but a mismatch there schedules a refresh and the result is still published.
 */
#include "serve_extract/build_extract.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/mapped_file.h"
#include "base/open_beneath.h"
#include "index/trigram.h"
#include "serve_state/test_hooks.h"
#include "serve_state/trace.h"
#include "text/encoding.h"

namespace zorvid::serve {

namespace {

constexpr std::size_t kFirstBufferCap = 1 << 20;

// Opens `path` for reading beneath `root`: no symbolic link is followed, on the way or at the
// end, and the path cannot leave the root, on kernels with openat2 and without it alike.
zorvid_core::Expected<zorvid_core::ScopedFd, std::string> open_within_root(const fs::path& root,
                                                                           const fs::path& path) {
  // This check is purely lexical. With root /a/b, the path /a/c/f becomes ../c/f and is refused;
  // an empty result means no relative form exists, for instance when only one of the two is
  // absolute.
  const fs::path relative = path.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") {
    return zorvid_core::unexpected(std::string("path is outside the source root"));
  }
  const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return zorvid_core::unexpected(zorvid_core::os_error_text(errno));
  zorvid_core::ScopedFd root_guard(root_fd);
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the caller can then reject it
  // by its file type.
  auto opened =
      zorvid_core::open_beneath(root_fd, relative.native(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!opened) return zorvid_core::unexpected(zorvid_core::os_error_text(opened.error()));
  return std::move(*opened);
}

}  // namespace

void hold_build_for_tests() {
  const TestHooks* hooks = test_hooks();
  // The hook is asked once before the trace line, so that line appears only when the build is
  // really held; after that it is polled every 10 ms until it returns false.
  if (hooks == nullptr || !hooks->hold_build || !hooks->hold_build()) return;
  trace("[trace] build held after its reads\n");
  while (hooks->hold_build()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Simulates running out of memory: it throws where extract_for_overlay otherwise returns an error,
// and nothing there catches it, so the exception reaches that function's caller.
void fail_overlay_extraction_for_tests(const fs::path& root, const fs::path& path) {
  const TestHooks* hooks = test_hooks();
  if (hooks == nullptr || !hooks->fail_extraction) return;
  if (hooks->fail_extraction(root_relative_text(root, path))) throw std::bad_alloc();
}

// Compares whole components, so /a/bc does not count as inside /a/b. Root /a/b with path
// /a/b/c/d.txt gives c/d.txt; a path that does not start with every component of the root is
// returned in full.
std::string root_relative_text(const fs::path& root, const fs::path& path) {
  fs::path relative = path;
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end() && p != path.end() && *r == *p; ++r, ++p) {
  }
  if (r == root.end()) {
    relative.clear();
    for (; p != path.end(); ++p) relative /= *p;
  }
  return zorvid_core::path_text(relative.native());
}

zorvid_core::IgnoreCaseLayer frozen_tracked_membership(bool no_ignore, const fs::path& root) {
  if (no_ignore) return nullptr;
  return zorvid_core::git_ignorecase_filter(root.native(), false, false, false, false);
}

WatchSync publish_collected_ignore_matcher(ServerState& state, const fs::path& root,
                                           const std::vector<std::string>& gitignore_files,
                                           const std::vector<std::string>& dot_ignore_files,
                                           const std::vector<std::string>& repo_roots,
                                           const zorvid_core::IgnoreCaseLayer& layer) {
  const std::vector<fs::path> first(gitignore_files.begin(), gitignore_files.end());
  const std::vector<fs::path> second(dot_ignore_files.begin(), dot_ignore_files.end());
  const std::vector<fs::path> repos(repo_roots.begin(), repo_roots.end());
  std::vector<fs::path> sources =
      ignore_sources_of(root, first, second, repos, state.no_require_git);
  // Stamps are taken on both sides of the build, since the rule files can be edited while the
  // matcher is reading them.
  const IgnoreStamps before = ignore_stamps_of(root, sources);
  auto matcher = zorvid_core::build_gitignore_matcher_from_files_with_ignorecase(
      root.native(), gitignore_files, dot_ignore_files, repo_roots, state.no_require_git, layer);
  IgnoreStamps after = ignore_stamps_of(root, sources);
  const bool stable = before == after;
  *state.ignore_stamps.write() = std::move(after);
  *state.ignore_sources.write() = std::move(sources);
  {
    // Both locks are held together, matcher first, so the fingerprint and the matcher it describes
    // change as a pair. The fingerprint is read before the matcher is moved away.
    auto installed = state.ignore_matcher.write();
    auto fingerprint = state.tracked_fingerprint.lock();
    if (matcher) {
      *fingerprint = matcher->tracked_membership_fingerprint();
    } else {
      fingerprint->reset();
    }
    *installed = std::move(matcher);
  }
  state.subscriptions_deferred.store(false);
  WatchSync sync = sync_watch_registrations(state, root);
  if (!stable) {
    trace(
        "[trace] warning: an ignore rules file changed while the matcher was being built; "
        "scheduling a refresh\n");
    state.request_ignore_rules_refresh();
  }
  return sync;
}

// Returns the trigrams of the text as written, plus those of an ASCII-lowercased copy if it has
// any capital: "Foo" yields both "Foo" and "foo". The two lists are simply joined, so the result
// may hold duplicates and is not sorted as a whole.
std::vector<std::uint32_t> overlay_trigrams(std::string_view text) {
  std::vector<std::uint32_t> trigrams = zorvid_core::trigram::extract(text);
  if (std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    std::string lowered(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const std::vector<std::uint32_t> folded = zorvid_core::trigram::extract(lowered);
    trigrams.insert(trigrams.end(), folded.begin(), folded.end());
  }
  return trigrams;
}

zorvid_core::Expected<OverlayExtraction, std::string> extract_for_overlay(
    const fs::path& root, const fs::path& path, std::optional<std::uint64_t> max_filesize) {
  fail_overlay_extraction_for_tests(root, path);
  auto opened = open_within_root(root, path);
  if (!opened) return zorvid_core::unexpected(std::move(opened.error()));
  const int fd = opened->get();
  auto before = zorvid_core::read_file_metadata_at(fd, "", false);
  if (!before) return zorvid_core::unexpected(before.error().display());
  if (!S_ISREG(before->stx_mode)) {
    return zorvid_core::unexpected(std::string("not a regular file"));
  }
  const zorvid_core::FileVersion version = zorvid_core::file_version(*before);

  // Read to the end, within the limit; the size from the metadata only sizes the first buffer.
  std::string bytes;
  // A 5 MiB file reserves only 1 MiB here, and the string grows as data arrives.
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(version.size, kFirstBufferCap)));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return zorvid_core::unexpected(std::string("file read failed"));
    }
    if (n == 0) break;
    // Checked before appending, so the buffer never exceeds the limit. With a limit of 100000, a
    // first chunk of 65536 fits, and a second full one would make 131072 and is refused; exactly
    // 100000 passes.
    if (max_filesize && bytes.size() + static_cast<std::size_t>(n) > *max_filesize) {
      return zorvid_core::unexpected(std::string("file grew past the configured size limit"));
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }

  // Still the same file at the same path, holding exactly the bytes read.
  auto after = zorvid_core::read_file_metadata_at(fd, "", false);
  if (!after) return zorvid_core::unexpected(after.error().display());
  // The descriptor keeps pointing at the old file after a rename replaces it, so the path is
  // looked up again as well.
  auto at_path = zorvid_core::read_file_metadata(path.native(), false);
  if (!at_path) return zorvid_core::unexpected(at_path.error().display());
  if (!(zorvid_core::file_version(*after) == version) ||
      !(zorvid_core::file_version(*at_path) == version) || version.size != bytes.size()) {
    return zorvid_core::unexpected(std::string("file changed during indexing"));
  }
  *opened = zorvid_core::ScopedFd();

  OverlayExtraction out;
  out.path = root_relative_text(root, path);
  out.version = version;
  const zorvid_core::DecodedBytes decoded = zorvid_core::decode_for_index(bytes);
  const std::string_view text = decoded.view();
  // A binary file is a success, not an error: it keeps its path and version, but its trigrams and
  // content id stay at their defaults.
  if (zorvid_core::trigram::is_binary(text)) {
    out.binary = true;
    return out;
  }
  out.trigrams = overlay_trigrams(text);
  out.content_id = zorvid_core::ContentId::from_indexed_bytes(text);
  return out;
}

}  // namespace zorvid::serve
