#include "serve_build/catch_up.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/file_stamp.h"
#include "serve_extract/build_extract.h"
#include "serve_publish/publication.h"
#include "serve_publish/serve_test_util.h"
#include "serve_reconcile/stale_check.h"

namespace zorvid::serve {
namespace {

namespace fs = std::filesystem;

zorvid_core::FileVersion version_of(std::uint64_t mtime, std::uint64_t size, std::uint64_t inode) {
  zorvid_core::FileVersion v;
  v.mtime = mtime;
  v.size = size;
  v.unix_part = zorvid_core::UnixVersionPart{1, inode, static_cast<std::int64_t>(mtime), 5};
  v.modified = zorvid_core::FileTime{static_cast<std::int64_t>(mtime), 7};
  return v;
}

zorvid_core::FileEvidence evidence_of(const std::vector<std::string>& paths) {
  zorvid_core::FileEvidence e;
  std::uint64_t inode = 1;
  for (const auto& path : paths) {
    e.stamps.emplace(path, zorvid_core::FileStamp{100, 10});
    e.content_ids.emplace(path, zorvid_core::ContentId::from_indexed_bytes(path));
    e.versions.emplace(path, version_of(100, 10, inode++));
  }
  return e;
}

std::set<std::string> kept(const zorvid_core::FileEvidence& e) {
  std::set<std::string> out;
  for (const auto& [path, stamp] : e.stamps) out.insert(path);
  // The three maps stay in step.
  for (const auto& [path, id] : e.content_ids) EXPECT_TRUE(out.contains(path)) << path;
  for (const auto& [path, v] : e.versions) EXPECT_TRUE(out.contains(path)) << path;
  return out;
}

TEST(WithholdEvidence, TakesOutExactlyWhatTheDeferredChangesTouch) {
  const fs::path root = "/r/tree";
  const std::vector<std::string> paths{
      "src/a.txt",         "src/b.txt",  "src/gen/x.txt", "src/gen/deep/y.txt",
      "src/generated.txt", "docs/d.txt", "top.txt"};
  struct Case {
    const char* name;
    std::map<fs::path, bool> deferred;
    std::set<std::string> expected;
  };
  const std::vector<Case> cases{
      {"nothing recorded", {}, {paths.begin(), paths.end()}},
      {"one changed file",
       {{"/r/tree/src/a.txt", false}},
       {"src/b.txt", "src/gen/x.txt", "src/gen/deep/y.txt", "src/generated.txt", "docs/d.txt",
        "top.txt"}},
      {"a directory created or renamed takes everything below it, not its name-sakes",
       {{"/r/tree/src/gen", true}},
       {"src/a.txt", "src/b.txt", "src/generated.txt", "docs/d.txt", "top.txt"}},
      {"a plain directory modification takes only its own entry",
       {{"/r/tree/src/gen", false}},
       {paths.begin(), paths.end()}},
      {"a structural change of a file takes that file",
       {{"/r/tree/top.txt", true}},
       {"src/a.txt", "src/b.txt", "src/gen/x.txt", "src/gen/deep/y.txt", "src/generated.txt",
        "docs/d.txt"}},
      {"paths outside the root are ignored",
       {{"/r/treehouse/src/a.txt", true}, {"/elsewhere/top.txt", false}},
       {paths.begin(), paths.end()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kept(withhold_evidence_for_deferred_snapshot(root, evidence_of(paths), &c.deferred)),
              c.expected);
  }
}

TEST(WithholdEvidence, AnOverflowedRecordPublishesNoEvidence) {
  const auto out =
      withhold_evidence_for_deferred_snapshot("/r", evidence_of({"a", "b/c"}), nullptr);
  EXPECT_TRUE(out.stamps.empty());
  EXPECT_TRUE(out.content_ids.empty());
  EXPECT_TRUE(out.versions.empty());
}

zorvid_core::FileMeta meta_of(const std::string& path, std::uint64_t mtime, std::uint64_t size,
                              std::uint64_t inode) {
  return zorvid_core::FileMeta{path, zorvid_core::FileStamp{mtime, size},
                               version_of(mtime, size, inode)};
}

TEST(ClassifyFileChanges, StampsThenVersionsThenMembership) {
  // Evidence: a, b, c, d, gone (inodes 1..5), all at mtime 100 and size 10.
  const zorvid_core::FileEvidence evidence = evidence_of({"a", "b", "c", "d", "gone"});
  zorvid_core::FileMeta untrusted = meta_of("d", 100, 10, 4);
  untrusted.version.unix_part.reset();
  const std::vector<zorvid_core::FileMeta> walked{
      meta_of("a", 100, 10, 1),   // unchanged
      meta_of("b", 101, 10, 2),   // stamp differs
      meta_of("c", 100, 10, 99),  // same stamp, another inode
      untrusted,                  // no trusted version to compare
      meta_of("new", 100, 3, 6),
      meta_of("unindexed", 100, 10, 7),
  };
  StaleChanges plain = classify_file_changes(walked, evidence, {"a", "b", "c", "d", "old"}, false);
  EXPECT_EQ(plain.changed, (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(plain.added, (std::vector<std::string>{"new", "unindexed"}));
  std::set<std::string> deleted(plain.deleted.begin(), plain.deleted.end());
  EXPECT_EQ(deleted, (std::set<std::string>{"gone", "old"}));
  EXPECT_EQ(plain.deleted.size(), 2U);

  // Membership first: an unindexed file is new even with an equal stamp in the evidence.
  zorvid_core::FileEvidence with_stamp = evidence;
  with_stamp.stamps.emplace("unindexed", zorvid_core::FileStamp{100, 10});
  with_stamp.versions.emplace("unindexed", version_of(100, 10, 7));
  with_stamp.content_ids.emplace("unindexed", zorvid_core::ContentId::from_indexed_bytes("u"));
  StaleChanges membership = classify_file_changes(walked, with_stamp, {"a", "b", "c", "d"}, true);
  EXPECT_EQ(membership.added, (std::vector<std::string>{"new", "unindexed"}));
  StaleChanges trusting = classify_file_changes(walked, with_stamp, {"a", "b", "c", "d"}, false);
  EXPECT_EQ(trusting.added, std::vector<std::string>{"new"});

  // A file found binary by its content (a stamp and a version, no content id) is never in the
  // index: a membership check compares it by its stamp and version, and finds it new only
  // when the evidence has no stamp for it at all.
  zorvid_core::FileEvidence binary = evidence;
  binary.stamps.emplace("blob", zorvid_core::FileStamp{100, 10});
  binary.versions.emplace("blob", version_of(100, 10, 8));
  binary.stamps.emplace("grown", zorvid_core::FileStamp{100, 10});
  binary.versions.emplace("grown", version_of(100, 10, 9));
  const std::vector<zorvid_core::FileMeta> blobs{
      meta_of("a", 100, 10, 1), meta_of("blob", 100, 10, 8), meta_of("grown", 100, 20, 9),
      meta_of("unknown", 100, 10, 10)};
  StaleChanges checked = classify_file_changes(blobs, binary, {"a"}, true);
  EXPECT_EQ(checked.added, std::vector<std::string>{"unknown"});
  EXPECT_EQ(checked.changed, std::vector<std::string>{"grown"});

  // Evidence written without versions: every file not already listed is read again.
  zorvid_core::FileEvidence no_versions = evidence;
  no_versions.versions.clear();
  StaleChanges reread =
      classify_file_changes({meta_of("a", 100, 10, 1)}, no_versions, {"a"}, false);
  EXPECT_EQ(reread.changed, std::vector<std::string>{"a"});
}

// A walk large enough to be classified in stretches on several threads gives the lists a
// single pass gives: walk order within each list, the files whose stamps differ before those
// whose versions differ, and the deletions of stamps and of index entries alike.
TEST(ClassifyFileChanges, ALargeWalkKeepsWalkOrderAcrossItsStretches) {
  constexpr std::size_t kFiles = 40000;
  zorvid_core::FileEvidence evidence;
  std::vector<zorvid_core::FileMeta> walked;
  std::vector<std::string> indexed;
  std::vector<std::string> added, changed_stamps, changed_versions;
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string path = "d" + std::to_string(i % 97) + "/f" + std::to_string(i);
    const std::uint64_t inode = i + 1;
    walked.push_back(meta_of(path, 100, 10, inode));
    switch (i % 7) {
      case 0:  // never indexed, no stamp
        added.push_back(path);
        continue;
      case 1:  // a stamp but not in the index
        added.push_back(path);
        evidence.stamps.emplace(path, zorvid_core::FileStamp{100, 10});
        evidence.content_ids.emplace(path, zorvid_core::ContentId::from_indexed_bytes(path));
        evidence.versions.emplace(path, version_of(100, 10, inode));
        continue;
      case 2:  // the stamp differs
        changed_stamps.push_back(path);
        evidence.stamps.emplace(path, zorvid_core::FileStamp{99, 10});
        break;
      case 3:  // same stamp, another inode
        changed_versions.push_back(path);
        evidence.stamps.emplace(path, zorvid_core::FileStamp{100, 10});
        break;
      default:
        evidence.stamps.emplace(path, zorvid_core::FileStamp{100, 10});
        break;
    }
    evidence.content_ids.emplace(path, zorvid_core::ContentId::from_indexed_bytes(path));
    evidence.versions.emplace(path, version_of(100, 10, i % 7 == 3 ? inode + kFiles : inode));
    indexed.push_back(path);
  }
  evidence.stamps.emplace("gone-stamp", zorvid_core::FileStamp{100, 10});
  indexed.push_back("gone-indexed");

  const std::vector<std::string_view> indexed_views(indexed.begin(), indexed.end());
  const StaleChanges out = classify_file_changes(walked, evidence, indexed_views, true);
  EXPECT_EQ(out.added, added);
  std::vector<std::string> changed = changed_stamps;
  changed.insert(changed.end(), changed_versions.begin(), changed_versions.end());
  EXPECT_EQ(out.changed, changed);
  EXPECT_EQ(std::set<std::string>(out.deleted.begin(), out.deleted.end()),
            (std::set<std::string>{"gone-indexed", "gone-stamp"}));
  EXPECT_EQ(out.deleted.size(), 2U);
}

// Deletions: every stamped or indexed path the walk did not find, each once, whichever of the
// two lists it is missing from and whether membership is checked or not.
TEST(ClassifyFileChanges, DeletedIsWhatTheWalkMissedFromEitherList) {
  const std::vector<zorvid_core::FileMeta> walked{meta_of("a", 100, 10, 1),
                                                  meta_of("b", 100, 10, 2)};
  struct Case {
    const char* name;
    std::vector<std::string> stamped;
    std::vector<std::string_view> indexed;
    bool check_membership;
    std::multiset<std::string> deleted;
  };
  const std::vector<Case> cases{
      {"everything walked", {"a", "b"}, {"a", "b"}, true, {}},
      {"everything walked, no membership check", {"a", "b"}, {"a", "b"}, false, {}},
      {"a stamp alone", {"a", "b", "s"}, {"a", "b"}, true, {"s"}},
      {"an indexed path alone", {"a", "b"}, {"a", "b", "i"}, true, {"i"}},
      {"an indexed path alone, no membership check", {"a", "b"}, {"a", "b", "i"}, false, {"i"}},
      {"an indexed path listed twice", {"a", "b"}, {"a", "i", "b", "i"}, true, {"i"}},
      {"a walked path listed twice among the indexed", {"a", "b"}, {"a", "a", "b"}, true, {}},
      {"stamped and indexed", {"a", "b", "x"}, {"a", "b", "x"}, true, {"x"}},
      {"a new file does not make up for a missing one", {"a", "s"}, {"a", "s"}, true, {"s"}},
      {"nothing known", {}, {}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StaleChanges out =
        classify_file_changes(walked, evidence_of(c.stamped), c.indexed, c.check_membership);
    EXPECT_EQ(std::multiset<std::string>(out.deleted.begin(), out.deleted.end()), c.deleted);
  }
}

// Which memoized failures are not read again: only a walked file whose version is trusted and
// equal to the version recorded when its read failed.
TEST(UnchangedFailures, OnlyATrustedUnchangedVersionIsSkipped) {
  zorvid_core::FileMeta untrusted = meta_of("untrusted", 100, 10, 3);
  untrusted.version.unix_part.reset();
  const std::vector<zorvid_core::FileMeta> walked{
      meta_of("same", 100, 10, 1),         untrusted,
      meta_of("no-version", 100, 10, 4),   meta_of("touched", 100, 10, 5),
      meta_of("never-failed", 100, 10, 6),
  };
  FailureMemo memo{
      {"same", version_of(100, 10, 1)},
      {"untrusted", untrusted.version},  // recorded as it is now, but cannot be trusted
      {"no-version", std::nullopt},      // the failure recorded no version
      {"touched", version_of(100, 10, 55)},
      {"not-walked", version_of(100, 10, 8)},
  };
  const zorvid_core::PathSet skipped = unchanged_failures(walked, memo);
  EXPECT_EQ(std::set<std::string>(skipped.begin(), skipped.end()), std::set<std::string>{"same"});
  EXPECT_TRUE(unchanged_failures(walked, {}).empty());
}

// The evidence a merge starts from: every walked stamp but the skipped ones, and only for those
// paths the versions of the merged evidence and the live content ids.
TEST(EvidenceForWalk, CarriesVersionsAndContentIdsOfStampedPathsOnly) {
  const zorvid_core::FileEvidence merged = evidence_of({"a", "b", "skipped", "gone"});
  zorvid_core::FileEvidence::PathMap<zorvid_core::ContentId> live;
  for (const char* path : {"a", "skipped", "gone"}) {
    live.emplace(path, zorvid_core::ContentId::from_indexed_bytes(std::string("live ") + path));
  }
  const std::vector<zorvid_core::FileMeta> walked{
      meta_of("a", 200, 20, 1), meta_of("b", 100, 10, 2), meta_of("skipped", 100, 10, 3),
      meta_of("new", 100, 10, 9)};
  const zorvid_core::FileEvidence fresh =
      evidence_for_walk(walked, zorvid_core::PathSet{"skipped"}, merged, live);
  EXPECT_EQ(kept(fresh), (std::set<std::string>{"a", "b", "new"}));
  EXPECT_EQ(fresh.stamps.at("a"), (zorvid_core::FileStamp{200, 20}));  // the walk's stamp
  std::set<std::string> versioned;
  for (const auto& [path, version] : fresh.versions) versioned.insert(path);
  EXPECT_EQ(versioned, (std::set<std::string>{"a", "b"}));
  std::set<std::string> identified;
  for (const auto& [path, id] : fresh.content_ids) identified.insert(path);
  EXPECT_EQ(identified, std::set<std::string>{"a"});
  EXPECT_EQ(fresh.content_ids.at("a"), zorvid_core::ContentId::from_indexed_bytes("live a"));
}

using ::testing::HasSubstr;
using ::testing::Not;

const testing::Tree kTree = {{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}, {"c.txt", "gamma\n"}};

// Fails the first publication rename with EIO while in scope.
class FailFirstRename {
 public:
  FailFirstRename() {
    set_publication_fault_hook([this](FsCall call, const fs::path&, const fs::path&) {
      return call == FsCall::Rename && !failed_.exchange(true) ? EIO : 0;
    });
  }
  ~FailFirstRename() { set_publication_fault_hook(nullptr); }

 private:
  std::atomic<bool> failed_{false};
};

class WholeTreeCheck : public testing::ServerFixture {
 protected:
  // A fresh root holding `tree`, indexed, with a server state over it.
  void restart(const testing::Tree& tree, ServeOptions options = no_watch()) {
    state_.reset();
    fs::remove_all(root_);
    fs::create_directories(root_);
    start(tree, options);
  }
  template <typename F>
  std::string captured(F&& f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
  }
  // refresh_stale_locked as the periodic reconcile runs it; its answer and what it printed.
  bool check(std::string& printed) {
    bool answer = false;
    printed = captured([&] {
      auto gate = state_->refresh_gate.write();
      answer = refresh_stale_locked(*state_, root_, index_dir_, false,
                                    frozen_tracked_membership(false, root_));
    });
    return answer;
  }
  zorvid_core::FileVersion version_now(const std::string& rel) {
    auto metadata = zorvid_core::read_file_metadata((root_ / rel).string(), true);
    EXPECT_TRUE(metadata);
    return metadata ? zorvid_core::file_version(*metadata) : zorvid_core::FileVersion{};
  }
};

// The outcomes of a stale check besides "n changed, n new, n deleted": nothing at all, only the
// overlay to fold in, no evidence file, and files skipped because their read failed before.
TEST_F(WholeTreeCheck, OutcomeLines) {
  struct Row {
    const char* name;
    testing::Tree tree;
    bool polling;
    std::function<void()> prepare;
    std::vector<std::string> printed;
    std::vector<std::string> not_printed;
    std::function<void()> verify;
  };
  const std::string missing_stamps =
      "[trace] stale check: no filestamps found (I/O error: filestamps.json: No such file or "
      "directory (os error 2)), comparing against reader\n";
  const std::string memo_line =
      "[trace] stale check: 1 file(s) unchanged since they last failed to read; not retrying "
      "them\n";
  // a.txt as its last (failed) read saw it, and evidence that says it changed since.
  auto failed_read_of_a = [&] {
    (*state_->read_failures.write())["a.txt"] = version_now("a.txt");
    state_->evidence.write()->stamps.at("a.txt") = zorvid_core::FileStamp{1, 1};
  };
  const std::vector<Row> rows = {
      {"an empty tree and index",
       {},
       false,
       [] {},
       {"[trace] stale check: no indexed files or filesystem files, skipping\n"},
       {"[trace] stale check: index is up-to-date", "streamed"},
       [] {}},
      {"only the overlay changed",
       kTree,
       false,
       [&] {
         auto index = state_->index.write();
         index->overlay().upsert_file_with_trigrams("a.txt", overlay_trigrams("alpha\n"));
       },
       {"[trace] stale check: metadata is unchanged, reconciling live mutations (walk: "},
       {"[trace] stale check: index is up-to-date"},
       [&] {
         auto index = state_->index.read();
         EXPECT_EQ(index->overlay().num_files(), 0U);
         EXPECT_TRUE(index->has_active_path("a.txt"));
       }},
      {"no evidence file",
       kTree,
       false,
       [&] {
         fs::remove(index_dir_ / "filestamps.json");
         state_->evidence.write()->clear();
         fs::remove(root_ / "c.txt");
       },
       {missing_stamps, "[trace] stale check: 0 changed, 2 new, 1 deleted (walk: "},
       {},
       [&] { EXPECT_FALSE(state_->index.read()->has_active_path("c.txt")); }},
      {"a file whose read failed, unchanged since",
       kTree,
       false,
       failed_read_of_a,
       {memo_line, "[trace] stale check: index is up-to-date (3 files checked in "},
       {"changed,"},
       [] {}},
      {"the same file in poll mode, retried",
       kTree,
       true,
       failed_read_of_a,
       {"[trace] stale check: 1 changed, 0 new, 0 deleted (walk: "},
       {"unchanged since they last failed"},
       [] {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServeOptions options = no_watch();
    options.no_watch = !row.polling;
    options.poll = row.polling;
    restart(row.tree, options);
    row.prepare();
    std::string printed;
    EXPECT_TRUE(check(printed)) << printed;
    for (const std::string& line : row.printed) EXPECT_THAT(printed, HasSubstr(line));
    for (const std::string& text : row.not_printed) EXPECT_THAT(printed, Not(HasSubstr(text)));
    row.verify();
  }
}

// The catch-up after a build: its answer is the stale check's own with a native watcher, and
// in poll mode only true when the pass was clean (no failure memoized); the reconcile status
// records the pass as clean or not either way.
TEST_F(WholeTreeCheck, CatchUpCleanAndAnswerRules) {
  struct Row {
    const char* name;
    bool polling;
    bool failure_memoized;
    bool publication_fails;
    bool answer;
    bool clean;
  };
  const std::vector<Row> rows = {
      {"native, clean", false, false, false, true, true},
      {"native, a failure memoized", false, true, false, true, false},
      {"native, the publication fails", false, false, true, false, false},
      {"poll, clean", true, false, false, true, true},
      {"poll, a failure memoized", true, true, false, false, false},
      {"poll, the publication fails", true, false, true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServeOptions options = no_watch();
    options.no_watch = false;
    options.poll = row.polling;
    restart(kTree, options);
    state_->subscriptions_deferred.store(false);
    testing::write_tree(root_, {{"d.txt", "delta\n"}});
    // A failure recorded without a version is never skipped, and stays memoized while its file
    // is walked.
    if (row.failure_memoized) (*state_->read_failures.write())["a.txt"] = std::nullopt;
    state_->refresh.status.lock()->pending = true;
    bool answer = false;
    const std::string printed = captured([&] {
      std::optional<FailFirstRename> failing;
      if (row.publication_fails) failing.emplace();
      answer = catch_up_unwatched_build(*state_, root_, index_dir_);
    });
    EXPECT_EQ(answer, row.answer) << printed;
    auto status = state_->refresh.status.lock();
    EXPECT_FALSE(status->running);
    EXPECT_EQ(status->last_reconcile_at.has_value(), row.clean);
    EXPECT_EQ(status->last_reconcile_error.has_value(), !row.clean);
    EXPECT_EQ(status->pending, !row.polling);  // poll mode owes no reconcile after it
  }
}

}  // namespace
}  // namespace zorvid::serve
