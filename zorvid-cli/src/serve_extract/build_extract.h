// serve_extract/: the walk and the extraction of files that builds, stale checks and merges
// share. It uses serve_watch (a new ignore matcher brings the registrations in line) and
// serve_state; serve_reconcile and every folder above it may use it.
//
// build_extract.h: what the server's own index builds share: the root-relative text of a path,
// the frozen tracked-file layer of the root, the publication of the ignore matcher a walk
// collected, and the extraction of one file for the in-memory overlay (opened beneath the root
// without following links, read within the size limit, checked unchanged, decoded, its trigram
// list and content identity). The extraction takes no lock of the state and runs on pool
// threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "discovery/file_stamp.h"
#include "discovery/walker.h"
#include "index/evidence.h"
#include "serve_state/server_state.h"
#include "serve_watch/watch_registry.h"

namespace zorvid::serve {

namespace fs = std::filesystem;

// The path with the canonical root removed as a leading component prefix (the whole path when
// it does not lie under the root), as UTF-8 with U+FFFD for invalid sequences, "\" turned "/".
std::string root_relative_text(const fs::path& root, const fs::path& path);

// The root's case-insensitive tracked-file layer as it is now; none with `no_ignore` or when
// the repository asks for none.
zorvid_core::IgnoreCaseLayer frozen_tracked_membership(bool no_ignore, const fs::path& root);

// Builds the matcher of the given ignore files and repositories (a walk's lists) and installs
// it (with its tracked-membership fingerprint) as the server's matcher, with the list of files
// it reads and their stamps; the matcher is no longer pending afterwards. Then brings the watch
// registrations in line with the new rules and answers what that subscribed. A rules file that
// changed while the matcher was built (its stamps before and after differ) asks for an
// ignore-rules refresh.
WatchSync publish_collected_ignore_matcher(ServerState& state, const fs::path& root,
                                           const std::vector<std::string>& gitignore_files,
                                           const std::vector<std::string>& dot_ignore_files,
                                           const std::vector<std::string>& repo_roots,
                                           const zorvid_core::IgnoreCaseLayer& layer);

// A seam for tests that must change the tree after a build has read it: while the installed
// test hook (serve_state/test_hooks.h) holds the build, it waits here once its reads are done
// (printing "[trace] build held after its reads" first). Nothing happens without the hook.
void hold_build_for_tests();

// A seam for tests of a build job that fails: an extraction of a path the installed test hook
// names throws std::bad_alloc, as an allocation failure inside the job would. Nothing happens
// without the hook.
void fail_overlay_extraction_for_tests(const fs::path& root, const fs::path& path);

// One file read for the overlay.
struct OverlayExtraction {
  std::string path;                     // root-relative text
  zorvid_core::FileVersion version;     // taken before the read, confirmed after it
  bool binary = false;                  // binary content: no trigrams, no content id
  std::vector<std::uint32_t> trigrams;  // raw trigrams, then those of the ASCII-lowercased text
  std::optional<zorvid_core::ContentId> content_id;
};

// Reads `path` (absolute, below `root`) for the overlay. The first buffer is the file's size,
// at most 1 MiB. Errors: the open or metadata error's text, "file grew past the configured size
// limit", "file read failed", "file changed during indexing".
zorvid_core::Expected<OverlayExtraction, std::string> extract_for_overlay(
    const fs::path& root, const fs::path& path, std::optional<std::uint64_t> max_filesize);

// The trigram list the overlay receives for a decoded text: extract(text), followed by
// extract(lowercased text) when ASCII lowercasing changes it (no duplicate removal).
std::vector<std::uint32_t> overlay_trigrams(std::string_view text);

}  // namespace zorvid::serve
