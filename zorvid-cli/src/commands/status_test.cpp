#include "commands/status.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/mapped_file.h"
#include "index/dir_lock.h"
#include "index/meta.h"
#include "index/ondisk.h"
#include "index/path_index.h"
#include "testing/fake_server.h"
#include "testing/temp_tree.h"

namespace zorvid::status {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zorvid_test::FakeServer;

constexpr std::chrono::system_clock::time_point at(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

TEST(FormatTimestamp, AgesRoundDown) {
  struct Case {
    std::uint64_t t;
    std::int64_t now;
    const char* text;
  };
  const Case cases[] = {
      {1000, 1000 + 59, "59s ago"},
      {1000, 1000 + 60, "1m ago"},
      {1000, 1000 + 3599, "59m ago"},
      {1000, 1000 + 3600, "1h ago"},
      {1000, 1000 + 86399, "23h ago"},
      {1000, 1000 + 86400, "1d ago"},
      {1000, 1000 + 86400 * 400, "400d ago"},
      {5000, 1000, "0s ago"},
      {0, -5, "0s ago"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_timestamp(c.t, at(c.now)), c.text);
  }
}

// What a search prints for an index whose publication was cut short, and the status too.
const char* const kUnfinished =
    "warning: an index publication is unfinished - scanning filesystem; rebuild with "
    "`zorvid index`\n";

// The journal that a publication cut short leaves in the index directory.
void leave_journal(const fs::path& index_dir) {
  fs::create_directories(index_dir / ".retired");
  std::ofstream(index_dir / ".retired/publishing-999999999-0") << "new meta.json\nstaging /x";
}

const char* const kRequired =
    R"({"num_files":12,"num_trigrams":345,"cache_size":6,"cache_capacity":50000,"watcher_active":false)";

TEST(StatusResultFromJson, RequiredOptionalAndDefaultedMembers) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  const std::string required = kRequired;
  const Case cases[] = {
      {"five required members", required + "}", nullptr},
      {"nulls of optional members",
       required + R"(,"watch_budget":null,"last_reconcile_error":null,)"
                  R"("hidden_complete":null,"cache_bytes":1})",
       nullptr},
      {"no watcher_active", R"({"num_files":1,"num_trigrams":1,"cache_size":1,"cache_capacity":1})",
       "JSON error: missing field `watcher_active`"},
      {"null count",
       R"({"num_files":null,"num_trigrams":1,"cache_size":1,"cache_capacity":1,)"
       R"("watcher_active":true})",
       "JSON error: invalid type for `num_files`: null, expected u64"},
      {"null reconcile_running", required + R"(,"reconcile_running":null})",
       "JSON error: invalid type for `reconcile_running`: null, expected a boolean"},
      {"null index_total", required + R"(,"index_total":null})",
       "JSON error: invalid type for `index_total`: null, expected u64"},
      {"negative budget", required + R"(,"watch_budget":-1})",
       "JSON error: invalid type for `watch_budget`: number, expected u64"},
      {"numeric watch mode", required + R"(,"watch_mode_active":3})",
       "JSON error: invalid type for `watch_mode_active`: number, expected a string"},
      {"not an object", "[1]", "JSON error: invalid type: array, expected struct StatusResult"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = StatusResult::from_json(json::parse(c.text));
    if (c.error == nullptr) {
      ASSERT_TRUE(s) << s.error().display();
      StatusResult expected;
      expected.num_files = 12;
      expected.num_trigrams = 345;
      expected.cache_size = 6;
      expected.cache_capacity = 50000;
      EXPECT_EQ(*s, expected);
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), c.error);
  }
}

// A server names what keeps its coverage incomplete in "coverage_gap"; one from before that
// member sends none, and a member of another shape makes the reply unusable, as any other does.
TEST(StatusResultFromJson, CoverageGap) {
  struct Case {
    const char* name;
    const char* members;
    std::optional<CoverageGap> gap;
    const char* error;
  };
  const char* const kObjectError =
      "JSON error: invalid type for `coverage_gap`: object, expected an object of the texts "
      "`path` and `error`";
  const Case cases[] = {
      {"a server that sends none", "", std::nullopt, nullptr},
      {"null", R"(,"coverage_gap":null)", std::nullopt, nullptr},
      {"a gap",
       R"j(,"coverage_gap":{"error":"Permission denied (os error 13)","path":"/t/db","x":1})j",
       CoverageGap{"/t/db", "Permission denied (os error 13)"}, nullptr},
      {"a text", R"(,"coverage_gap":"/t/db")", std::nullopt,
       "JSON error: invalid type for `coverage_gap`: string, expected an object of the texts "
       "`path` and `error`"},
      {"no error", R"(,"coverage_gap":{"path":"/t/db"})", std::nullopt, kObjectError},
      {"a numeric path", R"(,"coverage_gap":{"error":"e","path":1})", std::nullopt,
       kObjectError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = StatusResult::from_json(json::parse(std::string(kRequired) + c.members + "}"));
    if (c.error != nullptr) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->coverage_gap, c.gap);
  }
}

serve::ServerInfo server_record() {
  serve::ServerInfo info;
  info.pid = 4321;
  info.port = 5678;
  return info;
}

TEST(ServerReport, OnlyTheRequiredMembers) {
  auto s = StatusResult::from_json(json::parse(std::string(kRequired) + "}"));
  ASSERT_TRUE(s);
  EXPECT_EQ(server_report("/r", server_record(), *s),
            "Server status for /r\n"
            "  PID:        4321\n"
            "  Port:       5678\n"
            "  Files:      12\n"
            "  Trigrams:   345\n"
            "  Cache:      6/50000\n"
            "  Watcher:    inactive\n"
            "  Indexing:   complete\n"
            "  Hidden coverage: unavailable (queries scan)\n");
}

TEST(ServerReport, EveryLine) {
  StatusResult s;
  s.num_files = 3;
  s.num_trigrams = 4;
  s.cache_size = 1;
  s.cache_capacity = 2;
  s.watcher_active = true;
  s.watch_mode_active = "native";
  s.watch_mode_requested = "auto";
  s.watch_fallback_reason = "too many directories";
  s.watch_budget = 8192;
  s.poll_interval_secs = 30;
  s.reconcile_running = true;
  s.reconcile_pending = false;
  s.reconcile_overdue = true;
  s.last_reconcile_duration_ms = 17;
  s.last_reconcile_error = "disk gone";
  s.indexing = true;
  s.index_progress = 5;
  s.index_total = 9;
  s.hidden_complete = true;
  EXPECT_EQ(server_report("/r", server_record(), s),
            "Server status for /r\n"
            "  PID:        4321\n"
            "  Port:       5678\n"
            "  Files:      3\n"
            "  Trigrams:   4\n"
            "  Cache:      1/2\n"
            "  Watcher:    active\n"
            "  Watch mode: native (requested: auto)\n"
            "  Fallback:   too many directories\n"
            "  Watch budget: 8192\n"
            "  Poll interval: 30s (after completion)\n"
            "  Reconcile:  running\n"
            "  Last successful reconcile: never\n"
            "  Reconcile pending: no\n"
            "  Reconcile overdue: yes\n"
            "  Last reconcile duration: 17ms\n"
            "  Last reconcile error: disk gone\n"
            "  Indexing:   5/9 files\n"
            "  Hidden coverage: complete\n");
}

TEST(ServerReport, ReconcileLinesFollowWhatIsKnown) {
  StatusResult requested_only;
  requested_only.watch_mode_requested = "poll";
  const std::string requested = server_report("/r", server_record(), requested_only);
  EXPECT_NE(requested.find("  Requested:  poll\n  Reconcile:  idle\n"
                           "  Last successful reconcile: never\n"),
            std::string::npos)
      << requested;

  // Neither a watch mode nor a running reconcile: no reconcile line, but a known time shows.
  StatusResult time_only;
  time_only.last_reconcile_at = 0;
  const std::string report = server_report("/r", server_record(), time_only);
  EXPECT_EQ(report.find("  Reconcile:  "), std::string::npos) << report;
  EXPECT_EQ(report.find("never"), std::string::npos) << report;
  EXPECT_NE(report.find("  Last successful reconcile: "), std::string::npos) << report;
}

// The entry that keeps coverage incomplete is named below the coverage line, and only while
// coverage is incomplete.
TEST(ServerReport, CoverageGapLine) {
  struct Case {
    const char* name;
    std::optional<bool> hidden_complete;
    bool gap;
    const char* tail;
  };
  const Case cases[] = {
      {"incomplete, with a gap", false, true,
       "  Hidden coverage: unavailable (queries scan)\n"
       "  Unreadable: /r/db (Permission denied (os error 13))\n"},
      {"coverage unknown, with a gap", std::nullopt, true,
       "  Hidden coverage: unavailable (queries scan)\n"
       "  Unreadable: /r/db (Permission denied (os error 13))\n"},
      {"complete: a gap is not named", true, true, "  Hidden coverage: complete\n"},
      {"incomplete, no gap known", false, false,
       "  Hidden coverage: unavailable (queries scan)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusResult s;
    s.hidden_complete = c.hidden_complete;
    if (c.gap) s.coverage_gap = CoverageGap{"/r/db", "Permission denied (os error 13)"};
    const std::string report = server_report("/r", server_record(), s);
    const std::string tail = c.tail;
    ASSERT_GE(report.size(), tail.size());
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail) << report;
    EXPECT_EQ(report.find("Unreadable") != std::string::npos, c.gap && c.hidden_complete != true);
  }
}

// A sink that records, for the command's standard output and error.
struct Captured {
  std::string out;
  std::string err;
  output::StringSink out_sink{&out};
  output::StringSink err_sink{&err};
};

class StatusCommand : public zorvid_testing::TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    root_ = fs::canonical(root_);
    index_dir_ = root_ / ".zorvid";
  }

  // A published index of `paths` without trigrams, created two hours and updated 90 seconds
  // ago, covering hidden paths; with `extra` also its filename index describing the same table.
  // The root it records is `recorded` when given.
  void write_index(const std::vector<std::string>& paths, bool extra = true,
                   const std::optional<std::string>& recorded = std::nullopt) {
    fs::create_directories(index_dir_);
    auto files = zorvid_core::FileSink::create(index_dir_ / "files.bin");
    ASSERT_TRUE(files);
    ASSERT_TRUE(zorvid_core::ondisk::write_file_table_header(*files));
    for (std::uint32_t i = 0; i < paths.size(); ++i) {
      ASSERT_TRUE(zorvid_core::ondisk::write_file_entry(*files, i, paths[i]));
    }
    ASSERT_TRUE(files->close());
    for (const char* name : {"lookup.bin", "index.bin"}) {
      auto empty = zorvid_core::FileSink::create(index_dir_ / name);
      ASSERT_TRUE(empty && empty->close());
    }
    const auto now = std::chrono::system_clock::now();
    auto meta = zorvid_core::IndexMeta::create(recorded.value_or(root_.string()), paths.size(), 0,
                                               now - std::chrono::hours(2));
    meta.updated_at = meta.created_at + 7200 - 90;
    meta.hidden_complete = true;
    auto id = zorvid_core::read_file_table_id(index_dir_);
    ASSERT_TRUE(id);
    meta.file_table_id = *id;
    ASSERT_TRUE(meta.save(index_dir_));
    if (extra) {
      ASSERT_TRUE(zorvid_core::write_extra_paths_with_visibility(index_dir_, {}, {}, *id, true));
    }
  }

  std::string local_report(const char* coverage,
                           const std::string& server = "not running") const {
    return "Index status for " + root_.string() +
           "\n"
           "  Files:      2\n"
           "  Trigrams:   0\n"
           "  Created:    2h ago\n"
           "  Updated:    1m ago\n"
           "  Server:     " +
           server +
           "\n"
           "  Hidden coverage: " +
           coverage + "\n";
  }

  Captured run_status(std::optional<fs::path> index_dir = std::nullopt) {
    Captured c;
    auto result = run(root_, index_dir, c.out_sink, c.err_sink);
    EXPECT_TRUE(result) << result.error().message();
    return c;
  }

  fs::path index_dir_;
};

TEST_F(StatusCommand, NoIndex) {
  Captured c = run_status();
  EXPECT_EQ(c.out, "No index found at " + index_dir_.string() + "\nRun `zorvid index " +
                       root_.string() + "` to build one.\n");
  EXPECT_EQ(c.err, "");
}

TEST_F(StatusCommand, PathThatCannotBeResolvedIsTheError) {
  Captured c;
  auto result = run(root_ / "missing", std::nullopt, c.out_sink, c.err_sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            (root_ / "missing").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(c.out, "");
}

TEST_F(StatusCommand, LocalReportWithCompleteCoverage) {
  write_index({"a.rs", "b/c.rs"});
  Captured c = run_status();
  EXPECT_EQ(c.out, local_report("complete"));
  EXPECT_EQ(c.err, "");
}

TEST_F(StatusCommand, CoverageNeedsEveryFileOfOneGeneration) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& index_dir);
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {"no filename index", [](const fs::path& d) { fs::remove(d / "files-extra.bin"); }, nullptr},
      {"filename index of the first version",
       [](const fs::path& d) {
         std::ofstream(d / "files-extra.bin", std::ios::binary | std::ios::trunc)
             << std::string("ZRVDXP01") + std::string(8, '\0');
       },
       nullptr},
      {"filename index of another file table",
       [](const fs::path& d) {
         zorvid_core::Blake3Hash other{};
         ASSERT_TRUE(zorvid_core::write_extra_paths_with_visibility(d, {}, {}, other, true));
       },
       nullptr},
      {"filename index without hidden coverage",
       [](const fs::path& d) {
         auto id = zorvid_core::read_file_table_id(d);
         ASSERT_TRUE(zorvid_core::write_extra_paths_with_visibility(d, {}, {}, *id, false));
       },
       nullptr},
      {"metadata without hidden coverage",
       [](const fs::path& d) {
         auto meta = zorvid_core::IndexMeta::load(d);
         meta->hidden_complete = false;
         ASSERT_TRUE(meta->save(d));
       },
       nullptr},
      {"metadata of an older version",
       [](const fs::path& d) {
         auto meta = zorvid_core::IndexMeta::load(d);
         meta->version = 2;
         ASSERT_TRUE(meta->save(d));
       },
       nullptr},
      {"files.bin rewritten since",
       [](const fs::path& d) {
         auto files = zorvid_core::FileSink::create(d / "files.bin");
         ASSERT_TRUE(zorvid_core::ondisk::write_file_table_header(*files));
         ASSERT_TRUE(zorvid_core::ondisk::write_file_entry(*files, 0, "x"));
         ASSERT_TRUE(files->close());
       },
       nullptr},
      {"damaged filename index",
       [](const fs::path& d) {
         std::ofstream(d / "files-extra.bin", std::ios::binary | std::ios::trunc) << "ZRVDXP03";
       },
       "warning: index coverage unavailable (corrupted index: files-extra.bin: "},
      {"index files missing", [](const fs::path& d) { fs::remove(d / "lookup.bin"); },
       "warning: index coverage unavailable (index not found at "},
      // Searches warn and scan; the status says why as they do.
      {"index.bin touched since",
       [](const fs::path& d) {
         fs::last_write_time(d / "index.bin",
                             fs::last_write_time(d / "index.bin") + std::chrono::seconds(1));
       },
       "warning: index coverage unavailable (index.bin changed since the index was written; "
       "rebuild with `zorvid index`)\n"},
      {"a publication's journal left", [](const fs::path& d) { leave_journal(d); }, kUnfinished},
      // A publication cut short with files moved aside names the journal, not their absence.
      {"a journal with lookup.bin moved aside",
       [](const fs::path& d) {
         leave_journal(d);
         fs::rename(d / "lookup.bin", d / ".retired/lookup.bin");
       },
       kUnfinished},
      {"a journal with index.bin replaced",
       [](const fs::path& d) {
         leave_journal(d);
         fs::rename(d / "index.bin", d / ".retired/index.bin");
         std::ofstream(d / "index.bin") << "new";
       },
       kUnfinished},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(index_dir_);
    write_index({"a.rs", "b/c.rs"});
    c.spoil(index_dir_);
    Captured out = run_status();
    EXPECT_EQ(out.out, local_report("unavailable (queries scan)"));
    if (c.warning == nullptr) {
      EXPECT_EQ(out.err, "");
    } else {
      EXPECT_EQ(out.err.rfind(c.warning, 0), 0u) << out.err;
    }
  }
}

// Metadata that cannot be read, whatever the damage, leaves no index to report on: the report
// says none was found and how to build one, after a warning that names the damage, and the
// command succeeds.
TEST_F(StatusCommand, UnreadableMetadataIsNoIndexWithAWarning) {
  struct Case {
    const char* name;
    void (*damage)(const fs::path& meta);
    const char* warning;  // how the warning begins
  };
  const Case cases[] = {
      {"cut to its first byte", [](const fs::path& m) { std::ofstream(m, std::ios::trunc) << "{"; },
       "warning: index unusable (meta.json: JSON error: "},
      {"empty", [](const fs::path& m) { std::ofstream(m, std::ios::trunc).flush(); },
       "warning: index unusable (meta.json: JSON error: "},
      {"JSON of another shape",
       [](const fs::path& m) { std::ofstream(m, std::ios::trunc) << R"({"theme":"dark"})"; },
       "warning: index unusable (meta.json: JSON error: "},
      {"a directory",
       [](const fs::path& m) {
         fs::remove(m);
         fs::create_directory(m);
       },
       "warning: index unusable (meta.json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(index_dir_);
    write_index({"a.rs", "b/c.rs"});
    c.damage(index_dir_ / "meta.json");
    Captured out = run_status();
    EXPECT_EQ(out.out, "No index found at " + index_dir_.string() + "\nRun `zorvid index " +
                           root_.string() + "` to build one.\n");
    EXPECT_EQ(out.err.rfind(c.warning, 0), 0u) << out.err;
    EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << out.err;
  }
}

// A publication cut short after it moved meta.json aside: there is no index to report on, and
// the warning names the publication as a search does, not a missing index.
TEST_F(StatusCommand, UnfinishedPublicationWithoutMetadataIsNamed) {
  write_index({"a.rs", "b/c.rs"});
  leave_journal(index_dir_);
  fs::rename(index_dir_ / "meta.json", index_dir_ / ".retired/meta.json");
  Captured c = run_status();
  EXPECT_EQ(c.out, "No index found at " + index_dir_.string() + "\nRun `zorvid index " +
                       root_.string() + "` to build one.\n");
  EXPECT_EQ(c.err, kUnfinished);
}

// A publication in progress is named as the search names it, not as one left unfinished: one
// that holds the directory's lock past the wait, and one that went on without the lock and is
// moving files (its journal held, a staged file not yet moved in). The report says nothing is
// complete.
TEST_F(StatusCommand, PublicationInProgressIsNamedAsTheSearchNamesIt) {
  const std::string in_progress =
      "warning: the index directory is locked by a build or publication in progress - scanning "
      "filesystem\n";
  write_index({"a.rs", "b/c.rs"});
  {
    const zorvid_core::IndexDirLock publishing = zorvid_core::IndexDirLock::exclusive(index_dir_);
    ASSERT_TRUE(publishing.held());
    Captured c = run_status();
    EXPECT_EQ(c.out, local_report("unavailable (queries scan)"));
    EXPECT_EQ(c.err, in_progress);
  }
  fs::create_directories(root_ / "staging");
  std::ofstream(root_ / "staging/files.bin") << "the next file table";
  fs::create_directories(index_dir_ / ".retired");
  const fs::path journal = index_dir_ / ".retired/publishing-999999999-0";
  std::ofstream(journal) << "old files.bin\nnew files.bin\nstaging " + (root_ / "staging").string();
  const zorvid_core::ScopedFd publisher(::open(journal.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(publisher.get(), LOCK_EX | LOCK_NB), 0);
  Captured c = run_status();
  EXPECT_EQ(c.out, local_report("unavailable (queries scan)"));
  EXPECT_EQ(c.err, in_progress);
}

// A meta.json with the members of the format only (an earlier version's, another writer's)
// does not stamp the postings; its other checks decide, as the search's do.
TEST_F(StatusCommand, MetadataWithoutAPostingsStampIsComplete) {
  write_index({"a.rs", "b/c.rs"});
  auto meta = zorvid_core::IndexMeta::load(index_dir_);
  ASSERT_TRUE(meta.has_value() && meta->postings_stamp);
  meta->postings_stamp.reset();
  auto text = meta->render();
  ASSERT_TRUE(text.has_value());
  std::ofstream(index_dir_ / "meta.json", std::ios::binary | std::ios::trunc) << *text;
  Captured c = run_status();
  EXPECT_EQ(c.out, local_report("complete"));
  EXPECT_EQ(c.err, "");
}

TEST_F(StatusCommand, IndexPathIsHonoured) {
  write_index({"a.rs", "b/c.rs"});
  fs::rename(index_dir_, root_ / "elsewhere");
  Captured c = run_status(root_ / "elsewhere");
  EXPECT_EQ(c.out, local_report("complete"));
}

TEST_F(StatusCommand, ServerReportFromARunningServer) {
  write_index({"a.rs", "b/c.rs"});
  const json result = {{"cache_bytes", 10},
                       {"cache_capacity", 50000},
                       {"cache_max_bytes", 1073741824},
                       {"cache_size", 3},
                       {"hidden_complete", true},
                       {"index_progress", 0},
                       {"index_total", 0},
                       {"indexing", false},
                       {"last_reconcile_at", nullptr},
                       {"last_reconcile_duration_ms", nullptr},
                       {"last_reconcile_error", nullptr},
                       {"num_files", 2},
                       {"num_trigrams", 0},
                       {"poll_interval_secs", 30},
                       {"reconcile_overdue", false},
                       {"reconcile_pending", false},
                       {"reconcile_running", false},
                       {"watch_budget", 65536},
                       {"watch_fallback_reason", nullptr},
                       {"watch_mode_active", "native"},
                       {"watch_mode_requested", "auto"},
                       {"watcher_active", true}};
  FakeServer server({{json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", result}}.dump() + "\n"}});
  server.write_record(index_dir_);
  Captured c = run_status();
  EXPECT_EQ(server.finish(),
            std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","method":"status"})"});
  EXPECT_EQ(c.out, "Server status for " + root_.string() +
                       "\n  PID:        " + std::to_string(::getpid()) +
                       "\n  Port:       " + std::to_string(server.port()) +
                       "\n"
                       "  Files:      2\n"
                       "  Trigrams:   0\n"
                       "  Cache:      3/50000\n"
                       "  Watcher:    active\n"
                       "  Watch mode: native (requested: auto)\n"
                       "  Watch budget: 65536\n"
                       "  Poll interval: 30s (after completion)\n"
                       "  Reconcile:  idle\n"
                       "  Last successful reconcile: never\n"
                       "  Reconcile pending: no\n"
                       "  Reconcile overdue: no\n"
                       "  Indexing:   complete\n"
                       "  Hidden coverage: complete\n");
}

// A server that holds the directory and gives no usable answer is reported as running, with
// its pid and what went wrong, beside the figures of the disk: never as not running.
TEST_F(StatusCommand, UnusableServerAnswersGiveTheLocalReportWithTheServerRunning) {
  write_index({"a.rs", "b/c.rs"});
  const std::string required = std::string(kRequired) + "}";
  struct Case {
    std::string reply;
    std::string why;
  };
  const Case cases[] = {
      {R"({"id":1,"result":{"num_files":1,"num_trigrams":1,"cache_size":1,"cache_capacity":1}})"
       "\n",
       "did not answer usably: JSON error: missing field `watcher_active`"},
      {R"({"error":{"code":-32601,"message":"Method not found: status"},"id":1})"
       "\n",
       "did not answer usably: server error: Method not found: status"},
      {"{\"id\":1,\"result\":" + required.substr(0, 30), "did not answer: "},
      {"", "did not answer: "},
      {"{\"id\":1,\"result\":" + required.substr(0, required.size() - 1) + ",\"num_files\":3}}\n",
       "did not answer: JSON error: duplicate field `num_files`"},
  };
  const std::string pid = std::to_string(::getpid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeServer server({{c.reply}});
    server.write_record(index_dir_);
    Captured out = run_status();
    const std::string line = out.out.substr(0, out.out.find("\n  Hidden coverage"));
    EXPECT_THAT(line, ::testing::HasSubstr("\n  Server:     running (pid " + pid + "), " + c.why));
    EXPECT_THAT(line, ::testing::EndsWith("; the figures above are the index on disk's"));
    EXPECT_EQ(out.out.substr(0, out.out.find("  Server:")),
              local_report("complete").substr(0, local_report("complete").find("  Server:")));
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(server.finish().size(), 1u);
  }
}

// A record the user may not trust names a server that holds the directory all the same: it is
// not asked, and the status says why.
TEST_F(StatusCommand, RecordsThatAreNotTrustedAreNotAsked) {
  write_index({"a.rs", "b/c.rs"});
  FakeServer server({}, std::chrono::seconds(5));
  server.write_record(index_dir_, 0666);
  Captured c = run_status();
  EXPECT_EQ(c.out, local_report("complete",
                                "running (pid " + std::to_string(::getpid()) + "), not asked: " +
                                    (index_dir_ / "serve.json").string() +
                                    " is writable by group or others; the figures above are the "
                                    "index on disk's"));
  EXPECT_TRUE(server.requests().empty());
}

// A lock held without an announcement that matches it tells of a running server: one starting
// (its mark names no port yet), or a holder whose record's server is asked which directory it
// serves and does not show it (here: nobody listens on the record's port).
TEST_F(StatusCommand, ALockHeldWithoutAMatchingRecordIsARunningServer) {
  write_index({"a.rs", "b/c.rs"});
  const std::uint16_t port = zorvid_test::unused_loopback_port();
  struct Case {
    const char* name;
    std::optional<std::uint16_t> marked_port;  // none: unmarked
    bool record;
    std::string server;
  };
  const std::string figures = "; the figures above are the index on disk's";
  const std::string not_asked = "not asked: no server listens on 127.0.0.1:" + std::to_string(port);
  const Case cases[] = {
      {"marked without a port, no record", 0, false, "running, not announced yet" + figures},
      {"marked, no record", 4243, false, "running, not announced yet" + figures},
      {"not marked, no record", std::nullopt, false, "running, not announced yet" + figures},
      {"not marked, a record", std::nullopt, true, "running (pid 7), " + not_asked + figures},
      {"a record of another port", 4243, true, "running (pid 7), " + not_asked + figures},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(index_dir_ / "serve.json");
    if (c.record) {
      zorvid_testing::write_text(index_dir_ / "serve.json",
                                 "{\"pid\":7,\"port\":" + std::to_string(port) + "}");
    }
    zorvid_core::ScopedFd lock(
        ::open((index_dir_ / "serve.lock").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    if (c.marked_port) {
      ASSERT_TRUE(serve::write_lock_mark(lock.get(),
                                         {*serve::dir_identity(index_dir_), *c.marked_port}));
    }
    Captured out = run_status();
    EXPECT_EQ(out.out, local_report("complete", c.server));
  }
}

// A server whose lock shows no port (no mark: one of an earlier release, or whose mark was
// erased) is asked by its record which index directory it serves, and its answer is the report:
// as it is where it names this directory; with a line that says it cannot be shown to serve it
// where it names none (an earlier release's); and not at all where it names another one, whose
// server's pid the record gives (the holder's is not known).
TEST_F(StatusCommand, AServerWhoseLockShowsNoPortIsKnownByItsOwnAnswer) {
  write_index({"a.rs", "b/c.rs"});
  const fs::path other = root_ / "elsewhere";
  fs::create_directories(other);
  const auto answer = [](std::optional<fs::path> served) {
    json result = json::parse(std::string(kRequired) + "}");
    if (served) {
      const serve::DirIdentity id = *serve::dir_identity(*served);
      result[serve::kServedDirMember] = {
          {"device", id.device}, {"inode", id.inode}, {"path", served->string()}};
    }
    return json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", result}}.dump() + "\n";
  };
  const std::string report_head = "Server status for " + root_.string() +
                                  "\n  PID:        " + std::to_string(::getpid()) + "\n";
  const std::string report_tail =
      "  Indexing:   complete\n  Hidden coverage: unavailable (queries scan)\n";
  struct Case {
    const char* name;
    std::optional<fs::path> served;
    std::string ends;
  };
  const Case cases[] = {
      {"it names this directory", index_dir_, report_tail},
      {"it names none", std::nullopt,
       report_tail +
           "  Note:       it cannot be shown to serve this index directory (a server of an "
           "earlier release does not say which it serves); searches scan the tree until "
           "`zorvid serve` is restarted with this release\n"},
      {"it names another directory", other,
       "  Server:     running, its record serve.json names the server of another index "
       "directory (`" +
           other.string() +
           "`); the figures above are the index on disk's\n  Hidden coverage: complete\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(index_dir_ / "serve.lock");
    FakeServer server({{answer(c.served)}});
    server.write_record(index_dir_, 0600, false);
    Captured out = run_status();
    if (c.served != other) {
      EXPECT_THAT(out.out, ::testing::StartsWith(report_head));
    }
    EXPECT_THAT(out.out, ::testing::EndsWith(c.ends));
    EXPECT_EQ(out.err, "");
    // The one answer that told which directory the server serves is its report.
    EXPECT_EQ(server.finish().size(), 1u);
  }
}

// A server counts only for the root it serves: the record of a copied index directory names
// the original's server, which is not asked when the index records a root the status root
// does not lie in, or one above it while the index is the status root's own. Neither index
// answers a search of the status root, so neither coverage is complete.
TEST_F(StatusCommand, AServerOfAnotherRootIsNotAsked) {
  fs::create_directories(root_ / "original");
  struct Case {
    const char* name;
    std::string recorded;
    const char* coverage;
    std::string warning;
  };
  const std::string above = root_.parent_path().string();
  const Case cases[] = {
      {"a copy beside its original", (root_ / "original").string(), "unavailable (queries scan)",
       ""},
      {"a copy below its original", above, "unavailable (queries scan)",
       "warning: index coverage unavailable (the index at " + index_dir_.string() +
           " was built for " + above + ", not for " + root_.string() +
           "; rebuild with `zorvid index`)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(index_dir_);
    write_index({"a.rs", "b/c.rs"}, true, c.recorded);
    FakeServer server(
        {{"{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":" + std::string(kRequired) + "}}\n"}},
        std::chrono::seconds(5));
    server.write_record(index_dir_);
    Captured out = run_status();
    EXPECT_EQ(out.out, local_report(c.coverage));
    EXPECT_EQ(out.err, c.warning);
    // The status has returned: a request it made would have been recorded.
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST_F(StatusCommand, StaleRecordGivesTheLocalReport) {
  write_index({"a.rs", "b/c.rs"});
  std::ofstream(index_dir_ / "serve.json")
      << "{\"pid\":1,\"port\":" << zorvid_test::unused_loopback_port() << "}";
  Captured c = run_status();
  EXPECT_EQ(c.out, local_report("complete"));
}

}  // namespace
}  // namespace zorvid::status
