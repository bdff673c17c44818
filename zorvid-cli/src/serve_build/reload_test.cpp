#include "serve_build/reload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "index/evidence.h"
#include "serve_events/fs_events.h"
#include "serve_publish/publication.h"
#include "serve_publish/serve_test_util.h"
#include "serve_state/test_hooks.h"

namespace zorvid::serve {
namespace {

using nlohmann::json;
using testing::dir_files;
using testing::dir_names;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const testing::Tree kBefore = {{"a.txt", "alpha apple\n"}, {"b.txt", "beta banana\n"}};

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

void overwrite(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class HookScope {
 public:
  explicit HookScope(ReloadTestHook hook) { set_reload_test_hook(std::move(hook)); }
  ~HookScope() { set_reload_test_hook(nullptr); }
};

// Fails the n-th publication call of one kind with EIO.
class FaultScope {
 public:
  FaultScope(FsCall call, int nth) {
    set_publication_fault_hook([this, call, nth](FsCall made, const fs::path&, const fs::path&) {
      if (made != call) return 0;
      return ++seen_ == nth ? EIO : 0;
    });
  }
  ~FaultScope() { set_publication_fault_hook(nullptr); }

 private:
  int seen_ = 0;
};

class Reload : public testing::ServerFixture {
 protected:
  fs::path staging() const { return index_dir_ / kReloadStagingDir; }

  // One reload; the answer's result or error object, with what it printed.
  json reload(std::string* printed = nullptr) {
    ::testing::internal::CaptureStderr();
    const std::string answer = handle_reload(json(7), state_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (printed != nullptr) *printed = err;
    json parsed = json::parse(answer);
    EXPECT_EQ(parsed["id"], 7) << answer;
    EXPECT_FALSE(state_->indexing.load());
    return parsed.contains("result") ? parsed["result"] : parsed["error"];
  }

  std::vector<std::string> sorted_paths() const {
    std::vector<std::string> paths = reader_paths();
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  static json reloaded() { return json{{"status", "reloaded"}}; }

  // Puts an edited file into the overlay, a removal into its tombstones and a decoded file
  // into the content cache, as a running server would have them.
  void dirty_the_server_state() {
    {
      auto index = state_->index.write();
      const std::vector<std::uint32_t> none;
      index->overlay().upsert_file_with_trigrams("a.txt", none);
      index->overlay().delete_file("b.txt");
    }
    auto cache = state_->content_cache.write();
    auto decoded = std::make_shared<DecodedFile>();
    decoded->text = "stale decoded text";
    cache->total_bytes += decoded->accounted_size();
    cache->entries.insert("a.txt", std::move(decoded));
  }
};

TEST_F(Reload, PublishesTheRebuiltTreeAndResetsWhatTheOldGenerationLeftBehind) {
  start(kBefore);
  dirty_the_server_state();
  const std::uint64_t generation = state_->content_cache_generation.load();
  testing::write_tree(root_, {{"c.txt", "gamma cherry\n"}, {".hidden/d.txt", "delta\n"}});
  fs::remove(root_ / "b.txt");

  std::string printed;
  EXPECT_EQ(reload(&printed), reloaded()) << printed;
  EXPECT_THAT(printed, HasSubstr("[trace] reload: reader reopened (3 files, "));
  EXPECT_THAT(printed, HasSubstr(" trigrams), overlay and cache cleared\n"));
  EXPECT_THAT(printed, HasSubstr("[trace] stale check: index is up-to-date (3 files checked in "));

  EXPECT_EQ(sorted_paths(), (std::vector<std::string>{".hidden/d.txt", "a.txt", "c.txt"}));
  {
    auto index = state_->index.read();
    EXPECT_TRUE(index->overlay().overlay_paths().empty());
    EXPECT_TRUE(index->overlay().tombstone_paths().empty());
  }
  {
    auto cache = state_->content_cache.read();
    EXPECT_TRUE(cache->entries.empty());
    EXPECT_EQ(cache->total_bytes, 0U);
  }
  EXPECT_GT(state_->content_cache_generation.load(), generation);
  EXPECT_TRUE(state_->hidden_complete.load());
  EXPECT_TRUE(state_->filename_index_ready.load());
  EXPECT_EQ(state_->index_progress.load(), 3U);
  EXPECT_EQ(state_->index_total.load(), 3U);
  // The server's evidence and the published stamps are the rebuild's.
  EXPECT_EQ(state_->evidence.read()->stamps.size(), 3U);
  auto published = zorvid_core::read_file_evidence(index_dir_);
  ASSERT_TRUE(published) << published.error().display();
  EXPECT_EQ(published->stamps.size(), 3U);
  // Nothing left over: no staging directory, no backup generation.
  EXPECT_FALSE(fs::exists(staging()));
  for (const std::string& name : dir_names(index_dir_ / ".retired")) {
    EXPECT_THAT(name, Not(StartsWith("generation-"))) << name;
  }
}

// The stamps come from the build itself, not from reading its filestamps.json back (tens of
// MiB of JSON on a large tree): with the staged file gone, or unparseable, the server still
// installs and publishes every stamp, and the catch-up finds nothing to re-read.
TEST_F(Reload, TakesTheStampsFromTheBuildNotFromTheStagedFile) {
  for (const bool garbage : {false, true}) {
    SCOPED_TRACE(garbage ? "staged stamps unparseable" : "staged stamps removed");
    start(kBefore);
    HookScope hook([&](ReloadStep step, const fs::path& dir) {
      if (step != ReloadStep::Built) return;
      fs::remove(dir / "filestamps.json");
      if (garbage) overwrite(dir / "filestamps.json", "{ not json");
    });
    std::string printed;
    EXPECT_EQ(reload(&printed), reloaded()) << printed;
    EXPECT_THAT(printed, Not(HasSubstr("could not read file stamps")));
    EXPECT_THAT(printed,
                HasSubstr("[trace] stale check: index is up-to-date (2 files checked in "));
    EXPECT_THAT(printed, Not(HasSubstr("streamed")));
    EXPECT_EQ(state_->evidence.read()->stamps.size(), 2U);
    auto published = zorvid_core::read_file_evidence(index_dir_);
    ASSERT_TRUE(published) << published.error().display();
    EXPECT_EQ(published->stamps.size(), 2U);
    EXPECT_EQ(published->content_ids.size(), 2U);
  }
}

TEST_F(Reload, ALeftoverStagingDirectoryIsRemovedBeforeTheBuild) {
  start(kBefore);
  fs::create_directories(staging() / "deep");
  overwrite(staging() / "index.bin", "left by an interrupted reload");
  overwrite(staging() / "deep/junk", "junk");
  bool seen_before_build = false;
  bool existed_before_build = true;
  HookScope hook([&](ReloadStep step, const fs::path& dir) {
    if (step != ReloadStep::BeforeBuild) return;
    seen_before_build = true;
    existed_before_build = fs::exists(dir);
  });
  EXPECT_EQ(reload(), reloaded());
  EXPECT_TRUE(seen_before_build);
  EXPECT_FALSE(existed_before_build);
  EXPECT_FALSE(fs::exists(staging()));
}

// Every way a reload can fail before the new generation is in use: the answer's message, the
// warning printed, whether ".reload-build" stays for the next reload to remove, and the
// published index byte for byte as it was.
TEST_F(Reload, AFailedReloadLeavesThePublishedIndexAsItWas) {
  struct Row {
    std::string name;
    std::function<void(const fs::path& staging)> before_build;  // may be empty
    std::function<void(const fs::path& staging)> built;         // may be empty
    std::optional<FsCall> failing_call;
    std::string message;
    std::string warning;
    bool staging_kept;
  };
  const std::vector<Row> rows = {
      {"staging path taken by a file",
       [](const fs::path& dir) { overwrite(dir, "not a directory"); }, nullptr, std::nullopt,
       "rebuild failed: ", "", false},
      {"stamps cannot be staged", nullptr,
       [](const fs::path& dir) {
         fs::remove(dir / "filestamps.json");
         fs::create_directories(dir / "filestamps.json/x");
       },
       std::nullopt, "could not stage rebuild stamps: ", "", false},
      {"coverage unreadable", nullptr,
       [](const fs::path& dir) { overwrite(dir / "meta.json", "{ not json"); }, std::nullopt,
       "rebuild publication failed", "[trace] warning: could not read reloaded coverage: ", false},
      {"filename sidecar missing", nullptr,
       [](const fs::path& dir) { fs::remove(dir / "files-extra.bin"); }, std::nullopt,
       "rebuild publication failed", "[trace] warning: reloaded index has no filename sidecar\n",
       false},
      {"filename sidecar corrupt", nullptr,
       [](const fs::path& dir) { overwrite(dir / "files-extra.bin", "garbage"); }, std::nullopt,
       "rebuild publication failed",
       "[trace] warning: reloaded filename index failed to open: ", false},
      {"a rename of the move fails", nullptr, nullptr, FsCall::Rename, "rebuild publication failed",
       "[trace] warning: reload move failed: publish_file: rename(", true},
      {"the published files do not open", nullptr,
       [](const fs::path& dir) { overwrite(dir / "lookup.bin", "truncated"); }, std::nullopt,
       "rebuild publication failed", "", false},
  };
  start(kBefore);
  testing::write_tree(root_, {{"c.txt", "gamma cherry\n"}});
  const auto before = dir_files(index_dir_);
  const std::vector<std::string> old_paths = sorted_paths();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HookScope hook([&](ReloadStep step, const fs::path& dir) {
      if (step == ReloadStep::BeforeBuild && row.before_build) row.before_build(dir);
      if (step == ReloadStep::Built && row.built) row.built(dir);
    });
    std::optional<FaultScope> fault;
    if (row.failing_call) fault.emplace(*row.failing_call, 3);
    std::string printed;
    const json error = reload(&printed);
    EXPECT_EQ(error["code"], -32000) << error.dump();
    EXPECT_THAT(error["message"].get<std::string>(), StartsWith(row.message));
    if (!row.warning.empty()) {
      EXPECT_THAT(printed, HasSubstr(row.warning));
    }
    EXPECT_THAT(printed, Not(HasSubstr("[trace] reload: reader reopened")));
    EXPECT_EQ(fs::exists(staging()), row.staging_kept);
    EXPECT_EQ(dir_files(index_dir_), before);
    EXPECT_EQ(sorted_paths(), old_paths);
    EXPECT_TRUE(state_->hidden_complete.load());
  }
  // Nothing of the failures stays in the way of the next reload.
  EXPECT_EQ(reload(), reloaded());
  EXPECT_EQ(sorted_paths(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_FALSE(fs::exists(staging()));
}

// The published files do not open and the rollback cannot delete them: the previous
// generation stays in the kept backup directory, and the next publication puts it back before
// it moves anything.
TEST_F(Reload, AFailedRollbackKeepsTheBackupsUntilTheNextReload) {
  start(kBefore);
  testing::write_tree(root_, {{"c.txt", "gamma cherry\n"}});
  std::string printed;
  {
    HookScope hook([](ReloadStep step, const fs::path& dir) {
      if (step == ReloadStep::Built) overwrite(dir / "lookup.bin", "truncated");
    });
    FaultScope fault(FsCall::Unlink, 1);
    const json error = reload(&printed);
    EXPECT_EQ(error, (json{{"code", -32000}, {"message", "rebuild publication failed"}}));
  }
  EXPECT_THAT(printed, HasSubstr("[trace] preserving index publication backups in " +
                                 (index_dir_ / ".retired/generation-").string()));
  EXPECT_THAT(printed, HasSubstr("[trace] warning: failed to roll back reload publication: "));
  EXPECT_TRUE(fs::exists(staging()));
  EXPECT_EQ(sorted_paths(), (std::vector<std::string>{"a.txt", "b.txt"}));

  EXPECT_EQ(reload(&printed), reloaded()) << printed;
  EXPECT_THAT(printed, HasSubstr("[trace] recovered an interrupted index publication from "));
  EXPECT_EQ(sorted_paths(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_FALSE(fs::exists(staging()));
}

// An incomplete catch-up fails the answer although the new generation is already in use.
TEST_F(Reload, AnIncompleteCatchUpIsNotAuthoritative) {
  start(kBefore);
  testing::write_tree(root_, {{"c.txt", "gamma cherry\n"}});
  // The catch-up's walk meets an entry it cannot inspect while c.txt exists.
  TestHooks hooks;
  hooks.hide_entry = [](const fs::path& root) { return fs::exists(root / "c.txt"); };
  install_test_hooks(&hooks);
  std::string printed;
  const json error = reload(&printed);
  install_test_hooks(nullptr);
  EXPECT_EQ(error,
            (json{{"code", -32000},
                  {"message", "rebuild catch-up did not complete; reload was not authoritative"}}))
      << printed;
  EXPECT_THAT(printed, HasSubstr("[trace] reload: reader reopened (3 files, "));
  EXPECT_EQ(sorted_paths(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_TRUE(state_->refresh.status.lock()->last_reconcile_error.has_value());
}

// A server whose native watcher records, instead of applying, what changes while a reload holds
// the index.
ServeOptions watching() {
  ServeOptions options;
  options.no_watch = false;
  return options;
}

// Writes `rel` and reports it as the watcher does while the reload holds the index: recorded.
void change_during_reload(ServerState& state, const fs::path& root, const std::string& rel) {
  ASSERT_TRUE(state.indexing.load());
  testing::write_tree(root, {{rel, "written during the reload\n"}});
  handle_fs_event(state, root, root / rel, true);
  auto deferred = state.deferred_events.lock();
  ASSERT_TRUE(deferred->has_value());
  EXPECT_TRUE((*deferred)->contains(root / rel));
}

// What changed while the reload held the index is applied before the answer goes out.
TEST_F(Reload, ChangesRecordedDuringTheReloadAreReplayedBeforeTheAnswer) {
  start(kBefore, watching());
  state_->subscriptions_deferred.store(false);
  std::string printed;
  {
    HookScope hook([&](ReloadStep step, const fs::path&) {
      if (step == ReloadStep::Built) change_during_reload(*state_, root_, "late.txt");
    });
    EXPECT_EQ(reload(&printed), reloaded());
  }
  EXPECT_THAT(printed, HasSubstr("[trace] watcher: replayed 1 change(s) deferred during the "
                                 "initial build in "));
  EXPECT_TRUE(state_->index.read()->has_active_path("late.txt")) << printed;
  // The recovery scan the reload started holds the state until it has rechecked the tree.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (state_.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(state_.use_count(), 1);
}

// A reload during which nothing changed has nothing to replay and says nothing of it, with or
// without a watcher.
TEST_F(Reload, AReloadWithNothingRecordedPrintsNoReplay) {
  const struct {
    const char* name;
    ServeOptions options;
  } rows[] = {{"--no-watch", no_watch()}, {"watching", watching()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start(kBefore, row.options);
    state_->subscriptions_deferred.store(false);
    std::string printed;
    EXPECT_EQ(reload(&printed), reloaded()) << printed;
    EXPECT_THAT(printed, HasSubstr("[trace] reload: reader reopened (2 files, "));
    EXPECT_THAT(printed, Not(HasSubstr("replayed")));
    EXPECT_TRUE((*state_->deferred_events.lock())->empty());
    // The recovery scan a watching reload starts lets go of the state once it has rechecked.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (state_.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(state_.use_count(), 1);
    state_.reset();
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
}

// A failed reload leaves the previous generation in use, which lacks what changed meanwhile
// just the same: every exit replays the recorded changes before it answers.
TEST_F(Reload, EveryFailedReloadReplaysTheChangesRecordedMeanwhile) {
  struct Row {
    const char* name;
    ReloadStep step;
    std::function<void(const fs::path& staging)> fail;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"the build fails", ReloadStep::BeforeBuild,
       [](const fs::path& dir) { overwrite(dir, "not a directory"); }, "rebuild failed: "},
      {"the stamps cannot be staged", ReloadStep::Built,
       [](const fs::path& dir) {
         fs::remove(dir / "filestamps.json");
         fs::create_directories(dir / "filestamps.json/x");
       },
       "could not stage rebuild stamps: "},
      {"the publication fails", ReloadStep::Built,
       [](const fs::path& dir) { fs::remove(dir / "files-extra.bin"); },
       "rebuild publication failed"},
  };
  start(kBefore, watching());
  state_->subscriptions_deferred.store(false);
  int changes = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string rel = "late-" + std::to_string(++changes) + ".txt";
    HookScope hook([&](ReloadStep step, const fs::path& dir) {
      if (step != row.step) return;
      change_during_reload(*state_, root_, rel);
      row.fail(dir);
    });
    std::string printed;
    const json error = reload(&printed);
    EXPECT_EQ(error["code"], -32000) << error.dump();
    EXPECT_THAT(error["message"].get<std::string>(), StartsWith(row.message));
    EXPECT_THAT(printed, HasSubstr("[trace] watcher: replayed 1 change(s) deferred during the "
                                   "initial build in "));
    EXPECT_TRUE(state_->index.read()->has_active_path(rel)) << printed;
    EXPECT_TRUE((*state_->deferred_events.lock())->empty());
  }
}

// Two reloads at once run one after the other; both succeed, and a search-side reader taken
// meanwhile never sees a mixed generation.
TEST_F(Reload, ConcurrentReloadsBothSucceed) {
  start(kBefore);
  testing::write_tree(root_, {{"c.txt", "gamma cherry\n"}});
  std::string answers[2];
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      auto index = state_->index.read();
      const std::size_t files = index->num_files();
      EXPECT_TRUE(files == 2 || files == 3) << files;
    }
  });
  ::testing::internal::CaptureStderr();
  {
    std::thread first([&] { answers[0] = handle_reload(json(1), state_); });
    std::thread second([&] { answers[1] = handle_reload(json(2), state_); });
    first.join();
    second.join();
  }
  const std::string printed = ::testing::internal::GetCapturedStderr();
  done.store(true);
  reader.join();
  EXPECT_EQ(json::parse(answers[0]), (json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", reloaded()}}));
  EXPECT_EQ(json::parse(answers[1]), (json{{"id", 2}, {"jsonrpc", "2.0"}, {"result", reloaded()}}));
  EXPECT_EQ(occurrences(printed, "[trace] reload: reader reopened (3 files, "), 2U);
  EXPECT_FALSE(state_->indexing.load());
  EXPECT_FALSE(fs::exists(staging()));
}

}  // namespace
}  // namespace zorvid::serve
