#include "search/search.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <system_error>

#include "text/encoding.h"
#include "base/error.h"
#include "base/mapped_file.h"
#include "index/dir_lock.h"
#include "searcher/glob_filter.h"
#include "search/enclosing_index.h"
#include "search/scan.h"
#include "index/publication.h"
#include "search/search_local.h"
#include "search/search_paths.h"
#include "searcher/search_settings.h"
#include "rpc/serve_info.h"
#include "search/server_client.h"
#include "sys/run_state.h"

namespace zorvid::search {

namespace {

std::string shown(const fs::path& dir) {
  return strip_verbatim_prefix(zorvid_core::lossy_utf8_into(dir.native(), nullptr));
}

// Whether the index directory holds an index. A publication moves lookup.bin aside for a
// moment while it holds the directory's lock, so a missing file is looked for once more under
// that lock before the search goes on without the index. One cut short may have left it aside:
// its journal says there is an index, which opening the index turns down with its warning.
bool index_present(const fs::path& index_dir) {
  if (metadata_readable(index_dir / "lookup.bin")) return true;
  if (zorvid_core::find_publication_journals(index_dir) == zorvid_core::JournalsFound::Some) {
    return true;
  }
  const zorvid_core::IndexDirLock reading = zorvid_core::IndexDirLock::shared(index_dir);
  return reading.held() && metadata_readable(index_dir / "lookup.bin");
}

// The warning and note of a directory target without an index, before its scan. The note
// names the index of a tree above the target when there is one, and the --index-path that uses
// it; an index built here would answer for the target alone, unkept by that tree's builds and
// server. A target that cannot be read has no index to miss: the scan names it.
void warn_missing_index(const fs::path& canonical, const fs::path& index_dir,
                        bool index_path_given) {
  const zorvid_core::ScopedFd readable(
      ::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.valid()) return;
  const std::string dir = shown(index_dir);
  std::string text =
      "warning: no index at " + dir + " - scanning every file (slow on large trees)\n";
  if (index_path_given) {
    text += "note: build one with `zorvid index --index-path " + dir + "`\n";
  } else if (std::optional<std::string> enclosing = enclosing_index_note(canonical)) {
    text += *enclosing;
  } else {
    text +=
        "note: if a server is running with `--index-path <dir>`, pass the same --index-path "
        "here; otherwise build an index with `zorvid index`\n";
  }
  write_stderr(text);
}

}  // namespace

AppResult<bool> run(const fs::path& target, const std::optional<fs::path>& index_path,
                    const PreparedSearch& search, output::OutputWriter& writer) {
  const SearchOptions& options = search.options();
  const auto start = std::chrono::steady_clock::now();
  writer.counters().matches = 0;
  writer.counters().matched_lines = 0;

  std::error_code ec;
  const fs::path canonical = fs::canonical(target, ec);
  if (ec) {
    // A target that vanished since the command line looked at it counts as no match.
    if (ec == std::errc::no_such_file_or_directory) return false;
    return unexpected(AppError(target.native() + ": " + zorvid_core::os_error_text(ec.value())));
  }
  const fs::path index_dir = index_path ? *index_path : default_index_dir(canonical);
  auto scan = [&] { return brute_force_search(canonical, index_dir, search, writer); };

  // A file target, and the decoding options, go to the scan before the globs are looked at:
  // the scan reports a glob error after its own checks.
  const bool decoding = options.encoding.kind() != zorvid_core::EncodingMode::Kind::Auto ||
                        options.text || options.binary;
  if (!fs::is_directory(canonical, ec) || decoding) return scan();
  if (!search.globs()) return unexpected(search.globs().error());
  if (search.index_bypass() == IndexBypass::Selection) return scan();

  if (auto served = server_attempt(canonical, index_dir, search, writer)) {
    return std::move(*served);
  }

  if (!index_present(index_dir)) {
    if (!options.quiet) warn_missing_index(canonical, index_dir, index_path.has_value());
    return scan();
  }
  return local_index_search(canonical, index_dir, search, writer, start);
}

std::optional<AppResult<bool>> server_attempt(const fs::path& canonical_target,
                                              const fs::path& index_dir,
                                              const PreparedSearch& search,
                                              output::OutputWriter& writer) {
  const SearchOptions& options = search.options();
  // A server searches its own index, so it cannot honour these.
  if (search.index_bypass() != IndexBypass::None) return std::nullopt;
  // A record counts only while a server holds the directory: one left over, or copied from
  // another tree's index, names no server of this one, and nothing is asked of it.
  serve::ServerPresence presence = serve::find_server(index_dir);
  if (presence.kind == serve::ServerPresence::Kind::None) return std::nullopt;
  // A server answers from its index: one that describes another tree is passed over here, and
  // the local index search says why. The tree is the one the server says it serves, where the
  // index on disk records another (built into the directory under it).
  IndexPlace place =
      place_for_server(place_in_index(index_dir, canonical_target), canonical_target, presence);
  if (!server_may_answer(place, index_dir)) return std::nullopt;
  if (!place.served && target_left_out(place, index_dir)) {
    return brute_force_search(canonical_target, index_dir, search, writer);
  }
  if (effective_passthru(options) || options.files_without_match || options.include_zero) {
    // The server is not asked for files without a match or for every line, and the index on
    // disk lacks what it has taken in and not yet saved: only the files themselves answer as
    // freshly as the server, also where the client cannot tell whether one holds the directory
    // (another user's, whose lock it may not open).
    return brute_force_search(canonical_target, index_dir, search, writer);
  }
  // Where the lock does not show its holder's port, the record's server is asked whether it
  // serves this directory. Where nothing shows it, the holder may be a server ahead of the
  // index on disk: only the files themselves answer as freshly.
  presence = serve::identify_server(index_dir, std::move(presence));
  if (presence.kind == serve::ServerPresence::Kind::Unproven) {
    write_stderr(unproven_server_text(presence, !options.quiet && !options.no_messages));
    return brute_force_search(canonical_target, index_dir, search, writer);
  }
  // A server that names no port the client may take (another user's, one starting, which has
  // taken in nothing yet) is not asked; the index on disk answers, as it answers without one.
  if (presence.kind != serve::ServerPresence::Kind::Live) return std::nullopt;
  // A server found by its answer said which root it serves there.
  if (!place.served) place = place_for_server(std::move(place), canonical_target, presence);
  if (place.kind != IndexPlace::Kind::Within) return std::nullopt;
  const ResolvedScope& resolved = *place.resolved;
  auto served = search_via_server(*presence.record, canonical_target, resolved.root,
                                  resolved.scope, search, writer);
  if (served) return AppResult<bool>(*served);
  // Once rows were printed, searching again would print them twice.
  if (!served.error().may_fall_back) return AppResult<bool>(unexpected(served.error().error));
  if (served.error().refused) {
    // The server runs and holds changes the index on disk lacks: only the files themselves
    // answer as freshly.
    if (!options.quiet && !options.no_messages) {
      write_stderr(refused_connection_warning("scanning"));
    }
    return brute_force_search(canonical_target, index_dir, search, writer);
  }
  write_stderr("Server unavailable or index coverage not ready, falling back to local index\n");
  return std::nullopt;
}

}  // namespace zorvid::search
