#include "serve_events/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "serve_events/fs_events.h"
#include "serve_extract/build_extract.h"
#include "serve_publish/publication.h"
#include "serve_publish/serve_test_util.h"
#include "serve_reconcile/reconcile.h"
#include "serve_reconcile/reindex_dir.h"
#include "testing/descriptor_shortage.h"

namespace zorvid::serve {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

const testing::Tree kTree = {{"top.txt", "top\n"},
                             {"src/a.txt", "alpha\n"},
                             {"src/deep/c.txt", "gamma\n"},
                             {"build/out.txt", "out\n"},
                             {"docs/readme.txt", "read\n"}};

class Watching : public testing::ServerFixture {
 protected:
  // A server state in auto mode with the ignore matcher published and a registry whose
  // watcher's records go to `records_`.
  void start_watching(const testing::Tree& tree, std::size_t budget = 8192,
                      std::vector<std::string> exclude = {}) {
    ServeOptions options;
    options.watch_budget = budget;
    options.exclude = std::move(exclude);
    start(tree, options);
    state_->subscriptions_deferred.store(false);
    auto created = InotifyWatcher::create([](WatchEvent&&) {});
    ASSERT_TRUE(created);
    WatchRegistry registry;
    registry.watcher = *created;
    registry.root = root_;
    registry.watched = {root_};
    registry.polling = state_->refresh.polling;
    registry.budget = budget;
    ASSERT_FALSE(registry.watcher->watch(root_));
    state_->watch_registry.lock()->emplace(std::move(registry));
  }
  void TearDown() override {
    if (state_) stop_native_watcher(*state_);
    testing::ServerFixture::TearDown();
  }
  std::set<fs::path> watched() {
    auto registry = state_->watch_registry.lock();
    return registry->has_value() ? (*registry)->watched : std::set<fs::path>{};
  }
  std::optional<std::string> fallback_reason() {
    return state_->refresh.status.lock()->watch_fallback_reason;
  }
  template <typename F>
  std::string captured(F&& f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(Watching, SubscribeStaysWithinTheBudgetOrSubscribesNothing) {
  start_watching(kTree, 4);
  WatchRegistry& reg = **state_->watch_registry.lock();
  const std::vector<fs::path> three = {root_ / "src", root_ / "build", root_ / "docs"};
  EXPECT_EQ(reg.subscribe(three, false), three);  // root + 3 = the budget
  reg.watched.erase(root_ / "docs");
  (void)reg.watcher->unwatch(root_ / "docs");
  const std::vector<fs::path> two_new = {root_ / "docs", root_ / "src" / "deep"};
  EXPECT_TRUE(reg.subscribe(two_new, false).empty());
  EXPECT_EQ(reg.failure, "native watch budget 4 exceeded (5 desired subscriptions)");
  EXPECT_FALSE(reg.watched.contains(root_ / "docs"));           // not even the one that fits
  EXPECT_TRUE(reg.subscribe({root_ / "docs"}, false).empty());  // failure is final
}

TEST_F(Watching, SubscribeForcedWatchesAgainWithoutAnswering) {
  start_watching(kTree);
  WatchRegistry& reg = **state_->watch_registry.lock();
  ASSERT_EQ(reg.subscribe({root_ / "src"}, false).size(), 1u);
  EXPECT_TRUE(reg.subscribe({root_ / "src"}, false).empty());
  EXPECT_EQ(reg.subscribe({root_ / "src", root_ / "docs"}, true),
            std::vector<fs::path>{root_ / "docs"});
  EXPECT_EQ(reg.watcher->watch_count(), 3u);
}

// Directories come and go between the walk that lists them and their watch: one that is a
// link now, is gone, or has a file in its place (or above it) needs no watch, and the
// directories after it are still watched. None of them is a loss of coverage, which would end
// native watching for good.
TEST_F(Watching, ALinkedOrVanishedDirectoryIsNotKept) {
  start_watching(kTree);
  fs::create_directory_symlink(root_ / "src", root_ / "link");
  WatchRegistry& reg = **state_->watch_registry.lock();
  const std::vector<fs::path> dirs = {
      root_ / "src", root_ / "link", root_ / "gone", root_ / "top.txt", root_ / "top.txt" / "sub",
      root_ / "docs"};
  EXPECT_EQ(reg.subscribe(dirs, false), (std::vector<fs::path>{root_ / "src", root_ / "docs"}));
  EXPECT_FALSE(reg.failure);
  EXPECT_EQ(reg.watched, (std::set<fs::path>{root_, root_ / "src", root_ / "docs"}));
  EXPECT_EQ(reg.watcher->watch_count(), 3u);
}

// A watched directory that is gone when it is watched again (after lost events) leaves the
// registrations; the others are watched again.
TEST_F(Watching, AWatchedDirectoryGoneWhenWatchedAgainIsForgotten) {
  start_watching(kTree);
  WatchRegistry& reg = **state_->watch_registry.lock();
  const std::vector<fs::path> dirs = {root_ / "src", root_ / "src" / "deep", root_ / "docs"};
  ASSERT_EQ(reg.subscribe(dirs, false), dirs);
  fs::remove_all(root_ / "src" / "deep");
  EXPECT_TRUE(reg.subscribe(dirs, true).empty());
  EXPECT_FALSE(reg.failure);
  EXPECT_EQ(reg.watched, (std::set<fs::path>{root_, root_ / "src", root_ / "docs"}));
}

TEST_F(Watching, SyncWatchesTheTreeWithoutExcludedOrIndexDirectories) {
  start_watching(kTree, 8192, {"build"});
  const std::string out = captured([&] { sync_watch_registrations(*state_, root_); });
  EXPECT_EQ(watched(),
            (std::set<fs::path>{root_, root_ / "src", root_ / "src" / "deep", root_ / "docs"}));
  EXPECT_THAT(out, HasSubstr("[trace] watcher subscriptions: 4 directories (+3, -0) in "));
  EXPECT_TRUE(state_->watcher_active.load());
  // Nothing changed: nothing printed. A removed tree loses its registrations.
  EXPECT_EQ(captured([&] { sync_watch_registrations(*state_, root_); }), "");
  fs::remove_all(root_ / "src");
  EXPECT_THAT(captured([&] { sync_watch_registrations(*state_, root_); }),
              HasSubstr("[trace] watcher subscriptions: 2 directories (+0, -2) in "));
}

// Every descriptor this process may open is taken while it lives: the soft limit is lowered
// to a few above the lowest free one, and the rest are filled.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free) + 8;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) held_.push_back(fd);
  }
  ~DescriptorShortage() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// Listing a directory takes a descriptor. A sync that finds none to spare (the server's table
// full of clients for a while) leaves what it could not list unwatched and says so, but native
// watching goes on: the next sync completes the coverage and answers what it newly watched,
// for the caller to rescan. Polling would walk no better.
TEST_F(Watching, ADescriptorShortageLeavesCoverageIncompleteNotPolling) {
  if (zorvid_test::kFullDescriptorTableEndsTheProcess) {
    GTEST_SKIP() << zorvid_test::kNoFullDescriptorTable;
  }
  start_watching(kTree);
  std::string out = captured([&] {
    DescriptorShortage shortage;
    sync_watch_registrations(*state_, root_);
  });
  EXPECT_EQ(out,
            "[trace] warning: native watch coverage is incomplete for now: some directories "
            "could not be inspected (" +
                root_.string() +
                ": Too many open files (os error 24)); native watching goes on and the "
                "directories are tried again\n");
  EXPECT_FALSE(state_->refresh.polling->load());
  EXPECT_FALSE(fallback_reason());
  EXPECT_FALSE(state_->watcher_active.load());
  EXPECT_EQ(watched(), std::set<fs::path>{root_});
  EXPECT_EQ((*state_->watch_registry.lock())->incomplete.has_value(), true);

  WatchSync sync;
  out = captured([&] { sync = sync_watch_registrations(*state_, root_); });
  EXPECT_THAT(out, HasSubstr("[trace] native watch coverage is complete again\n"));
  EXPECT_THAT(out, HasSubstr("[trace] watcher subscriptions: 5 directories (+4, -0) in "));
  EXPECT_EQ(
      std::set<fs::path>(sync.added.begin(), sync.added.end()),
      (std::set<fs::path>{root_ / "src", root_ / "src" / "deep", root_ / "build", root_ / "docs"}));
  EXPECT_TRUE(state_->watcher_active.load());
  EXPECT_FALSE((*state_->watch_registry.lock())->incomplete);
}

TEST_F(Watching, SyncOverTheBudgetSwitchesToPolling) {
  start_watching(kTree, 3);
  const std::string out = captured([&] { sync_watch_registrations(*state_, root_); });
  EXPECT_EQ(out,
            "[trace] switching entirely to polling: native watch budget 3 exceeded (5 desired "
            "subscriptions); native watching will not be retried\n");
  EXPECT_EQ(fallback_reason(), "native watch budget 3 exceeded (5 desired subscriptions)");
  EXPECT_TRUE(state_->refresh.polling->load());
  EXPECT_FALSE(state_->watcher_active.load());
  EXPECT_FALSE(state_->watch_registry.lock()->has_value());
  EXPECT_TRUE(state_->refresh.status.lock()->pending);
}

TEST_F(Watching, PublishingTheIgnoreRulesStampsThemAndSubscribesTheTree) {
  testing::Tree tree = kTree;
  tree[".ignore"] = "build/\n";
  start_watching(tree);
  state_->subscriptions_deferred.store(true);
  const std::string out = captured([&] {
    publish_collected_ignore_matcher(*state_, root_, {}, {(root_ / ".ignore").string()}, {},
                                     nullptr);
  });
  EXPECT_FALSE(state_->subscriptions_deferred.load());
  EXPECT_EQ(*state_->ignore_stamps.read(),
            (IgnoreStamps{{".ignore", *ignore_digest_of(root_ / ".ignore")}}));
  EXPECT_EQ(state_->ignore_sources.read()->front(), root_ / ".ignore");
  // The ignored directory is not watched.
  EXPECT_EQ(watched(),
            (std::set<fs::path>{root_, root_ / "src", root_ / "src" / "deep", root_ / "docs"}));
  EXPECT_THAT(out, HasSubstr("[trace] watcher subscriptions: 4 directories (+3, -0) in "));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("changed while the matcher was being built")));
}

TEST_F(Watching, RequestPollingKeepsTheFirstReason) {
  start_watching(kTree);
  EXPECT_EQ(captured([&] { request_polling(*state_, "first"); }),
            "[trace] switching entirely to polling: first; native watching will not be "
            "retried\n");
  EXPECT_EQ(captured([&] { request_polling(*state_, "second"); }), "");
  EXPECT_EQ(fallback_reason(), "first");
}

TEST_F(Watching, RequestPollingDoesNothingWithoutWatching) {
  start(kTree);  // --no-watch
  EXPECT_EQ(captured([&] { request_polling(*state_, "reason"); }), "");
  EXPECT_FALSE(state_->refresh.polling->load());
  EXPECT_FALSE(fallback_reason());
}

TEST_F(Watching, RecoveryScanDirectories) {
  start_watching(kTree);
  EXPECT_EQ(recovery_scan_dirs(*state_, root_, {root_ / "src"}),
            (std::vector<fs::path>{root_ / "src", root_}));
  EXPECT_EQ(recovery_scan_dirs(*state_, root_, {root_, root_ / "src"}),
            (std::vector<fs::path>{root_, root_ / "src"}));
  request_polling(*state_, "r");
  EXPECT_TRUE(recovery_scan_dirs(*state_, root_, {root_ / "src"}).empty());
}

TEST_F(Watching, TheCallbackFiltersAndNeverWaits) {
  start_watching(kTree);
  auto [sender, receiver] = WatchQueue::make(1);
  QueueOverflow overflowed;
  // Whether a stale check is owed, taking it as a completed one does.
  const auto check_owed = [&overflowed] {
    const bool owed = overflowed.begin_owed_check();
    if (owed) (void)overflowed.end_check(true);
    return owed;
  };
  auto record = [](ChangeKind kind, std::vector<fs::path> paths, bool rescan = false) {
    ChangeRecord r;
    r.kind = kind;
    r.paths = std::move(paths);
    r.rescan = rescan;
    return WatchEvent(r);
  };
  // Only under the index directory: dropped without effect.
  on_watch_event(*state_, sender, overflowed, record(ChangeKind::Modify, {index_dir_ / "x"}));
  // Access: dropped.
  on_watch_event(*state_, sender, overflowed, record(ChangeKind::Access, {root_ / "top.txt"}));
  EXPECT_FALSE(overflowed.owed());
  EXPECT_FALSE(state_->watcher_overflowed.load());
  // A removal is queued, its index-directory path taken out.
  on_watch_event(*state_, sender, overflowed,
                 record(ChangeKind::Remove, {index_dir_ / "y", root_ / "top.txt"}));
  std::optional<ChangeRecord> got;
  ASSERT_EQ(receiver.receive_for(0ms, got), ReceiveStatus::Received);
  EXPECT_EQ(got->paths, std::vector<fs::path>{root_ / "top.txt"});
  // The rescan flag, even on an index-directory path, is an overflow.
  on_watch_event(*state_, sender, overflowed, record(ChangeKind::Other, {index_dir_ / "z"}, true));
  EXPECT_TRUE(check_owed());
  EXPECT_TRUE(state_->watcher_overflowed.exchange(false));
  // A full queue drops the record and marks both.
  on_watch_event(*state_, sender, overflowed, record(ChangeKind::Create, {root_ / "a"}));
  on_watch_event(*state_, sender, overflowed, record(ChangeKind::Create, {root_ / "b"}));
  EXPECT_TRUE(check_owed());
  EXPECT_TRUE(state_->watcher_overflowed.exchange(false));
  // Errors: a capacity error switches to polling, any other one counts as lost events.
  EXPECT_EQ(captured([&] {
              on_watch_event(*state_, sender, overflowed,
                             WatchError{WatchError::Kind::Io, EIO, "io failed"});
            }),
            "[trace] warning: file watcher error: io failed\n");
  EXPECT_TRUE(check_owed());
  EXPECT_FALSE(state_->refresh.polling->load());
  const std::string out = captured([&] {
    on_watch_event(*state_, sender, overflowed, WatchError{WatchError::Kind::Io, EMFILE, "many"});
  });
  EXPECT_EQ(out,
            "[trace] warning: file watcher error: many\n"
            "[trace] switching entirely to polling: native watch capacity exhausted: many; "
            "native watching will not be retried\n");
  EXPECT_EQ(fallback_reason(), "native watch capacity exhausted: many");
}

// A stale check subscribes the directories that appeared since the last one only after its
// walk: a file written into one of them meanwhile is in no walk and its event was never
// delivered, so the directories it newly watches are rescanned once it has published.
TEST_F(Watching, AStaleCheckRescansTheDirectoriesItNewlyWatches) {
  start_watching(kTree);
  state_->schedule_ignore_rules_refresh = [] {};
  testing::write_tree(root_, {{"lib/one.txt", "one\n"}});
  std::atomic<bool> written{false};
  // The merge of lib/one.txt publishes after the walk and the subscriptions.
  set_publication_fault_hook([&](FsCall, const fs::path&, const fs::path&) {
    if (!written.exchange(true)) testing::write_tree(root_, {{"lib/late.txt", "late\n"}});
    return 0;
  });
  const std::string printed =
      captured([&] { EXPECT_TRUE(background_refresh_stale(*state_, root_, index_dir_, false)); });
  set_publication_fault_hook(nullptr);
  ASSERT_TRUE(written.load()) << printed;
  EXPECT_TRUE(watched().contains(root_ / "lib"));
  auto index = state_->index.read();
  EXPECT_TRUE(index->has_active_path("lib/one.txt")) << printed;
  EXPECT_TRUE(index->has_active_path("lib/late.txt")) << printed;
}

// A tree written without pause (a build, a log) never leaves the watcher a quiet second. What
// it owes beside the events is paid between them too: while a change of top.txt is queued
// every 10 ms, a remembered directory that opens is rescanned, and an overflowed queue is
// reconciled with a stale check, each within a few seconds.
TEST_F(Watching, WhatIsOwedIsPaidWhileEventsKeepComing) {
  start_watching(kTree);
  state_->schedule_ignore_rules_refresh = [] {};
  captured([&] { sync_watch_registrations(*state_, root_); });
  auto [sender, receiver] = WatchQueue::make(1024);
  auto overflowed = std::make_shared<QueueOverflow>();
  std::atomic<bool> stop{false};
  struct Row {
    const char* name;
    const char* file;
    std::function<void()> owe;
  };
  const Row rows[] = {
      {"a remembered directory", "src/late.txt",
       [&] { remember_unchecked_dir(*state_, root_ / "src", std::chrono::system_clock::now()); }},
      {"an overflowed queue", "docs/lost.txt", [&] { overflowed->lost(); }},
  };
  std::vector<std::pair<const char*, double>> took;
  const std::string printed = captured([&] {
    std::thread worker(watcher_worker_loop, std::move(receiver), root_, index_dir_, state_,
                       overflowed, 1024);
    // The worker ends when the writer, the queue's only sender, is gone.
    std::thread writer([&stop, sender = std::move(sender), top = root_ / "top.txt"]() mutable {
      while (!stop.load()) {
        ChangeRecord record;
        record.kind = ChangeKind::Modify;
        record.paths = {top};
        (void)sender.try_send(std::move(record));
        std::this_thread::sleep_for(10ms);
      }
    });
    for (const Row& row : rows) {
      testing::write_tree(root_, {{row.file, "late\n"}});
      row.owe();
      const auto owed = std::chrono::steady_clock::now();
      while (!state_->index.read()->has_active_path(row.file) &&
             std::chrono::steady_clock::now() - owed < 20s) {
        std::this_thread::sleep_for(10ms);
      }
      took.emplace_back(
          row.name, std::chrono::duration<double>(std::chrono::steady_clock::now() - owed).count());
    }
    stop.store(true);
    writer.join();
    worker.join();
  });
  for (const auto& [name, seconds] : took) {
    // A pass comes at most a second after the one before; the rest is room for a slow run.
    EXPECT_LT(seconds, 5.0) << name << "\n" << printed;
  }
  EXPECT_THAT(printed, HasSubstr("[trace] watcher queue overflowed (cap 1024); reconciling with "
                                 "a stale check\n"));
}

class Events : public Watching {
 protected:
  void SetUp() override {
    Watching::SetUp();
    start_watching(kTree);
    state_->schedule_ignore_rules_refresh = [this] { ++refreshes_; };
    sync_quietly();
  }
  void sync_quietly() {
    captured([&] { sync_watch_registrations(*state_, root_); });
  }
  std::string handle(const fs::path& path, bool structural = false) {
    return captured([&] { handle_fs_event(*state_, root_, path, structural); });
  }
  int refreshes_ = 0;
};

TEST_F(Events, ANewFileIsIndexedAndARemovedOneDropped) {
  testing::write_tree(root_, {{"src/new.txt", "fresh\n"}});
  handle(root_ / "src" / "new.txt", true);
  EXPECT_TRUE(state_->index.read()->overlay().has_path("src/new.txt"));
  fs::remove(root_ / "src" / "a.txt");
  EXPECT_THAT(handle(root_ / "src" / "a.txt"),
              HasSubstr("[trace] reindex: dropped src/a.txt (removed)"));
}

// A directory reported as changed (its attributes: a chmod, chown or ACL change) may have
// given access back to what lies below it: the remembered directories at or below it, and
// only those, are marked anew for a try. A file's change marks nothing.
TEST_F(Events, ADirectoryChangeMarksTheRememberedDirectoriesBelowIt) {
  testing::write_tree(root_, {{"src-old/x.txt", "x\n"}});
  const std::vector<fs::path> remembered = {root_ / "src", root_ / "src/deep", root_ / "src-old",
                                            root_ / "docs"};
  for (const fs::path& dir : remembered) {
    remember_unchecked_dir(*state_, dir, std::chrono::system_clock::now());
  }
  const auto marks = [&] {
    std::map<fs::path, std::uint64_t> out;
    for (const auto& [dir, unchecked] : (*state_->watch_registry.lock())->unchecked) {
      out[dir] = unchecked.mark;
    }
    return out;
  };
  const struct {
    fs::path changed;
    std::set<fs::path> marked;
  } cases[] = {
      {root_ / "src/deep", {root_ / "src/deep"}},
      {root_ / "src", {root_ / "src", root_ / "src/deep"}},
      {root_ / "src/a.txt", {}},
      {root_, {remembered.begin(), remembered.end()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changed);
    const auto before = marks();
    handle(c.changed);
    const auto after = marks();
    ASSERT_EQ(after.size(), remembered.size());
    std::set<fs::path> marked;
    for (const auto& [dir, mark] : after) {
      if (mark != before.at(dir)) marked.insert(dir);
    }
    EXPECT_EQ(marked, c.marked);
  }
}

// While it lives, the calling thread alone looks at files as uid and gid 65534, where it was
// root: the raw system calls change this thread's credentials only (the C library's wrappers
// change every thread's), and root's saved ids let the destructor take them back. A forked child
// would not do: the watcher's reader thread may hold its lock at the fork, which the child then
// waits for forever.
class NobodyOnThisThread {
 public:
  NobodyOnThisThread() {
    dropped_ = ::syscall(SYS_setresgid, kUnchanged, kNobody, kUnchanged) == 0 &&
               ::syscall(SYS_setresuid, kUnchanged, kNobody, kUnchanged) == 0;
  }
  ~NobodyOnThisThread() {
    (void)::syscall(SYS_setresuid, kUnchanged, kRoot, kUnchanged);
    (void)::syscall(SYS_setresgid, kUnchanged, kRoot, kUnchanged);
  }
  NobodyOnThisThread(const NobodyOnThisThread&) = delete;
  NobodyOnThisThread& operator=(const NobodyOnThisThread&) = delete;
  bool dropped() const { return dropped_; }

 private:
  // syscall() reads every argument as a long.
  static constexpr long kUnchanged = -1;
  static constexpr long kRoot = 0;
  static constexpr long kNobody = 65534;
  bool dropped_ = false;
};

// A directory the server's user may read but not search (mode 644) lists its names while every
// look at an entry is refused: nothing is known of what changed in its files, so a rescan of it,
// or its scan as a new tree, leaves it remembered for a later try. Root looks at everything, so
// as root the scans run on a thread that gave its privileges up.
TEST_F(Events, ADirectoryThatCanBeListedButNotSearchedStaysRemembered) {
  testing::write_tree(root_, {{"fresh/x.txt", "fresh\n"}, {"src/late.txt", "late\n"}});
  struct Row {
    const char* name;
    fs::path dir;
    std::function<void()> scan;
  };
  const Row rows[] = {
      {"a rescan", root_ / "src",
       [&] {
         reindex_files_in(*state_, root_, {root_ / "src"}, std::chrono::system_clock::now(),
                          WatchedSubdirectories::Verified);
       }},
      {"the scan of a new tree", root_ / "fresh",
       [&] { watch_new_subtree(*state_, root_, root_ / "fresh"); }},
  };
  const auto remembered = [&](const fs::path& dir) {
    return (*state_->watch_registry.lock())->unchecked.contains(dir);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::permissions(row.dir, fs::perms::owner_write | fs::perms::owner_read |
                                 fs::perms::group_read | fs::perms::others_read);
    {
      std::optional<NobodyOnThisThread> nobody;
      if (::geteuid() == 0) {
        nobody.emplace();
        ASSERT_TRUE(nobody->dropped()) << "privileges could not be dropped";
      }
      captured(row.scan);
    }
    EXPECT_TRUE(remembered(row.dir));
    (*state_->watch_registry.lock())->unchecked.clear();
    // Once it can be searched, the same scan takes its files in and remembers nothing.
    fs::permissions(row.dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    captured(row.scan);
    EXPECT_FALSE(remembered(row.dir));
  }
  auto index = state_->index.read();
  EXPECT_TRUE(index->has_active_path("src/late.txt"));
  EXPECT_TRUE(index->has_active_path("fresh/x.txt"));
}

TEST_F(Events, ANewTreeIsWatchedBeforeItsFilesAreIndexed) {
  testing::write_tree(root_, {{"lib/one.txt", "one\n"}, {"lib/x/two.txt", "two\n"}});
  fs::create_symlink(base_ / "secret.txt", root_ / "lib" / "outside.txt");
  std::ofstream(base_ / "secret.txt") << "secret\n";
  handle(root_ / "lib", true);
  EXPECT_TRUE(watched().contains(root_ / "lib"));
  EXPECT_TRUE(watched().contains(root_ / "lib" / "x"));
  auto index = state_->index.read();
  EXPECT_TRUE(index->overlay().has_path("lib/one.txt"));
  EXPECT_TRUE(index->overlay().has_path("lib/x/two.txt"));
  EXPECT_FALSE(index->overlay().has_path("lib/outside.txt"));
}

TEST_F(Events, ANewTreeWithItsOwnRulesGoesToTheRefresh) {
  testing::write_tree(root_, {{"lib/.gitignore", "*.txt\n"}, {"lib/one.txt", "one\n"}});
  handle(root_ / "lib", true);
  EXPECT_EQ(refreshes_, 1);
  EXPECT_TRUE(state_->ignore_refresh_requested.load());
  EXPECT_TRUE(watched().contains(root_ / "lib"));
  EXPECT_FALSE(state_->index.read()->overlay().has_path("lib/one.txt"));
}

// A watched directory that holds another one when its creation or rename is handled (the one
// watched was moved out of the tree and another made under its name; a file system mounted or
// unmounted there is reported the same way): the tree now there is watched and indexed, the
// files of the old one that are gone leave the index, and nothing below the name keeps a watch
// of the old tree. When the old tree held a file the ignore rules were read from, the rules are
// refreshed too.
TEST_F(Events, ADirectoryReplacedUnderItsNameReplacesWhatItHeld) {
  const struct {
    const char* name;
    bool held_rules;
  } rows[] = {{"without ignore rules below it", false}, {"with ignore rules below it", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    *state_->ignore_sources.write() = {root_ / "src" / "deep" / ".gitignore"};
    if (!row.held_rules) state_->ignore_sources.write()->clear();
    ASSERT_TRUE(watched().contains(root_ / "src" / "deep"));
    const int refreshes_before = refreshes_;
    fs::rename(root_ / "src", base_ / (std::string("src.old ") + row.name));
    testing::write_tree(root_, {{"src/a.txt", "alpha again\n"}, {"src/fresh/n.txt", "new\n"}});
    EXPECT_THAT(handle(root_ / "src", true),
                HasSubstr("[trace] watcher: src holds another directory now; rechecked it in "));
    {
      auto index = state_->index.read();
      EXPECT_TRUE(index->has_active_path("src/a.txt"));
      EXPECT_TRUE(index->has_active_path("src/fresh/n.txt"));
      EXPECT_FALSE(index->has_active_path("src/deep/c.txt"));
    }
    EXPECT_EQ(watched(), (std::set<fs::path>{root_, root_ / "src", root_ / "src" / "fresh",
                                             root_ / "build", root_ / "docs"}));
    EXPECT_EQ((*state_->watch_registry.lock())->watcher->watch_count(), 5u);
    EXPECT_EQ(refreshes_ - refreshes_before, row.held_rules ? 1 : 0);
    // The tree as it was, for the next row.
    fs::remove_all(root_ / "src");
    testing::write_tree(root_, kTree);
    handle(root_ / "src", true);
    ASSERT_TRUE(watched().contains(root_ / "src" / "deep"));
  }
}

// A directory that comes where another was while that one was not watched (gone when its watch
// was due: a build directory rotated while the server starts): the files the index still holds
// below the name from the old directory leave it, as they do when a watched one is replaced.
TEST_F(Events, ADirectoryComingWhereAnUnwatchedOneWasSweepsWhatTheIndexHeldBelowIt) {
  (*state_->watch_registry.lock())->forget(root_ / "src");
  ASSERT_FALSE(watched().contains(root_ / "src"));
  ASSERT_TRUE(state_->index.read()->has_active_path("src/deep/c.txt"));
  fs::rename(root_ / "src", base_ / "src.unwatched");
  testing::write_tree(root_, {{"src/a.txt", "alpha again\n"}, {"src/fresh/n.txt", "new\n"}});
  handle(root_ / "src", true);
  auto index = state_->index.read();
  EXPECT_TRUE(index->has_active_path("src/a.txt"));
  EXPECT_TRUE(index->has_active_path("src/fresh/n.txt"));
  EXPECT_FALSE(index->has_active_path("src/deep/c.txt"));
  EXPECT_TRUE(watched().contains(root_ / "src" / "fresh"));
}

// A file removed and a directory made under its name (`rm util && mkdir util`, a checkout that
// turns the file into a directory): however that reaches the server (the removal and the
// creation as one change, the removal looked at only once the directory is there, a directory
// moved in over the name, a rescan of the directory holding it), the file leaves the index, the
// filename-only set, the evidence and both caches, and the directory is watched with its files
// indexed.
TEST_F(Events, AFileReplacedByADirectoryLeavesEverythingTheServerHeldOfIt) {
  // A rescan hands the directories it finds unwatched to the new-subtree scan, as the server's do.
  state_->watch_new_subtree = [this](const fs::path& dir) {
    watch_new_subtree(*state_, root_, dir);
  };
  struct Row {
    const char* name;
    std::string rel;
    bool published;  // in the index built at start; else indexed by its creation's event
    bool moved_in;   // the directory is made outside the tree and moved in
    std::function<void(const fs::path& path)> report;
  };
  const std::vector<Row> rows = {
      {"the removal and the creation as one change", "top.txt", true, false,
       [&](const fs::path& path) { handle(path, true); }},
      {"the removal looked at once the directory is there, then the creation", "fresh.txt", false,
       false,
       [&](const fs::path& path) {
         handle(path, false);
         handle(path, true);
       }},
      {"a filename-only file", "pic.png", false, false,
       [&](const fs::path& path) { handle(path, true); }},
      {"a directory moved in over the name", "moved.txt", false, true,
       [&](const fs::path& path) { handle(path, true); }},
      {"a rescan of the directory holding it", "src/a.txt", true, false,
       [&](const fs::path& path) {
         captured([&] {
           reindex_files_in(*state_, root_, {path.parent_path()}, std::chrono::system_clock::now(),
                            WatchedSubdirectories::Verified);
         });
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = root_ / row.rel;
    if (!row.published) {
      testing::write_tree(root_, {{row.rel, "old text\n"}});
      handle(path, true);
    }
    const bool active = state_->index.read()->has_active_path(row.rel);
    ASSERT_TRUE(active || state_->extra_paths.read()->contains(row.rel));
    if (active) {
      // As a search that read it leaves it (a filename-only file is never read by one).
      auto cache = state_->content_cache.write();
      auto decoded = std::make_shared<DecodedFile>();
      decoded->text = "old text\n";
      cache->total_bytes += decoded->accounted_size();
      cache->entries.insert(row.rel, std::move(decoded));
    }
    fs::remove(path);
    const fs::path made = row.moved_in ? base_ / "made" : path;
    testing::write_tree(made, {{"n.txt", "new\n"}});
    if (row.moved_in) fs::rename(made, path);
    row.report(path);

    {
      auto index = state_->index.read();
      EXPECT_FALSE(index->has_active_path(row.rel));
      EXPECT_TRUE(index->has_active_path(row.rel + "/n.txt"));
    }
    EXPECT_FALSE(state_->extra_paths.read()->contains(row.rel));
    EXPECT_FALSE(state_->evidence.read()->stamps.contains(row.rel));
    EXPECT_FALSE(state_->content_cache.read()->entries.contains(row.rel));
    EXPECT_FALSE(state_->recent_reindex.lock()->entries.contains(row.rel));
    EXPECT_TRUE(watched().contains(path));
  }
}

// A directory moved out of the tree whole, its files unreported, and a file or a link to a
// directory made under its name at once: what was indexed below it leaves the index, and
// nothing below the name stays watched.
TEST_F(Events, ADirectoryMovedOutWithAFileOrALinkInItsPlaceLeavesNothingBelow) {
  const struct {
    const char* name;
    std::function<void(const fs::path& dir)> make;
    bool indexed;  // the name itself is then indexed
  } rows[] = {
      {"a file", [](const fs::path& dir) { std::ofstream(dir) << "now a file\n"; }, true},
      {"a link to a directory",
       [&](const fs::path& dir) { fs::create_directory_symlink(root_ / "docs", dir); }, false},
  };
  const fs::path dir = root_ / "src" / "deep";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(watched().contains(dir));
    ASSERT_TRUE(state_->index.read()->has_active_path("src/deep/c.txt"));
    fs::rename(dir, base_ / (std::string("deep.out ") + row.name));
    row.make(dir);
    handle(dir, true);
    {
      auto index = state_->index.read();
      EXPECT_FALSE(index->has_active_path("src/deep/c.txt"));
      EXPECT_EQ(index->has_active_path("src/deep"), row.indexed);
    }
    EXPECT_FALSE(watched().contains(dir));
    // The tree as it was, for the next row.
    fs::remove(dir);
    testing::write_tree(root_, {{"src/deep/c.txt", "gamma\n"}});
    handle(dir, true);
  }
}

TEST_F(Events, IgnoreRulesChangesAreRecognisedByNameOrStamp) {
  (*state_->ignore_stamps.write())["rules/list"] = IgnoreStamp{1, 2};
  const struct {
    fs::path path;
    bool refresh;
  } cases[] = {
      {root_ / ".gitignore", true},     {root_ / "src" / ".ignore", true},
      {root_ / "p4ignore.ini", true},   {root_ / "src" / "p4ignore.ini", false},
      {root_ / "rules" / "list", true}, {root_ / "top.txt", false},
  };
  for (const auto& c : cases) {
    refreshes_ = 0;
    state_->ignore_refresh_requested.store(false);
    handle(c.path);
    EXPECT_EQ(refreshes_, c.refresh ? 1 : 0) << c.path;
    EXPECT_EQ(state_->ignore_refresh_requested.load(), c.refresh) << c.path;
  }
}

TEST_F(Events, ChangesDuringABuildAreRecordedUpToTheCap) {
  state_->indexing.store(true);
  handle(root_ / "src" / "x", false);
  handle(root_ / "src" / "x", true);
  handle(root_ / "src" / "y", false);
  handle(root_ / ".gitignore");  // only marks the refresh as wanted
  EXPECT_EQ(refreshes_, 0);
  EXPECT_TRUE(state_->ignore_refresh_requested.load());
  {
    auto deferred = state_->deferred_events.lock();
    ASSERT_TRUE(deferred->has_value());
    EXPECT_EQ(**deferred, (std::map<fs::path, bool>{{root_ / "src" / "x", true},
                                                    {root_ / "src" / "y", false}}));
    for (std::size_t i = (*deferred)->size(); i < kMaxDeferredEvents; ++i) {
      (**deferred)[root_ / ("f" + std::to_string(i))] = false;
    }
  }
  EXPECT_EQ((*state_->deferred_events.lock())->size(), kMaxDeferredEvents);
  // One path more than the record holds: it is discarded for a full reconcile, and later
  // changes of the build are not recorded.
  EXPECT_EQ(handle(root_ / "src" / "z"),
            "[trace] warning: too many file changes during the initial index build to replay "
            "individually; a full reconcile will run instead\n");
  EXPECT_FALSE(state_->deferred_events.lock()->has_value());
  EXPECT_EQ(handle(root_ / "src" / "w"), "");
  EXPECT_FALSE(state_->deferred_events.lock()->has_value());
}

// Nothing recorded during the build: the replay prints nothing and leaves an empty record. In
// polling mode what was recorded is dropped without a word (the periodic reconcile finds it).
TEST_F(Events, AnEmptyReplayOrOneWhilePollingPrintsNothing) {
  EXPECT_EQ(captured([&] { replay_deferred_events(state_, root_); }), "");
  EXPECT_TRUE(state_->deferred_events.lock()->has_value());

  testing::write_tree(root_, {{"src/late.txt", "late\n"}});
  (*state_->deferred_events.lock())->emplace(root_ / "src" / "late.txt", true);
  state_->refresh.polling->store(true);
  EXPECT_EQ(captured([&] { replay_deferred_events(state_, root_); }), "");
  EXPECT_FALSE(state_->index.read()->has_active_path("src/late.txt"));
  auto deferred = state_->deferred_events.lock();
  ASSERT_TRUE(deferred->has_value());
  EXPECT_TRUE((*deferred)->empty());
}

// A recorded path that is no longer a directory but still has indexed files below it is not
// replayed: the refresh it schedules sweeps the whole subtree. Every other path is replayed as
// an event (a new directory is watched, a removed file dropped), and the count holds them all.
TEST_F(Events, AReplaySkipsALostIndexedSubtreeAndSchedulesTheRefresh) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& dir)> change;
    bool structural;
    bool skipped;
  };
  const std::vector<Row> rows = {
      {"the directory vanished", [](const fs::path& dir) { fs::remove_all(dir); }, false, true},
      {"a file took its place",
       [](const fs::path& dir) {
         fs::remove_all(dir);
         std::ofstream(dir) << "now a file\n";
       },
       true, true},
      {"the directory is still there",
       [](const fs::path& dir) {
         testing::write_tree(dir, {{"d.txt", "delta\n"}});
       },
       true, false},
  };
  const fs::path dir = root_ / "src" / "deep";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(watched().contains(dir));
    refreshes_ = 0;
    state_->ignore_refresh_requested.store(false);
    row.change(dir);
    // A removed file, with nothing below it, is replayed (and dropped) beside it.
    fs::remove(root_ / "top.txt");
    {
      auto deferred = state_->deferred_events.lock();
      (*deferred)->emplace(dir, row.structural);
      (*deferred)->emplace(root_ / "top.txt", false);
    }
    const std::string printed = captured([&] { replay_deferred_events(state_, root_); });
    EXPECT_THAT(printed, HasSubstr("[trace] watcher: replayed 2 change(s) deferred during the "
                                   "initial build in "));
    EXPECT_THAT(printed, HasSubstr("[trace] reindex: dropped top.txt (removed)"));
    EXPECT_EQ(refreshes_, row.skipped ? 1 : 0);
    EXPECT_EQ(state_->ignore_refresh_requested.load(), row.skipped);
    {
      auto index = state_->index.read();
      EXPECT_FALSE(index->has_active_path("top.txt"));
      // Skipped: nothing of the subtree is touched until the refresh sweeps it (the event
      // handling would have dropped the path, unwatched it, or indexed the file in its place).
      EXPECT_TRUE(index->has_active_path("src/deep/c.txt"));
      EXPECT_FALSE(index->has_active_path("src/deep"));
      EXPECT_EQ(index->has_active_path("src/deep/d.txt"), !row.skipped);
    }
    EXPECT_TRUE(watched().contains(dir));
    // Put the tree back for the next row.
    fs::remove_all(dir);
    testing::write_tree(root_, {{"src/deep/c.txt", "gamma\n"}, {"top.txt", "top\n"}});
    handle(root_ / "top.txt");
    sync_quietly();
  }
}

}  // namespace
}  // namespace zorvid::serve
