#include "commands/status.h"

#include <cerrno>
#include <system_error>

#include "index/dir_lock.h"
#include "index/meta.h"
#include "index/path_index.h"
#include "index/publication.h"
#include "index/reader.h"
#include "search/enclosing_index.h"
#include "search/search_local.h"
#include "search/search_paths.h"
#include "text/encoding.h"

namespace zorvid::status {

namespace fs = std::filesystem;
using nlohmann::json;
using zorvid_core::Error;
using zorvid_core::Result;

namespace {

std::string display(const fs::path& path) {
  return zorvid_core::lossy_utf8_into(path.native(), nullptr);
}

// Reads the members of one result object, keeping the first failure; later reads after a
// failure return defaults and are discarded with the record.
class MemberReader {
 public:
  explicit MemberReader(const json& object) : object_(object) {}

  // Required, never null.
  std::uint64_t count(const char* name) {
    const json* v = find(name, true);
    return v != nullptr ? as_count(name, *v).value_or(0) : 0;
  }
  bool flag(const char* name) {
    const json* v = find(name, true);
    return v != nullptr ? as_flag(name, *v).value_or(false) : false;
  }
  // 0 or false when missing; null is an error.
  std::uint64_t count_or_zero(const char* name) {
    const json* v = find(name, false);
    return v != nullptr ? as_count(name, *v).value_or(0) : 0;
  }
  bool flag_or_false(const char* name) {
    const json* v = find(name, false);
    return v != nullptr ? as_flag(name, *v).value_or(false) : false;
  }
  // Absent when missing or null.
  std::optional<std::uint64_t> optional_count(const char* name) {
    const json* v = find(name, false);
    return v != nullptr && !v->is_null() ? as_count(name, *v) : std::nullopt;
  }
  std::optional<bool> optional_flag(const char* name) {
    const json* v = find(name, false);
    return v != nullptr && !v->is_null() ? as_flag(name, *v) : std::nullopt;
  }
  std::optional<std::string> optional_text(const char* name) {
    const json* v = find(name, false);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
      fail(name, *v, "a string");
      return std::nullopt;
    }
    return v->get<std::string>();
  }

  std::optional<CoverageGap> optional_gap(const char* name) {
    const json* v = find(name, false);
    if (v == nullptr || v->is_null()) return std::nullopt;
    const auto path = v->is_object() ? v->find("path") : v->end();
    const auto error = v->is_object() ? v->find("error") : v->end();
    if (path == v->end() || error == v->end() || !path->is_string() || !error->is_string()) {
      fail(name, *v, "an object of the texts `path` and `error`");
      return std::nullopt;
    }
    return CoverageGap{path->get<std::string>(), error->get<std::string>()};
  }

  const std::optional<Error>& error() const { return error_; }

 private:
  const json* find(const char* name, bool required) {
    const auto it = object_.find(name);
    if (it != object_.end()) return &*it;
    if (required && !error_) error_ = Error::json(std::string("missing field `") + name + "`");
    return nullptr;
  }
  std::optional<std::uint64_t> as_count(const char* name, const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    fail(name, v, "u64");
    return std::nullopt;
  }
  std::optional<bool> as_flag(const char* name, const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    fail(name, v, "a boolean");
    return std::nullopt;
  }
  void fail(const char* name, const json& v, const char* expected) {
    if (error_) return;
    error_ = Error::json(std::string("invalid type for `") + name + "`: " + v.type_name() +
                         ", expected " + expected);
  }

  const json& object_;
  std::optional<Error> error_;
};

std::uint64_t unix_now(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

AppResult<void> write_out(output::Sink& out, const std::string& text) {
  if (const int err = out.write(text); err != 0) return unexpected(AppError::os(err));
  return {};
}

// What the command learnt of a server that holds the index directory (or may): its record
// where it reads, and its report (with a note where it cannot be shown to serve the directory),
// or else the "Server:" line of the report from the disk.
struct ServerAnswer {
  serve::ServerInfo info;
  std::optional<StatusResult> status;
  std::string line;
  std::string note;
  std::optional<serve::ServedDir> root;  // the root its answer says it serves
};

constexpr const char* kDiskFigures = "the figures above are the index on disk's";

// The line under the report of a server that answers without saying which index directory it
// serves: a server of an earlier release, whose searches scan.
constexpr const char* kNotShownToServe =
    "  Note:       it cannot be shown to serve this index directory (a server of an earlier "
    "release does not say which it serves); searches scan the tree until `zorvid serve` is "
    "restarted with this release\n";

// " (pid N)" of a server whose record reads, else nothing.
std::string pid_text(const std::optional<serve::ServerInfo>& record) {
  return record ? " (pid " + std::to_string(record->pid) + ")" : std::string();
}

// The "Server:" line of a server that holds the directory and gives no report (its pid where
// its record reads): never "not running", which would send the user to start a second one.
std::string running_line(const std::optional<serve::ServerInfo>& record, const std::string& why) {
  return "  Server:     running" + pid_text(record) + ", " + why + "; " + kDiskFigures + "\n";
}

// The report in a server's "status" result, or the line that says why there is none.
ServerAnswer read_answer(serve::ServerInfo info, const json& result) {
  ServerAnswer answer{std::move(info), std::nullopt, {}, {}, serve::served_root(result)};
  auto status = StatusResult::from_json(result);
  if (!status) {
    answer.line = running_line(answer.info, "did not answer usably: " + status.error().display());
    return answer;
  }
  answer.status = std::move(*status);
  return answer;
}

// The server's answer to one "status" request: its report, or the line that says why there is
// none (it had no descriptor to spare for the connection however often it was asked, it was not
// asked, or its answer was unusable).
ServerAnswer ask_for_status(serve::ServerInfo info) {
  ServerAnswer answer{info, std::nullopt, {}, {}, std::nullopt};
  if (auto trusted = serve::check_trusted(info); !trusted) {
    answer.line = running_line(info, "not asked: " + trusted.error().message());
    return answer;
  }
  auto request = serve::request_line("status", nullptr);
  auto reply = request ? serve::attempt_until_admitted(
                             [&] { return serve::call(info, *request, kServerTimeout); })
                       : AppResult<json>(unexpected(request.error()));
  if (!reply) {
    answer.line = running_line(info, "did not answer: " + reply.error().message());
    return answer;
  }
  if (serve::refused_for_want_of_a_descriptor(*reply)) {
    answer.line = std::string("  Server:     running, with no connection to spare (") +
                  kDiskFigures + ")\n";
    return answer;
  }
  auto result = serve::reply_result(std::move(*reply), "no result in response");
  if (!result) {
    answer.line = running_line(info, "did not answer usably: " + result.error().message());
    return answer;
  }
  return read_answer(std::move(info), *result);
}

// The "Server:" line of a server that gives no report of its own for the directory: one that
// holds it, or may, without a port shown to be its own, or that is not listening yet.
std::string unreported_line(const serve::ServerPresence& presence) {
  using Answer = serve::ServerPresence::Answer;
  if (presence.kind == serve::ServerPresence::Kind::Possible) {
    return "  Server:     may be running" + pid_text(presence.record) + " (" + presence.why +
           "); " + kDiskFigures + "\n";
  }
  // A record whose server serves another directory names that server's pid, not the holder's.
  return running_line(presence.answer == Answer::OtherDirectory ? std::nullopt : presence.record,
                      presence.why);
}

constexpr const char* kNotHeld = "which does not hold this directory";

// The "Server:" line of a server that holds the index directory for a tree that `root` is not
// part of (the index on disk may record `root` all the same: built into the directory under the
// server): it answers nothing for `root`. The tree is named as the server names it.
ServerAnswer serving_another_tree(serve::ServerPresence presence) {
  const std::optional<serve::ServedDir> served = serve::ask_served_root(presence);
  const std::string tree =
      served && !served->path.empty() ? "`" + served->path + "`" : std::string("another tree");
  ServerAnswer answer;
  answer.line = running_line(presence.record, "serving " + tree + ", " + kNotHeld);
  return answer;
}

// Asks the server that holds the index directory (`presence`) for its status; nothing when none
// does (a record left over, or copied, names no server and nothing is asked). A server whose
// lock does not show its port is asked by its record which directory it serves
// (serve::identify_server), and that answer is its report: with a note where it does not say (an
// earlier release's).
std::optional<ServerAnswer> query_server(const fs::path& index_dir,
                                         serve::ServerPresence presence) {
  using Kind = serve::ServerPresence::Kind;
  presence = serve::identify_server(index_dir, std::move(presence));
  if (presence.kind == Kind::None) return std::nullopt;
  if (presence.kind == Kind::Live) {
    if (presence.status) return read_answer(std::move(*presence.record), *presence.status);
    return ask_for_status(std::move(*presence.record));
  }
  if (presence.answer == serve::ServerPresence::Answer::NoDirectory) {
    ServerAnswer answer = read_answer(std::move(*presence.record), *presence.status);
    if (answer.status) answer.note = kNotShownToServe;
    return answer;
  }
  ServerAnswer answer;
  answer.line = unreported_line(presence);
  return answer;
}

// The report of the server that holds the index directory for `root`, or the "Server:" line of
// the report from the disk; nothing when no server holds it. The tree is the one the server
// says it serves (its lock's mark, or its answer), which the index on disk (`disk`) may not
// record: the server answers for its own tree whatever was built into the directory under it.
std::optional<ServerAnswer> report_of_server(const fs::path& index_dir, const fs::path& root,
                                             const search::IndexPlace& disk) {
  serve::ServerPresence presence = serve::find_server(index_dir);
  if (presence.kind == serve::ServerPresence::Kind::None) return std::nullopt;
  search::IndexPlace place = search::place_for_server(disk, root, presence);
  if (!search::server_may_answer(place, index_dir) && !place.served &&
      presence.kind == serve::ServerPresence::Kind::Unproven) {
    // Its answer says which root it serves, which the index on disk may not record.
    presence = serve::identify_server(index_dir, std::move(presence));
    place = search::place_for_server(disk, root, presence);
  }
  if (!search::server_may_answer(place, index_dir)) {
    if (place.served) return serving_another_tree(std::move(presence));
    return std::nullopt;
  }
  std::optional<ServerAnswer> answer = query_server(index_dir, presence);
  if (!answer || !answer->status) return answer;
  if (!place.served && answer->root) {
    place = search::place_for_served_root(std::move(place), root, answer->root->identity);
    if (place.kind != search::IndexPlace::Kind::Within) {
      ServerAnswer other;
      other.line = running_line(answer->info, "serving `" + answer->root->path + "`, " + kNotHeld);
      return other;
    }
  }
  // A directory the index holds nothing of is scanned, whatever the server covers.
  if (!place.served && search::target_left_out(place, index_dir)) {
    answer->status->hidden_complete = false;
    answer->status->coverage_gap.reset();
  }
  return answer;
}

// "complete" when the metadata, the file table, the postings and the filename index describe
// one index generation that covers hidden paths; failures to read the filename index and the
// file table are warned about, and so are postings that are not the ones meta.json stamped,
// for which searches warn and scan.
bool hidden_coverage_complete(const fs::path& index_dir, const zorvid_core::IndexMeta& meta,
                              output::Sink& err) {
  auto warn = [&](const std::string& why) {
    err.write("warning: index coverage unavailable (" + why + ")\n");
  };
  auto filename_index = zorvid_core::read_filename_index(index_dir);
  if (!filename_index) warn(filename_index.error().display());
  auto reader = zorvid_core::IndexReader::open(index_dir);
  if (!reader) warn(reader.error().display());
  if (!filename_index || !*filename_index || !(*filename_index)->visibility || !reader) {
    return false;
  }
  if (meta.postings_stamp) {
    if (auto changed =
            zorvid_core::postings_change(*meta.postings_stamp, reader->postings_stamp())) {
      warn(*changed + "; rebuild with `zorvid index`");
      return false;
    }
  }
  const zorvid_core::FilenameVisibility& header = *(*filename_index)->visibility;
  const zorvid_core::Blake3Hash& table_id = reader->file_table_id();
  return meta.version == zorvid_core::IndexMeta::kVersion && meta.complete &&
         meta.hidden_complete && meta.file_table_id == table_id && header.hidden_complete &&
         header.file_table_id == table_id;
}

// Whether the index may answer for `root`, as a search of it finds: not when it describes
// another tree (a copy found away from the tree it was built for, which searches pass over
// silently) or holds nothing below `root` (a directory the build left out), nor when the root it
// records cannot be this tree (a copy of a tree that is gone, or a directory inside a tree renamed
// away from its index), which is warned about.
bool trusted_for_root(search::IndexPlace place, const zorvid_core::IndexMeta& meta,
                      const fs::path& dir, const fs::path& root, output::Sink& err) {
  if (place.kind == search::IndexPlace::Kind::Unsettled) {
    // A reader that does not open is warned about with the coverage.
    auto reader = zorvid_core::IndexReader::open(dir);
    if (reader) {
      place = search::place_in_opened_index(search::recorded_root(meta), dir, root, *reader);
    }
  }
  if (place.kind == search::IndexPlace::Kind::Outside) return false;
  // A directory the index holds nothing of (left out of the build) is scanned, silently.
  if (search::target_left_out(place, dir)) return false;
  if (place.kind != search::IndexPlace::Kind::Foreign) return true;
  err.write("warning: index coverage unavailable (" + search::foreign_index_text(place, dir, root) +
            "; rebuild with `zorvid index`)\n");
  return false;
}

// Looks for publications of `dir` as a search does, with `reading` the directory's shared lock
// (or the wait for it that ran out), and warns as the search warns: of a build or publication
// in progress (one that holds the lock past the wait, or moves files without it), or of one
// cut short. Moving stands for every publication in progress.
zorvid_core::JournalsFound look_for_publications(const fs::path& dir,
                                                 const zorvid_core::IndexDirLock& reading,
                                                 output::Sink& err) {
  using zorvid_core::JournalsFound;
  using Reason = zorvid_core::UntrustedIndex::Reason;
  const JournalsFound journals = reading.busy()
                                     ? JournalsFound::Moving
                                     : zorvid_core::find_unfinished_publications(dir, reading);
  if (journals == JournalsFound::Moving) {
    err.write(search::untrusted_index_warning({Reason::IndexLocked, std::nullopt, {}}));
  } else if (journals == JournalsFound::Some) {
    err.write(search::untrusted_index_warning({Reason::PublicationUnfinished, std::nullopt, {}}));
  }
  return journals;
}

// The report of a directory without an index: inside a tree with an index of its own, that its
// queries scan and what that index holds of it, in place of the advice to build another index
// inside the tree; elsewhere, how to build one.
std::string no_index_report(const fs::path& root, const fs::path& dir, bool index_path_given) {
  std::string r = "No index found at " + display(dir) + "\n";
  if (!index_path_given) {
    if (auto lines = search::enclosing_index_status(root)) return r + *lines;
  }
  return r + "Run `zorvid index " + display(root) + "` to build one.\n";
}

}  // namespace

Result<StatusResult> StatusResult::from_json(const json& result) {
  if (!result.is_object()) {
    return unexpected(Error::json(std::string("invalid type: ") + result.type_name() +
                                  ", expected struct StatusResult"));
  }
  MemberReader m(result);
  StatusResult s;
  s.num_files = m.count("num_files");
  s.num_trigrams = m.count("num_trigrams");
  s.cache_size = m.count("cache_size");
  s.cache_capacity = m.count("cache_capacity");
  s.watcher_active = m.flag("watcher_active");
  s.watch_mode_requested = m.optional_text("watch_mode_requested");
  s.watch_mode_active = m.optional_text("watch_mode_active");
  s.watch_fallback_reason = m.optional_text("watch_fallback_reason");
  s.watch_budget = m.optional_count("watch_budget");
  s.poll_interval_secs = m.optional_count("poll_interval_secs");
  s.last_reconcile_at = m.optional_count("last_reconcile_at");
  s.last_reconcile_duration_ms = m.optional_count("last_reconcile_duration_ms");
  s.last_reconcile_error = m.optional_text("last_reconcile_error");
  s.reconcile_running = m.flag_or_false("reconcile_running");
  s.reconcile_pending = m.optional_flag("reconcile_pending");
  s.reconcile_overdue = m.optional_flag("reconcile_overdue");
  s.indexing = m.flag_or_false("indexing");
  s.index_progress = m.count_or_zero("index_progress");
  s.index_total = m.count_or_zero("index_total");
  s.hidden_complete = m.optional_flag("hidden_complete");
  s.coverage_gap = m.optional_gap("coverage_gap");
  if (m.error()) return unexpected(*m.error());
  return s;
}

std::string format_timestamp(std::uint64_t seconds, std::chrono::system_clock::time_point now) {
  const std::uint64_t current = unix_now(now);
  const std::uint64_t age = current > seconds ? current - seconds : 0;
  if (age < 60) return std::to_string(age) + "s ago";
  if (age < 3600) return std::to_string(age / 60) + "m ago";
  if (age < 86400) return std::to_string(age / 3600) + "h ago";
  return std::to_string(age / 86400) + "d ago";
}

std::string format_timestamp(std::uint64_t seconds) {
  return format_timestamp(seconds, std::chrono::system_clock::now());
}

std::string server_report(const fs::path& root, const serve::ServerInfo& info,
                          const StatusResult& s) {
  std::string r;
  r += "Server status for " + display(root) + "\n";
  r += "  PID:        " + std::to_string(info.pid) + "\n";
  r += "  Port:       " + std::to_string(info.port) + "\n";
  r += "  Files:      " + std::to_string(s.num_files) + "\n";
  r += "  Trigrams:   " + std::to_string(s.num_trigrams) + "\n";
  r += "  Cache:      " + std::to_string(s.cache_size) + "/" + std::to_string(s.cache_capacity) +
       "\n";
  r += std::string("  Watcher:    ") + (s.watcher_active ? "active" : "inactive") + "\n";
  if (s.watch_mode_active) {
    r += "  Watch mode: " + *s.watch_mode_active;
    if (s.watch_mode_requested) r += " (requested: " + *s.watch_mode_requested + ")";
    r += "\n";
  } else if (s.watch_mode_requested) {
    r += "  Requested:  " + *s.watch_mode_requested + "\n";
  }
  if (s.watch_fallback_reason) r += "  Fallback:   " + *s.watch_fallback_reason + "\n";
  if (s.watch_budget) r += "  Watch budget: " + std::to_string(*s.watch_budget) + "\n";
  if (s.poll_interval_secs) {
    r += "  Poll interval: " + std::to_string(*s.poll_interval_secs) + "s (after completion)\n";
  }
  const bool reconcile_line = s.watch_mode_active || s.watch_mode_requested || s.reconcile_running;
  if (reconcile_line) {
    r += std::string("  Reconcile:  ") + (s.reconcile_running ? "running" : "idle") + "\n";
  }
  if (s.last_reconcile_at) {
    r += "  Last successful reconcile: " + format_timestamp(*s.last_reconcile_at) + "\n";
  } else if (reconcile_line) {
    r += "  Last successful reconcile: never\n";
  }
  auto yes_no = [](bool b) { return b ? "yes" : "no"; };
  if (s.reconcile_pending)
    r += std::string("  Reconcile pending: ") + yes_no(*s.reconcile_pending) + "\n";
  if (s.reconcile_overdue)
    r += std::string("  Reconcile overdue: ") + yes_no(*s.reconcile_overdue) + "\n";
  if (s.last_reconcile_duration_ms) {
    r += "  Last reconcile duration: " + std::to_string(*s.last_reconcile_duration_ms) + "ms\n";
  }
  if (s.last_reconcile_error) r += "  Last reconcile error: " + *s.last_reconcile_error + "\n";
  if (s.indexing) {
    r += "  Indexing:   " + std::to_string(s.index_progress) + "/" + std::to_string(s.index_total) +
         " files\n";
  } else {
    r += "  Indexing:   complete\n";
  }
  r += std::string("  Hidden coverage: ") +
       (s.hidden_complete == true ? "complete" : "unavailable (queries scan)") + "\n";
  if (s.hidden_complete != true && s.coverage_gap) {
    r += "  Unreadable: " + s.coverage_gap->path + " (" + s.coverage_gap->error + ")\n";
  }
  return r;
}

AppResult<void> run(const fs::path& path, const std::optional<fs::path>& index_dir,
                    output::Sink& out, output::Sink& err) {
  std::error_code ec;
  const fs::path root = fs::canonical(path, ec);
  // Named as given, as a search names a missing target: a script's misspelt path shows which.
  if (ec) return unexpected(AppError(display(path) + ": " + Error::io(ec).payload()));
  const fs::path dir = index_dir ? *index_dir : search::default_index_dir(root);

  // A server counts only for the root it serves: a copied tree carries the original's
  // serve.json, whose server answers for the original.
  const search::IndexPlace place = search::place_in_index(dir, root);
  std::string server_line = "  Server:     not running\n";
  if (auto answer = report_of_server(dir, root, place)) {
    if (answer->status) {
      return write_out(out, server_report(root, answer->info, *answer->status) + answer->note);
    }
    server_line = std::move(answer->line);
  }

  // A publication cut short leaves files moved aside, which would read as a missing or changed
  // index: its journal is the cause, named as a search names it. The index is read under the
  // directory's shared lock, as a search reads it, so that no publication moves files meanwhile;
  // one that holds the lock past the wait, or moves files without it, is in progress, and the
  // status says so as the search does.
  const zorvid_core::IndexDirLock reading = zorvid_core::IndexDirLock::shared(dir);
  const zorvid_core::JournalsFound journals = look_for_publications(dir, reading, err);
  auto meta = zorvid_core::IndexMeta::load(dir);
  const bool publishing = journals == zorvid_core::JournalsFound::Some ||
                          journals == zorvid_core::JournalsFound::Moving;
  if (!meta && !publishing && meta.error().kind() != Error::Kind::IndexNotFound) {
    // Metadata that cannot be read leaves no index to report on, as a missing one does; the
    // warning tells the damage from an absence.
    err.write("warning: index unusable (meta.json: " + meta.error().display() + ")\n");
  }
  if (!meta) return write_out(out, no_index_report(root, dir, index_dir.has_value()));
  // Complete only when the journals could be looked for and no publication is under way or
  // unfinished.
  const bool complete = !publishing && trusted_for_root(place, *meta, dir, root, err) &&
                        hidden_coverage_complete(dir, *meta, err) &&
                        journals == zorvid_core::JournalsFound::None;
  if (!index_dir) {
    if (auto warning = search::nested_index_warning(root, dir)) err.write(*warning);
  }
  std::string r;
  r += "Index status for " + display(root) + "\n";
  r += "  Files:      " + std::to_string(meta->num_files) + "\n";
  r += "  Trigrams:   " + std::to_string(meta->num_trigrams) + "\n";
  r += "  Created:    " + format_timestamp(meta->created_at) + "\n";
  r += "  Updated:    " + format_timestamp(meta->updated_at) + "\n";
  // A server that holds the directory runs all the same, ahead of these figures.
  r += server_line;
  r += std::string("  Hidden coverage: ") + (complete ? "complete" : "unavailable (queries scan)") +
       "\n";
  return write_out(out, r);
}

AppResult<void> run(const fs::path& path, const std::optional<fs::path>& index_dir) {
  output::FdSink out(1);
  output::FdSink err(2);
  return run(path, index_dir, out, err);
}

}  // namespace zorvid::status
