// server_client.h: the search client's side of a running index server. search_via_server asks
// the server to run one search target's search and prints the rows through the run's
// OutputWriter; list_files_via_server asks it for the indexed paths of a --files target. Both
// open one loopback connection per call to the port of a trusted discovery record
// (serve::connect_to_server), give connecting, sending the request and each read of the reply
// serve::reply_read_timeout() (300 s), counted only while the client waits on the server, and
// close it on return. A server with no descriptor to spare for the connection refuses it at
// once; the request is then made again on new connections for a few seconds, and a client
// still refused is told so (`refused`), since the index on disk is behind the running server.
//
// Runs on the search mode's thread; keeps nothing between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/app_error.h"
#include "base/error.h"
#include "output/output.h"
#include "searcher/prepared_search.h"
#include "searcher/search_options.h"
#include "rpc/serve_info.h"
#include "search/listed_paths.h"

namespace zorvid::search {

// Per-file counts of a search reply's "file_stats".
struct FileMatchStats {
  std::string file;  // relative to the index root
  std::uint64_t matches = 0;
  std::uint64_t matched_lines = 0;
  friend bool operator==(const FileMatchStats&, const FileMatchStats&) = default;
};

// Reads "file_stats": an array whose entries are objects with "file", "matches" and
// "matched_lines" (other keys ignored) or arrays of exactly those three values in that order.
// A missing or mistyped field, or a value that is not an array, is a Json error.
zorvid_core::Result<std::vector<FileMatchStats>> read_file_stats(const nlohmann::json& value);

// The "params" of the "search" request that asks a server for the search of one target: the
// patterns (`patterns`, as the run read them), the matcher's switches, the per-file settings
// the run derived, the rows the output needs, the filters and the target's scope.
nlohmann::json search_params(const PreparedSearch& search, const std::vector<std::string>& patterns,
                             const IndexScope& scope);

// Why search_via_server did not finish. While `may_fall_back` is true nothing reached the
// writer and the caller prints "Server unavailable or index coverage not ready, falling back to
// local index" and searches the local index; once it is false rows have been handed to the
// writer (the failure is then a write failure) and searching again would print them twice, so
// the caller ends the target with `error` like any failed search.
// Every error reply is such a failure, -32602 (parameters refused) included.
// `refused` marks the one failure the local index must not answer: the server runs, and so has
// moved past the index on disk, but had no descriptor to spare for the connection however
// often it was asked for kConnectionWait (serve::attempt_until_admitted). Nothing was printed
// then, and the caller answers from the files themselves.
struct ServerSearchFailure {
  AppError error;
  bool may_fall_back = true;
  bool refused = false;
};

template <typename T>
using ServerSearchResult = zorvid_core::Expected<T, ServerSearchFailure>;

// Runs one target's search on the server announced by `info` (from serve::ServerInfo::load of
// the index directory) and prints its rows, counts, file names or binary notes through
// `writer`, whose path display the caller has set for the target (rows carry paths relative to
// the target, so a target "sub" below the root prints "sub/a.rs" with the prefix "sub/").
//   target            the canonical target path
//   root, scope       where the target lies in the index (the root and scope the driver
//                     resolved for it); the request's "scope" is the prefix of a Dir scope
//   search            the run's prepared search: its patterns (their read error makes the
//                     call fall back without connecting), case decision, match options and
//                     settings give every request parameter
// Returns whether any row remained after the client's own filtering (binary files of a
// directory search, --max-depth, the scope). A reply whose rows stay within the client's
// hold-back bound is read and checked whole (envelope, "hidden_complete", every row's "file",
// and with --stats its "file_stats") before anything is printed, and its failure may fall
// back; a longer one is printed as it arrives, and its failure after that ends the target
// with "the server's answer broke off after part of it was printed: {cause}" (may_fall_back
// false). A "file" that is not index-relative (empty, absolute, or with an empty, "." or ".."
// component) makes the reply unusable: "server returned a file path that is not
// index-relative". With --stats and an "elapsed_ms" in the reply, prints "{} matches ({}
// matched lines) in {:.1}ms (via server)" to standard error after flushing standard output.
// Flushes the writer.
ServerSearchResult<bool> search_via_server(const serve::ServerInfo& info,
                                           const std::filesystem::path& target,
                                           const std::filesystem::path& root,
                                           const IndexScope& scope, const PreparedSearch& search,
                                           output::OutputWriter& writer);

// Why list_files_via_server gave no paths; `refused` as for a search: the listing then comes
// from a walk, never from the index on disk.
struct ServerListingFailure {
  AppError error;
  bool refused = false;
};

// The paths of the "files" reply for `scope` (a File scope asks for the whole index), in the
// server's order, relative to the index root. `hidden` includes paths the index's visibility
// record hides. Fails, returning no paths at all, on a connection, read or JSON failure, an
// error reply ("server error: {}"), "server response did not contain a result", "server does
// not support complete hidden-file coverage", "server response did not contain files",
// "server returned a non-string file path" and "server returned a file path that is not
// index-relative" (as for a search reply). A connection refused for want of a descriptor is
// asked for again as a search's is.
zorvid_core::Expected<ListedPaths, ServerListingFailure> list_files_via_server(
    const serve::ServerInfo& info, const IndexScope& scope, bool hidden);

// The line a search or a listing prints (unless told to keep quiet) when it goes on without a
// server that refused it: "warning: the server had no descriptor to spare for this connection
// in 3 s - {going_on} filesystem, since the index on disk may lack changes the server holds"
// and a newline, `going_on` "scanning" or "walking".
std::string refused_connection_warning(std::string_view going_on);

// What a search or a listing prints before it scans or walks the tree because the index
// directory's lock is held by a process that may be a server ahead of the index on disk, while
// nothing shows its port (serve::ServerPresence::Kind::Unproven): "Server unavailable or index
// coverage not ready, falling back to local index" and a newline; with `notes`, where the
// record's server answered without naming the index directory it serves, also "note: the
// server on port {} does not say which index directory it serves (an earlier release's);
// restart `zorvid serve` with this release to let searches use it" and a newline.
std::string unproven_server_text(const serve::ServerPresence& presence, bool notes);

// Succeeds exactly when the reply's result holds "hidden_complete": true; otherwise "server
// does not support complete hidden-file coverage".
AppResult<void> require_server_coverage(const nlohmann::json& result);

// ---------------------------------------------------------------------------------------------
// For this module's tests only: conveniences over the functions above and inner steps the
// program does not call on its own.

// (matches, matched_lines) of a reply without "file_stats": a "binary" row adds its "lines" to
// both; a "match" row adds its number of "spans" to matches, and matched_lines counts the
// distinct (file, line) pairs of match rows.
std::pair<std::uint64_t, std::uint64_t> count_reported_matches(
    std::span<const nlohmann::json> rows);

}  // namespace zorvid::search
