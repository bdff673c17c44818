#include "index/trusted_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "index/builder.h"
#include "index/dir_lock.h"
#include "index/publication.h"
#include "testing/proc_tasks.h"
#include "testing/temp_tree.h"

namespace zorvid_core {
namespace {

namespace fs = std::filesystem;
using Reason = UntrustedIndex::Reason;

using zorvid_testing::read_text;

// Waits until the thread that stores its id in `tid` has started and sleeps for a time
// (clock_nanosleep, as /proc/self/task/<tid>/syscall shows it), at most 30 s.
bool wait_until_thread_sleeps(const std::atomic<pid_t>& tid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto sleeps = [&] {
    const pid_t id = tid.load();
    if (id == 0) return false;
    return zorvid_testing::task_sleeps_in("/proc/self/task/" + std::to_string(id),
                                          {SYS_clock_nanosleep, SYS_nanosleep});
  };
  while (!sleeps()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
using zorvid_testing::write_text;

void replace_in(const fs::path& path, const std::string& from, const std::string& to) {
  std::string text = read_text(path);
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, from.size(), to);
  write_text(path, text);
}

class TrustedIndexTest : public zorvid_testing::TempTree {
 protected:
  void build() {
    fs::remove_all(dir());
    write("t/a.txt", "hello world\n");
    write("t/.env", "hidden hello\n");
    write("t/b.png", std::string("\x89PNG\0\0", 6));
    testing::internal::CaptureStderr();
    auto built = build_index_with_options(root_ / "t", std::nullopt, BuildOptions());
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(built.has_value()) << built.error().display();
  }
  fs::path dir() const { return root_ / "t/.zorvid"; }
};

std::string describe(const std::variant<TrustedIndex, UntrustedIndex>& opened) {
  if (std::holds_alternative<TrustedIndex>(opened)) return "trusted";
  const UntrustedIndex& u = std::get<UntrustedIndex>(opened);
  static const char* const kNames[] = {
      "index locked", "publication unfinished", "meta unavailable",  "coverage incomplete",
      "unusable",     "visibility unavailable", "identity mismatch", "postings changed"};
  std::string text = kNames[static_cast<int>(u.reason)];
  if (u.cause) text += ": " + u.cause->display();
  if (!u.changed.empty()) text += ": " + u.changed;
  return text;
}

TEST_F(TrustedIndexTest, AFreshIndexIsTrustedWithItsPathsAndVisibility) {
  build();
  auto opened = open_trusted_index(dir(), IndexUse::Search);
  ASSERT_TRUE(std::holds_alternative<TrustedIndex>(opened)) << describe(opened);
  const TrustedIndex& index = std::get<TrustedIndex>(opened);
  EXPECT_EQ(index.meta.root_path, fs::canonical(root_ / "t").string());
  EXPECT_EQ(index.reader.paths().size(), 2u);  // a.txt and .env; b.png is binary
  EXPECT_EQ(index.extra_paths, std::vector<std::string>{"b.png"});
  EXPECT_TRUE(index.visibility.hidden_complete);
}

// A reader that opens the index while a publication has moved some files of the new
// generation and not yet the others waits for the publication to end, and then opens the new
// generation whole instead of pairing the two.
TEST_F(TrustedIndexTest, OpenWaitsForAPublicationThatIsMovingFiles) {
  build();
  write("other/a.txt", "another tree altogether\n");
  write("other/b.txt", "with two files\n");
  testing::internal::CaptureStderr();
  auto other = build_index_with_options(root_ / "other", root_ / "next", BuildOptions());
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(other.has_value()) << other.error().display();

  // Half of a publication: its lock held, the postings and file table of the next generation in
  // place, its metadata and filename index not yet.
  IndexDirLock publishing = IndexDirLock::exclusive(dir());
  ASSERT_TRUE(publishing.held());
  for (const char* name : {"index.bin", "lookup.bin", "files.bin"}) {
    fs::rename(root_ / "next" / name, dir() / name);
  }
  std::optional<std::variant<TrustedIndex, UntrustedIndex>> opened;
  std::atomic<pid_t> reader_tid{0};
  std::thread reader([&] {
    reader_tid = ::gettid();
    opened.emplace(open_trusted_index(dir(), IndexUse::Search));
  });
  // The reader was refused the lock and sleeps before its next try.
  EXPECT_TRUE(wait_until_thread_sleeps(reader_tid)) << "the reader never waited for the lock";
  for (const char* name : {"files-extra.bin", "filestamps.json", "meta.json"}) {
    fs::rename(root_ / "next" / name, dir() / name);
  }
  publishing.release();
  reader.join();
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(std::holds_alternative<TrustedIndex>(*opened)) << describe(*opened);
  EXPECT_EQ(std::get<TrustedIndex>(*opened).reader.num_files(), 2u);
  EXPECT_EQ(std::get<TrustedIndex>(*opened).meta.root_path,
            fs::canonical(root_ / "other").string());
}

// Each row damages a fresh index; when two parts are damaged, the first check in the order
// meta, coverage, reader, files-extra.bin, identity names the failure, for both uses alike.
TEST_F(TrustedIndexTest, TheFirstFailedCheckInOneOrderNamesTheReason) {
  const auto remove_extra = [](const fs::path& d) { fs::remove(d / "files-extra.bin"); };
  const auto break_meta = [](const fs::path& d) { write_text(d / "meta.json", "{"); };
  const auto incomplete = [](const fs::path& d) {
    replace_in(d / "meta.json", "\"hidden_complete\": true", "\"hidden_complete\": false");
  };
  const auto cut_files = [](const fs::path& d) { fs::resize_file(d / "files.bin", 13); };
  const auto other_table = [](const fs::path& d) {
    auto index = read_filename_index(d);
    ASSERT_TRUE(index.has_value() && index->has_value() && (*index)->visibility);
    FilenameVisibility header = *(*index)->visibility;
    header.file_table_id[0] ^= 1;
    ASSERT_TRUE(write_paths(d, (*index)->extra_paths, header).has_value());
  };
  struct Case {
    const char* name;
    std::vector<std::function<void(const fs::path&)>> damage;
    const char* expected;  // the prefix of describe()
  };
  const Case cases[] = {
      {"corrupt meta.json", {break_meta}, "meta unavailable: JSON error"},
      {"meta.json gone",
       {[](const fs::path& d) { fs::remove(d / "meta.json"); }},
       "meta unavailable: index not found"},
      {"hidden coverage incomplete", {incomplete}, "coverage incomplete"},
      {"files.bin cut short", {cut_files}, "unusable: corrupted index"},
      {"files-extra.bin deleted", {remove_extra}, "visibility unavailable"},
      {"files-extra.bin garbled",
       {[](const fs::path& d) { write_text(d / "files-extra.bin", "ZRVDXP02garbage"); }},
       "visibility unavailable: corrupted index"},
      {"another file table in files-extra.bin", {other_table}, "identity mismatch"},
      {"meta.json without a file-table identity",
       {[](const fs::path& d) {
         auto meta = IndexMeta::load(d);
         ASSERT_TRUE(meta.has_value());
         meta->file_table_id.reset();
         ASSERT_TRUE(meta->save(d).has_value());
       }},
       "identity mismatch"},
      // Written later than the one meta.json stamped, if with the same bytes.
      {"index.bin of another generation",
       {[](const fs::path& d) {
         write_text(d / "other.bin", read_text(d / "index.bin"));
         fs::last_write_time(d / "other.bin",
                             fs::last_write_time(d / "index.bin") + std::chrono::nanoseconds(1));
         fs::rename(d / "other.bin", d / "index.bin");
       }},
       "postings changed: index.bin changed since the index was written"},
      // Without the stamp (an earlier version, or another writer of the format), the other
      // checks decide.
      {"meta.json of an earlier version",
       {[](const fs::path& d) {
         replace_in(d / "meta.json", "\"postings_stamp\"", "\"postings_stamp_of_none\"");
       }},
       "trusted"},
      // A journal of a process that still runs: a publication between its moves and its commit.
      {"journal of a running publication",
       {[](const fs::path& d) {
         fs::create_directories(d / ".retired");
         write_text(d / ".retired" / ("publishing-" + std::to_string(::getppid()) + "-0"),
                    "new meta.json\nstaging /nowhere");
       }},
       "publication unfinished"},
      // A journal of a process that is gone: a publication cut short, which only the index
      // command and the server's start-up undo.
      {"journal of an interrupted publication",
       {[](const fs::path& d) {
         fs::create_directories(d / ".retired");
         write_text(d / ".retired/publishing-999999999-0", "new meta.json\nstaging /nowhere");
       }},
       "publication unfinished"},
      // The listing used to look at files-extra.bin first and so walked quietly here; the
      // broken metadata is what the user has to hear about.
      {"corrupt meta.json and no files-extra.bin",
       {remove_extra, break_meta},
       "meta unavailable: JSON error"},
      {"cut files.bin and no files-extra.bin",
       {remove_extra, cut_files},
       "unusable: corrupted index"},
      {"incomplete coverage and no files-extra.bin",
       {remove_extra, incomplete},
       "coverage incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(build());
    for (const auto& damage : c.damage) ASSERT_NO_FATAL_FAILURE(damage(dir()));
    for (IndexUse use : {IndexUse::Search, IndexUse::Listing}) {
      const std::string got = describe(open_trusted_index(dir(), use));
      EXPECT_EQ(got.substr(0, std::string(c.expected).size()), c.expected) << got;
    }
  }
}

// A lookup.bin whose entries are shuffled still adds up in size, so the index opens for both
// uses; the search, which reads the entries, turns it down when a lookup reads the damage. The
// listing reads the path tables only.
TEST_F(TrustedIndexTest, ASearchFindsLookupDamageWhereItLooks) {
  build();
  std::string lookup = read_text(dir() / "lookup.bin");
  ASSERT_GE(lookup.size(), 32u);
  // Swap the trigrams of the first two entries: the table is no longer in ascending order.
  std::uint32_t first = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    first |= std::uint32_t{static_cast<std::uint8_t>(lookup[i])} << (8 * i);
    std::swap(lookup[i], lookup[16 + i]);
  }
  write_text(dir() / "lookup.bin", lookup);
  // Damage on the disk leaves the stamp of the file as it was; rewriting changed it.
  auto meta = IndexMeta::load(dir());
  ASSERT_TRUE(meta.has_value());
  ASSERT_TRUE(meta->save(dir()).has_value());
  auto opened = open_trusted_index(dir(), IndexUse::Search);
  ASSERT_EQ(describe(opened), "trusted");
  auto run = std::get<TrustedIndex>(opened).reader.find_run(first);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().display().substr(0, 43), "corrupted index: lookup.bin not sorted at e");
  EXPECT_EQ(describe(open_trusted_index(dir(), IndexUse::Listing)), "trusted");
}

// Copies of the index directory: one that keeps the files' modification times to the
// nanosecond (cp -a, an archive that records them) is the same index, whatever its inodes; one
// that kept whole seconds only, or whose index.bin was touched, is turned down with what changed.
TEST_F(TrustedIndexTest, ACopyThatKeepsTimesIsTrusted) {
  build();
  const auto copy_index = [&](const fs::path& to, bool whole_seconds) {
    fs::remove_all(to);
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(dir())) {
      if (!entry.is_regular_file()) continue;
      const fs::path target = to / entry.path().filename();
      write_text(target, read_text(entry.path()));
      struct stat st {};
      ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
      if (whole_seconds) st.st_mtim.tv_nsec = 0;
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
    }
  };
  struct Case {
    const char* name;
    bool whole_seconds;
    bool touch_index;
    const char* expected;
  };
  const Case cases[] = {
      {"times kept", false, false, "trusted"},
      {"whole seconds kept", true, false,
       "postings changed: lookup.bin and index.bin changed since the index was written"},
      {"times kept, then index.bin touched", false, true,
       "postings changed: index.bin changed since the index was written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = root_ / "copy";
    ASSERT_NO_FATAL_FAILURE(copy_index(copy, c.whole_seconds));
    if (c.touch_index) {
      fs::last_write_time(copy / "index.bin",
                          fs::last_write_time(copy / "index.bin") + std::chrono::seconds(1));
    }
    for (IndexUse use : {IndexUse::Search, IndexUse::Listing}) {
      EXPECT_EQ(describe(open_trusted_index(copy, use)), c.expected);
    }
  }
}

// A reader that finds the journal of a publication cut short (here one whose rollback failed
// too) leaves it as it is and does not use the index: the publisher may only be stopped, and
// may go on moving files. Only the recovery of the index command and the server puts the
// previous generation back.
TEST_F(TrustedIndexTest, AReaderNeverUndoesAPublication) {
  build();
  const std::string table = read_text(dir() / "files.bin");
  write("other/b.txt", "beta\n");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(build_index_with_options(root_ / "other", root_ / "staged", BuildOptions{}));
  fs::remove(root_ / "staged/build.lock");
  set_publication_fault_hook([](FsCall call, const fs::path& from, const fs::path&) {
    if (call == FsCall::Rename && from.filename() == "files.bin") return EIO;
    if (call == FsCall::Unlink) return EACCES;
    return 0;
  });
  auto moved = move_staged_files(root_ / "staged", dir());
  set_publication_fault_hook(nullptr);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(moved);
  ASSERT_TRUE(moved.error().rollback_error);
  const std::string mixed_postings = read_text(dir() / "index.bin");

  for (IndexUse use : {IndexUse::Search, IndexUse::Listing}) {
    EXPECT_EQ(describe(open_trusted_index(dir(), use)), "publication unfinished");
  }
  EXPECT_EQ(read_text(dir() / "index.bin"), mixed_postings);
  EXPECT_EQ(find_publication_journals(dir()), JournalsFound::Some);

  testing::internal::CaptureStderr();
  EXPECT_TRUE(recover_interrupted_publications(dir()));
  testing::internal::GetCapturedStderr();
  auto opened = open_trusted_index(dir(), IndexUse::Search);
  ASSERT_EQ(describe(opened), "trusted");
  EXPECT_EQ(read_text(dir() / "files.bin"), table);
}

// A move whose renames are done and whose publisher has not committed it yet (the server opens
// the new generation first) is read as the new generation, whole. The same journal counts as
// unfinished once nobody holds it: its publisher died before the commit, or gave the move up.
TEST_F(TrustedIndexTest, AMoveNotYetCommittedIsReadAsTheNewGenerationWhileItsPublisherLives) {
  const auto stage = [this] {
    write("other/a.txt", "another tree altogether\n");
    write("other/b.txt", "with two files\n");
    testing::internal::CaptureStderr();
    auto other = build_index_with_options(root_ / "other", root_ / "staged", BuildOptions{});
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(other.has_value()) << other.error().display();
    fs::remove(root_ / "staged/build.lock");
  };
  const auto read_other = [this] {
    auto opened = open_trusted_index(dir(), IndexUse::Search);
    ASSERT_TRUE(std::holds_alternative<TrustedIndex>(opened)) << describe(opened);
    EXPECT_EQ(std::get<TrustedIndex>(opened).meta.root_path,
              fs::canonical(root_ / "other").string());
  };

  build();
  stage();
  {
    auto moved = move_staged_files(root_ / "staged", dir());
    ASSERT_TRUE(moved);
    read_other();
    moved->keep_backups();
    EXPECT_EQ(describe(open_trusted_index(dir(), IndexUse::Search)), "publication unfinished");
  }

  build();
  stage();
  const pid_t publisher = ::fork();
  ASSERT_GE(publisher, 0);
  if (publisher == 0) {
    // Dies with its move made and not committed: no destructor runs.
    auto moved = move_staged_files(root_ / "staged", dir());
    ::_exit(moved ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(publisher, &status, 0), publisher);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(describe(open_trusted_index(dir(), IndexUse::Search)), "publication unfinished");
}

// Where the journals cannot be looked for, the index is not used, and the warning names why
// instead of a publication that nobody may have made.
TEST_F(TrustedIndexTest, JournalsThatCannotBeLookedForAreNamedAsTheCause) {
  build();
  write_text(dir() / ".retired", "not a directory\n");
  EXPECT_EQ(describe(open_trusted_index(dir(), IndexUse::Search)),
            "unusable: I/O error: cannot read `" + (dir() / ".retired").string() +
                "`: Not a directory (os error 20)");
}

// A build or publication that holds the directory's lock past the reader's wait (a stopped
// process) is named as such, not as a publication left unfinished.
TEST_F(TrustedIndexTest, AReaderThatWaitsOutTheLockSaysItIsLocked) {
  build();
  const IndexDirLock publishing = IndexDirLock::exclusive(dir());
  ASSERT_TRUE(publishing.held());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(describe(open_trusted_index(dir(), IndexUse::Search)), "index locked");
  EXPECT_GE(std::chrono::steady_clock::now() - start, IndexDirLock::kReaderPatience);
}

// A publisher that waited its patience out for a stopped reader goes on without the directory's
// lock, and other readers take the lock shared meanwhile: while its renames are under way they
// say a publication is in progress (never opening a half-moved directory, whose files would be
// blamed for it), and once every file is in place they read the new generation.
TEST_F(TrustedIndexTest, AMoveMadeWithoutTheLockIsInProgressUntilItsRenamesAreDone) {
  build();
  write("other/a.txt", "another tree altogether\n");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(build_index_with_options(root_ / "other", root_ / "staged", BuildOptions{}));
  testing::internal::GetCapturedStderr();
  fs::remove(root_ / "staged/build.lock");

  std::mutex mutex;
  std::condition_variable changed;
  bool paused = false;
  bool go_on = false;
  set_publication_fault_hook([&](FsCall call, const fs::path& from, const fs::path&) {
    if (call == FsCall::Rename && from == root_ / "staged/files.bin") {
      std::unique_lock lock(mutex);
      paused = true;
      changed.notify_all();
      changed.wait(lock, [&] { return go_on; });
    }
    return 0;
  });
  const IndexDirLock stopped_reader = IndexDirLock::shared(dir());
  ASSERT_TRUE(stopped_reader.held());
  std::optional<Expected<StagedFileMove, MoveStagedFilesError>> moved;
  std::thread publisher([&] {
    PublisherPatience spent(std::chrono::milliseconds(0));
    moved.emplace(move_staged_files(root_ / "staged", dir(), &spent));
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return paused; });
  }
  for (IndexUse use : {IndexUse::Search, IndexUse::Listing}) {
    EXPECT_EQ(describe(open_trusted_index(dir(), use)), "index locked");
  }
  EXPECT_EQ(find_unfinished_publications(dir(), IndexDirLock::shared(dir())),
            JournalsFound::Moving);
  {
    std::lock_guard lock(mutex);
    go_on = true;
  }
  changed.notify_all();
  publisher.join();
  set_publication_fault_hook(nullptr);
  ASSERT_TRUE(moved && *moved);

  auto opened = open_trusted_index(dir(), IndexUse::Search);
  ASSERT_TRUE(std::holds_alternative<TrustedIndex>(opened)) << describe(opened);
  EXPECT_EQ(std::get<TrustedIndex>(opened).meta.root_path, fs::canonical(root_ / "other").string());
  EXPECT_FALSE((*moved)->commit());
}

}  // namespace
}  // namespace zorvid_core
