#include "index/builder.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/open_beneath.h"
#include "base/thread_pool.h"
#include "index/evidence.h"
#include "index/meta.h"
#include "index/path_index.h"
#include "index/publication.h"
#include "index/reader.h"
#include "index/trusted_index.h"
#include "testing/index_compare.h"
#include "testing/proc_tasks.h"
#include "testing/temp_tree.h"

namespace zorvid_core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::uint64_t kMiB = 1 << 20;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class BuilderTest : public zorvid_testing::TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    root_ = fs::canonical(root_);
  }
};

TEST(BatchRanges, CutsAtCountOwnedAndMappedLimits) {
  struct Case {
    const char* name;
    std::vector<BatchCharge> charges;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
  };
  const BatchCharge kib{1024, 0};
  const BatchCharge two_mib{2 * kMiB, 2 * kMiB};
  const BatchCharge hundred_mib{2 * kMiB, 100 * kMiB};
  const BatchCharge unmeasured{64 * kMiB, 256 * kMiB};
  const Case cases[] = {
      {"empty", {}, {}},
      {"2049 files of 1 KiB",
       std::vector<BatchCharge>(2049, kib),
       {{0, 1024}, {1024, 2048}, {2048, 2049}}},
      {"40 files of 2 MiB", std::vector<BatchCharge>(40, two_mib), {{0, 32}, {32, 40}}},
      {"three files of 100 MiB", std::vector<BatchCharge>(3, hundred_mib), {{0, 2}, {2, 3}}},
      {"unmeasured file alone", {kib, unmeasured, kib}, {{0, 1}, {1, 2}, {2, 3}}},
      {"saturating sums", {BatchCharge{~0ull, ~0ull}, BatchCharge{~0ull, ~0ull}}, {{0, 1}, {1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(batch_ranges(c.charges), c.ranges);
  }
}

// Three files of 100 MiB each are mapped; 256 MiB of mapped bytes per batch leaves two in the
// first batch (200 MiB) — but their owned charge is capped at 2 MiB each, so only the mapped
// limit cuts. One of 100 MiB with an owned charge of 100 MiB would be cut by the owned limit.
TEST(BatchRanges, OwnedLimitCutsBeforeMappedLimit) {
  const std::vector<BatchCharge> charges(3, BatchCharge{100 * kMiB, 0});
  EXPECT_EQ(batch_ranges(charges),
            (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 2}, {2, 3}}));
}

// A file gone since the walk (or whose name is now a directory's) costs nothing; one that is
// there but cannot be measured (a link loop here) sits in a batch of its own.
TEST_F(BuilderTest, SizesAndChargesOfFiles) {
  const auto small = write("small", std::string(10, 'x'));
  const auto edge = write("edge", std::string(kMiB - 1, 'x'));
  const auto big = write("big", std::string(kMiB, 'x'));
  const auto file = write("file", "a file where a directory was");
  fs::create_directories(root_ / "dir");
  fs::create_symlink("loop", root_ / "loop");
  auto [sizes, charges] = batch_sizes_and_charges(
      {small.string(), edge.string(), big.string(), (root_ / "gone").string(),
       (file / "child").string(), (root_ / "dir").string(), (root_ / "loop").string()});
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{10, kMiB - 1, kMiB, 0, 0, 0, 64 * kMiB}));
  EXPECT_EQ(charges,
            (std::vector<BatchCharge>{
                {10, 0}, {kMiB - 1, 0}, {kMiB, kMiB}, {}, {}, {}, {64 * kMiB, 256 * kMiB}}));
}

TEST(OwnedReadBudget, OversizedRequestTakesTheWholeBudgetAndWaits) {
  auto budget = OwnedReadBudget::create();
  {
    auto permit = OwnedReadBudget::acquire(budget, 100 * kMiB);
    EXPECT_EQ(permit.charge(), 64 * kMiB);
    EXPECT_EQ(budget->available(), 0u);
    auto waiter = std::async(std::launch::async,
                             [&] { return OwnedReadBudget::acquire(budget, 1).charge(); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    { OwnedReadPermit released = std::move(permit); }
    EXPECT_EQ(waiter.get(), 1u);
  }
  EXPECT_EQ(budget->available(), 64 * kMiB);
}

TEST_F(BuilderTest, ReadForIndexLimitsAndReadKinds) {
  auto budget = OwnedReadBudget::create();
  const auto at_limit = write("at_limit", std::string(100, 'a'));
  auto ok = read_for_index(at_limit.string(), 100, budget, 100);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->is_large());
  EXPECT_EQ(ok->bytes().size(), 100u);

  auto over = read_for_index((root_ / "never-opened").string(), 101, budget, 100);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ReadError::Kind::TooLarge);
  EXPECT_EQ(over.error().error.display(), "I/O error: file exceeds the configured 100 byte limit");

  const auto below_map = write("below_map", std::string(kMiB - 1, 'b'));
  auto owned = read_for_index(below_map.string(), kMiB - 1, budget, std::nullopt);
  ASSERT_TRUE(owned);
  EXPECT_FALSE(owned->is_large());
  const auto large_file = write("large", std::string(kMiB, 'c'));
  auto large = read_for_index(large_file.string(), kMiB, budget, std::nullopt);
  ASSERT_TRUE(large);
  EXPECT_TRUE(large->is_large());
  EXPECT_EQ(large->bytes(), std::string(kMiB, 'c'));

  // Unmeasured (its 64 MiB stand-in size) with a limit below that: too large before any open.
  auto unmeasured_limited = read_for_index((root_ / "gone").string(), 64 * kMiB, budget, 1000);
  ASSERT_FALSE(unmeasured_limited);
  EXPECT_EQ(unmeasured_limited.error().kind, ReadError::Kind::TooLarge);

  const auto empty = write("empty", "");
  auto e = read_for_index(empty.string(), 0, budget, std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->bytes().size(), 0u);
}

// A file that grew since it was measured is read again as it is now, and costs what it holds
// now: its read holds a charge of its new size, whatever the limit (64 MiB by default, or none),
// so the other reads of its batch go on beside it. Past the limit it is too large.
TEST_F(BuilderTest, FileThatGrewIsReadAgainAtItsNewSize) {
  struct Case {
    const char* name;
    std::uint64_t measured;
    std::size_t now;
    std::optional<std::uint64_t> limit;
  };
  const Case cases[] = {
      {"small, within a limit", 10, 50, 100},
      {"small, the default limit", 10, 50, 64 * kMiB},
      {"small, no limit", 10, 50, std::nullopt},
      {"gone at the walk's stat, back now", 0, 50, 64 * kMiB},
      {"large, the default limit", kMiB, kMiB + 7, 64 * kMiB},
      {"large, no limit", kMiB, 3 * kMiB, std::nullopt},
      {"at the limit exactly", 10, 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = OwnedReadBudget::create();
    const auto grew = write("grew", std::string(c.now, 'g'));
    auto read = read_for_index(grew.string(), c.measured, budget, c.limit);
    ASSERT_TRUE(read) << read.error().error.display();
    EXPECT_EQ(read->bytes(), std::string(c.now, 'g'));
    EXPECT_EQ(budget->available(), OwnedReadBudget::kCapacity - c.now)
        << "the re-read is charged its new size";
    EXPECT_TRUE(extract_indexed_file("grew", *read).version.has_value());
  }
  auto budget = OwnedReadBudget::create();
  const auto grew = write("grew", std::string(50, 'g'));
  auto beyond = read_for_index(grew.string(), 10, budget, 40);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind, ReadError::Kind::TooLarge);
  EXPECT_EQ(budget->available(), OwnedReadBudget::kCapacity);
}

// A file that holds more than its open size says is read to its end as it goes on, its buffer
// and charge growing with it, and refused once it holds more than the limit. /proc files say
// they are empty and read as text: they stand for a file still being written while the re-read
// runs.
TEST_F(BuilderTest, FileThatGoesOnGrowingIsReadToItsEnd) {
  const std::string status = "/proc/self/status";
  struct stat st {};
  if (::stat(status.c_str(), &st) != 0 || st.st_size != 0 || !S_ISREG(st.st_mode)) {
    GTEST_SKIP() << status << " is not an empty-looking regular file here";
  }
  auto budget = OwnedReadBudget::create();
  {
    auto read = read_for_index(status, 0, budget, 64 * kMiB);
    ASSERT_TRUE(read) << read.error().error.display();
    EXPECT_THAT(std::string(read->bytes()), ::testing::StartsWith("Name:"));
    EXPECT_GE(budget->available(), OwnedReadBudget::kCapacity - 64 * 1024)
        << "grown in steps of 64 KiB, not to the limit";
    EXPECT_FALSE(extract_indexed_file("status", *read).version.has_value())
        << "read beyond its open size";
  }
  auto beyond = read_for_index(status, 0, budget, 100);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind, ReadError::Kind::TooLarge);
  EXPECT_EQ(budget->available(), OwnedReadBudget::kCapacity);
}

// A walked file that is no longer there when it is read is gone, not unreadable: removed, in a
// directory removed or replaced by a file or a link, or with its name now on a directory, a
// FIFO (which is not waited on) or a link (which is not followed). A file that is there and
// cannot be opened (a name too long here; a mode that denies its reader in
// FullBuild.UnreadableFileIsCountedAndListed) is not.
TEST_F(BuilderTest, FileGoneWhenReadIsToldFromAnUnreadableOne) {
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    ReadError::Kind kind;
    // Only a file below a build's root is opened through no link on the way.
    bool beneath_root_only = false;
  };
  const Case cases[] = {
      {"removed",
       [&] {
         fs::remove(write("f/removed.txt", "x"));
         return root_ / "f/removed.txt";
       },
       ReadError::Kind::Gone},
      {"its directory removed",
       [&] {
         write("d/child.txt", "x");
         fs::remove_all(root_ / "d");
         return root_ / "d/child.txt";
       },
       ReadError::Kind::Gone},
      {"its directory replaced by a file",
       [&] {
         write("e/child.txt", "x");
         fs::remove_all(root_ / "e");
         write("e", "now a file");
         return root_ / "e/child.txt";
       },
       ReadError::Kind::Gone},
      {"replaced by a directory",
       [&] {
         fs::create_directories(root_ / "now_dir.txt");
         return root_ / "now_dir.txt";
       },
       ReadError::Kind::Gone},
      {"replaced by a FIFO",
       [&] {
         EXPECT_EQ(::mkfifo((root_ / "fifo.txt").c_str(), 0644), 0);
         return root_ / "fifo.txt";
       },
       ReadError::Kind::Gone},
      // The walks of the builds follow no link: one in a walked file's place came since.
      {"replaced by a link (a loop)",
       [&] {
         fs::create_symlink("loop.txt", root_ / "loop.txt");
         return root_ / "loop.txt";
       },
       ReadError::Kind::Gone},
      {"replaced by a link to a file",
       [&] {
         write("target.txt", "x");
         fs::create_symlink("target.txt", root_ / "link.txt");
         return root_ / "link.txt";
       },
       ReadError::Kind::Gone},
      {"its directory replaced by a link",
       [&] {
         write("real/child.txt", "x");
         fs::create_directory_symlink("real", root_ / "linked");
         return root_ / "linked/child.txt";
       },
       ReadError::Kind::Gone, true},
      {"a name the system refuses", [&] { return root_ / std::string(300, 'n'); },
       ReadError::Kind::Other},
  };
  const ReadTree beneath_root = ReadTree::open(root_.string());
  const ReadTree by_path;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.make();
    for (const bool beneath : {true, false}) {
      if (!beneath && c.beneath_root_only) continue;
      for (const std::uint64_t measured : {std::uint64_t{0}, std::uint64_t{5}, 2 * kMiB}) {
        SCOPED_TRACE(beneath ? "opened beneath the root" : "opened by its path");
        auto budget = OwnedReadBudget::create();
        auto read = read_for_index(path.string(), measured, budget, 64 * kMiB,
                                   beneath ? beneath_root : by_path);
        ASSERT_FALSE(read) << measured;
        EXPECT_EQ(read.error().kind, c.kind) << measured << ": " << read.error().error.display();
        EXPECT_EQ(budget->available(), OwnedReadBudget::kCapacity);
      }
    }
  }
}

// A large file is read, never mapped: one that shrank or grew since it was measured gives the
// bytes it holds now, and its extraction keeps no version when the read is short of the size
// the file was opened at.
TEST_F(BuilderTest, LargeFileThatChangedSizeIsReadAsItIs) {
  struct Case {
    const char* name;
    std::uint64_t measured;
    std::size_t now;
  };
  const Case cases[] = {
      {"shrank below the large-read size", 3 * kMiB, 1000},
      {"shrank to nothing", 2 * kMiB, 0},
      {"grew", kMiB, 2 * kMiB + 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = OwnedReadBudget::create();
    const auto f = write("f", std::string(c.now, 'q'));
    auto read = read_for_index(f.string(), c.measured, budget, std::nullopt);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->bytes(), std::string(c.now, 'q'));
    auto extracted = extract_indexed_file("f", *read);
    EXPECT_TRUE(extracted.version.has_value()) << "the size read is the size opened";
  }
}

TEST(LargeReadBuffer, TheThreadKeepsTheBufferItDropped) {
  // Whatever an earlier read on this thread kept is held aside, so the slot starts empty.
  const LargeReadBuffer earlier = LargeReadBuffer::take(1);
  const char* first = nullptr;
  {
    LargeReadBuffer a = LargeReadBuffer::take(2 * kMiB);
    first = a.data();
  }
  {
    LargeReadBuffer again = LargeReadBuffer::take(kMiB);
    EXPECT_EQ(again.data(), first) << "a smaller read takes the kept buffer";
    LargeReadBuffer other = LargeReadBuffer::take(kMiB);
    EXPECT_NE(other.data(), first) << "the kept buffer is lent once";
  }
  LargeReadBuffer larger = LargeReadBuffer::take(3 * kMiB);
  EXPECT_GE(larger.capacity(), 3 * kMiB);
  EXPECT_NE(larger.data(), first) << "a larger read needs a new buffer";
  std::fill_n(larger.data(), larger.capacity(), 'x');
}

// What a thread keeps is freed by a release from any other thread, and a build releases what
// its threads kept when it ends: a process that lives on, as the index server, whose long-lived
// threads read a large file now and then, would otherwise hold a large buffer a thread for good.
TEST(LargeReadBuffer, AReleaseFreesWhatEveryThreadKept) {
  LargeReadBuffer::release_kept();
  std::mutex mutex;
  std::condition_variable changed;
  int stage = 0;
  std::thread reader([&] {
    { const LargeReadBuffer dropped = LargeReadBuffer::take(2 * kMiB); }
    std::unique_lock lock(mutex);
    stage = 1;
    changed.notify_all();
    changed.wait(lock, [&] { return stage == 2; });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stage == 1; });
  }
  EXPECT_EQ(LargeReadBuffer::kept_bytes(), 2 * kMiB) << "the reading thread keeps its buffer";
  LargeReadBuffer::release_kept();
  EXPECT_EQ(LargeReadBuffer::kept_bytes(), 0U);
  {
    const std::lock_guard lock(mutex);
    stage = 2;
  }
  changed.notify_all();
  reader.join();
}

TEST_F(BuilderTest, ABuildKeepsNoLargeReadBufferOnceItEnds) {
  const auto large = write("big.txt", std::string(3 * kMiB, 'a'));
  const auto small = write("small.txt", "abc");
  auto outcome = build_index_for_files(root_, root_ / "out", {large.string(), small.string()}, 0);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->num_files, 2U);
  EXPECT_EQ(LargeReadBuffer::kept_bytes(), 0U);
}

TEST_F(BuilderTest, ReadOwnedDetectsGrowth) {
  const auto f = write("f", "0123456789");
  const int fd = ::open(f.c_str(), O_RDONLY);
  auto r = read_owned_for_index(fd, 5, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadError::Kind::Growth);
  EXPECT_EQ(r.error().error.display(), "I/O error: file grew beyond its owned-buffer reservation");
  ::close(fd);
}

TEST_F(BuilderTest, ExtractBinaryWindowAndIdentity) {
  auto budget = OwnedReadBudget::create();
  struct Case {
    const char* name;
    std::string bytes;
    bool binary;
  };
  std::string zero_at_8191(9000, 'x');
  zero_at_8191[8191] = '\0';
  std::string zero_at_8192(9000, 'x');
  zero_at_8192[8192] = '\0';
  const Case cases[] = {
      {"zero byte at 8191 is binary", zero_at_8191, true},
      {"first zero byte at 8192 is text", zero_at_8192, false},
      {"empty file is text", "", false},
      {"UTF-16LE with a mark is transcoded",
       std::string("\xFF\xFE"
                   "a\0b\0c\0",
                   8),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = write("x", c.bytes);
    auto read = read_for_index(p.string(), c.bytes.size(), budget, std::nullopt);
    ASSERT_TRUE(read);
    ExtractedFile f = extract_indexed_file("x", *read);
    EXPECT_EQ(f.masks.has_value(), !c.binary);
    EXPECT_EQ(f.content_id.has_value(), !c.binary);
    EXPECT_TRUE(f.version.has_value()) << "an unchanged file keeps its version";
  }
  // The content identity is that of the decoded text: "abc" read from UTF-16 or UTF-8 alike.
  const auto utf16 = write("u16", std::string("\xFF\xFE"
                                              "a\0b\0c\0",
                                              8));
  const auto utf8 = write("u8", "abc");
  auto r16 = read_for_index(utf16.string(), 8, budget, std::nullopt);
  auto r8 = read_for_index(utf8.string(), 3, budget, std::nullopt);
  ASSERT_TRUE(r16 && r8);
  auto f16 = extract_indexed_file("u16", *r16);
  auto f8 = extract_indexed_file("u8", *r8);
  EXPECT_EQ(f16.content_id, f8.content_id);
  EXPECT_EQ(f8.content_id, ContentId::from_indexed_bytes("abc"));
  ASSERT_TRUE(f8.masks.has_value());
  ASSERT_EQ(f8.masks->size(), 1U);
  EXPECT_EQ(f8.masks->front().trigram, std::uint32_t{('a' << 16) | ('b' << 8) | 'c'});
}

// Files extracted one after another through tables lent by one ScratchTables, a large one first
// so that later small files land in a table full of stale slots, against a fresh table per file.
TEST_F(BuilderTest, ScratchTablesGiveEachFileItsOwnMap) {
  std::string long_line(300000, 'q');
  for (std::size_t i = 0; i < long_line.size(); i += 7) {
    long_line[i] = static_cast<char>('A' + i % 26);
  }
  std::string many(200000, ' ');
  for (std::size_t i = 0; i < many.size(); ++i) {
    many[i] = static_cast<char>(32 + (i * 2654435761U >> 7) % 95);
  }
  std::string nul_late(9000, 'n');
  nul_late[8500] = '\0';
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"source-like text over 1 MiB (a large read)", std::string(kMiB + 5, 'x') + "Tail of It"},
      {"many distinct trigrams", many},
      {"empty", ""},
      {"one byte", "a"},
      {"two bytes", "ab"},
      {"three bytes", "abc"},
      {"capitals", "ABCd"},
      {"invalid UTF-8", "ok \xC3( \xFF\xFE zz"},
      {"NUL after the binary window", nul_late},
      {"one long line with capitals", long_line},
      {"UTF-16LE with a mark", std::string("\xFF\xFE"
                                           "a\0B\0c\0d\0",
                                           10)},
      {"again three bytes", "xyz"},
  };
  auto budget = OwnedReadBudget::create();
  ScratchTables tables;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = write("f", c.bytes);
    auto read = read_for_index(p.string(), c.bytes.size(), budget, std::nullopt);
    ASSERT_TRUE(read);
    auto scratch = tables.take();
    ExtractedFile got = extract_indexed_file("f", *read, *scratch);
    tables.give(std::move(scratch));
    TrigramMaskTable fresh;
    ExtractedFile want = extract_indexed_file("f", *read, fresh);
    ASSERT_TRUE(got.masks && want.masks);
    auto key = [](const TrigramMaskEntry& a, const TrigramMaskEntry& b) {
      return a.trigram < b.trigram;
    };
    std::sort(got.masks->begin(), got.masks->end(), key);
    std::sort(want.masks->begin(), want.masks->end(), key);
    EXPECT_EQ(*got.masks, *want.masks);
    EXPECT_EQ(got.masks->size(), fresh.size());
    EXPECT_EQ(got.content_id, want.content_id);
  }
}

TEST(ScratchTables, LendsOneTableAtATimeAndDropsGrownOnes) {
  ScratchTables tables;
  auto a = tables.take();
  auto b = tables.take();
  EXPECT_NE(a.get(), b.get()) << "a table lent out is not lent again";
  TrigramMaskTable* kept = a.get();
  tables.give(std::move(a));
  EXPECT_EQ(tables.take().get(), kept);
  b->reserve(ScratchTables::kKeepSlots);  // grows past the bound
  ASSERT_GT(b->capacity(), ScratchTables::kKeepSlots);
  tables.give(std::move(b));
  auto c = tables.take();
  EXPECT_EQ(c->capacity(), 0U) << "a grown table is freed, not kept";
}

TEST_F(BuilderTest, ChangeDuringTheReadDropsTheVersion) {
  auto budget = OwnedReadBudget::create();
  // Owned read: the version goes, the content identity stays.
  const auto small = write("small", "hello world");
  auto owned = read_for_index(small.string(), 11, budget, std::nullopt);
  ASSERT_TRUE(owned);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::ofstream(small, std::ios::app) << "!";
  auto f = extract_indexed_file("small", *owned);
  EXPECT_FALSE(f.version.has_value());
  EXPECT_TRUE(f.content_id.has_value());
  EXPECT_TRUE(f.masks.has_value());

  // Large read: the same.
  const auto big = write("big", std::string(kMiB, 'z'));
  auto large = read_for_index(big.string(), kMiB, budget, std::nullopt);
  ASSERT_TRUE(large && large->is_large());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    std::fstream touch(big, std::ios::in | std::ios::out | std::ios::binary);
    touch.seekp(10);
    touch.put('y');
  }
  auto g = extract_indexed_file("big", *large);
  EXPECT_FALSE(g.version.has_value());
  EXPECT_TRUE(g.content_id.has_value());
  EXPECT_TRUE(g.masks.has_value());
}

TEST(EvidenceForIndexedReads, OnlyConfirmedVersionsGiveEvidence) {
  FileVersion v;
  v.mtime = 10;
  v.size = 3;
  v.unix_part = UnixVersionPart{1, 2, 10, 0};
  v.modified = FileTime{10, 0};
  VersionMap versions{{"a", v}, {"unlisted", v}};
  ContentIdMap ids{{"a", ContentId::from_indexed_bytes("abc")},
                   {"b", ContentId::from_indexed_bytes("x")}};
  FileEvidence e = evidence_for_indexed_reads({"a", "b"}, versions, ids);
  EXPECT_EQ(e.stamps.size(), 1u);
  EXPECT_EQ(e.stamps.at("a"), (FileStamp{10, 3}));
  ASSERT_NE(e.version("a"), nullptr);
  EXPECT_EQ(e.content_id("a"), ContentId::from_indexed_bytes("abc"));
  EXPECT_EQ(e.stamps.count("b"), 0u) << "an identity without a version gives no evidence";
}

// A file that cannot be opened is skipped with a notice; a missing one, or a link in a file's
// place (out of the tree or not), is gone, without a notice.
TEST_F(BuilderTest, FileListBuildSkipsWithNotices) {
  const auto a = write("src/a.txt", "alpha beta\n");
  const auto bin = write("src/b.bin", std::string("x\0y", 3));
  const fs::path missing = root_ / "src/none.txt";
  const fs::path loop = root_ / "src/loop.txt";
  fs::create_symlink("loop.txt", loop);
  const fs::path out_link = root_ / "src/passwd.txt";
  fs::create_symlink("/etc/passwd", out_link);
  const fs::path refused = root_ / "src" / std::string(300, 'n');
  const fs::path out = root_ / "out";
  testing::internal::CaptureStderr();
  auto outcome = build_index_for_files(root_, out,
                                       {a.string(), missing.string(), loop.string(),
                                        out_link.string(), refused.string(), bin.string()},
                                       0);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(err, "zorvid: skipping " + refused.string() + ": File name too long (os error 36)\n");
  EXPECT_EQ(outcome->skipped, std::vector<std::string>{refused.string()});
  EXPECT_EQ(outcome->gone,
            (std::vector<std::string>{missing.string(), loop.string(), out_link.string()}));
  EXPECT_EQ(outcome->num_files, 1u);
  EXPECT_EQ(outcome->versions.count("src/b.bin"), 1u) << "binary files keep their version";
  EXPECT_EQ(outcome->content_ids.count("src/a.txt"), 1u);
  EXPECT_EQ(read_all(out / "files.bin").substr(16), std::string("\0\0\0\0\x09\0src/a.txt", 15));
  EXPECT_FALSE(fs::exists(out / "filestamps.json"));
  EXPECT_FALSE(fs::exists(out / "files-extra.bin"));
}

TEST_F(BuilderTest, FileListBuildOfNothingIsAValidEmptyIndex) {
  testing::internal::CaptureStderr();
  auto outcome = build_index_for_files(root_, root_ / "out", {}, 1 << 20);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->num_files, 0u);
  EXPECT_EQ(fs::file_size(root_ / "out" / "index.bin"), 0u);
  EXPECT_EQ(fs::file_size(root_ / "out" / "lookup.bin"), 0u);
  EXPECT_EQ(read_all(root_ / "out" / "files.bin"),
            std::string("\xFF\xFF\xFF\xFF\0\0\xFF\xFF\xFF\xFF\0\0\x03\0\0\0", 16));
}

TEST_F(BuilderTest, FileOutsideTheRootIsIndexedUnderItsWholePath) {
  const fs::path outside = fs::path(::testing::TempDir()) / "builder.outside.txt";
  std::ofstream(outside) << "outside text\n";
  fs::create_directories(root_ / "tree");
  auto outcome = build_index_for_files(root_ / "tree", root_ / "out", {outside.string()}, 0);
  ASSERT_TRUE(outcome);
  EXPECT_THAT(read_all(root_ / "out" / "files.bin"), HasSubstr(outside.string()));
  fs::remove(outside);
}

TEST_F(BuilderTest, WriteFilesAndMetaNumbersByPosition) {
  FileTable table = {{7, "x"}, {3, "yy"}};
  std::vector<TrigramPosting> none;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(write_index_v2_from_postings(root_ / "out", root_, table, none));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Writing index (0 trigrams, 2 files)...\n");
  EXPECT_EQ(read_all(root_ / "out" / "files.bin").substr(16),
            std::string("\0\0\0\0\x01\0x\x01\0\0\0\x02\0yy", 15));
  EXPECT_EQ(fs::file_size(root_ / "out" / "index.bin"), 0u);
}

class FullBuild : public BuilderTest {
 protected:
  // The tree of the command-level checks: a repository root with a gitignore, a text file, a
  // binary by extension, an ignored log, a dot file and a nested source file.
  void make_tree() {
    fs::create_directories(root_ / "t/.git");
    write("t/.gitignore", "*.log\n");
    write("t/a.txt", "alpha text\n");
    write("t/b.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    write("t/c.log", "log line\n");
    write("t/.env", "SECRET=1\n");
    write("t/sub/d.rs", "fn main() {}\n");
  }
  Result<BuildOutcome> build(BuildOptions options, std::string* err = nullptr,
                             std::optional<fs::path> dir = std::nullopt) {
    testing::internal::CaptureStderr();
    auto r = build_index_with_options(root_ / "t", dir, options);
    const std::string text = testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = text;
    return r;
  }
};

TEST_F(FullBuild, WritesEveryFileAndNoSpillDirectory) {
  make_tree();
  std::string err;
  auto outcome = build(BuildOptions{}, &err);
  ASSERT_TRUE(outcome) << outcome.error().display();
  const fs::path t = fs::canonical(root_ / "t");
  EXPECT_THAT(err, ::testing::StartsWith("Walking " + t.string() + "...\nFound "));
  EXPECT_THAT(err, HasSubstr("Extracting trigrams...\nWriting index ("));
  EXPECT_THAT(
      err, ::testing::EndsWith("Index built successfully at " + (t / ".zorvid").string() + "\n"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(t / ".zorvid")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"build.lock", "files-extra.bin", "files.bin",
                                             "filestamps.json",
                                             "index.bin", "lookup.bin", "meta.json"}));
  EXPECT_EQ(read_all(t / ".zorvid/files.bin").substr(0, 16),
            std::string("\xFF\xFF\xFF\xFF\0\0\xFF\xFF\xFF\xFF\0\0\x03\0\0\0", 16));
  auto extra = read_filename_index(t / ".zorvid");
  ASSERT_TRUE(extra && extra->has_value());
  EXPECT_THAT((*extra)->extra_paths, ::testing::Contains("b.png"));
  EXPECT_TRUE((*extra)->visibility->hidden_complete);
  EXPECT_EQ(outcome->unreadable, 0u);
  EXPECT_TRUE(outcome->gitignore_files.empty()) << "not collected unless asked";
}

TEST_F(FullBuild, ExternalAndMemoryStrategiesWriteTheSameIndex) {
  for (int i = 0; i < 60; ++i) {
    write(
        "t/f" + std::to_string(i) + ".txt",
        "file " + std::to_string(i * 7919) + " shares words with the others " + std::to_string(i));
  }
  BuildOptions external;
  external.buffer_bytes = 0;  // 1024 records: many spills
  std::string err;
  ASSERT_TRUE(build(external, &err, root_ / "ext"));
  EXPECT_THAT(err, HasSubstr("Merging "));
  BuildOptions memory;
  memory.strategy = IndexStrategy::Memory;
  ASSERT_TRUE(build(memory, &err, root_ / "mem"));
  const auto external_postings = zorvid_testing::postings_by_path(root_ / "ext");
  EXPECT_FALSE(external_postings.empty());
  EXPECT_TRUE(external_postings == zorvid_testing::postings_by_path(root_ / "mem"));
  // The walk order may differ between runs; when the file tables agree, so do the files.
  if (read_all(root_ / "ext/files.bin") == read_all(root_ / "mem/files.bin")) {
    EXPECT_EQ(read_all(root_ / "ext/index.bin"), read_all(root_ / "mem/index.bin"));
    EXPECT_EQ(read_all(root_ / "ext/lookup.bin"), read_all(root_ / "mem/lookup.bin"));
  }
  for (const auto& e : fs::directory_iterator(root_ / "ext")) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::StartsWith("spill-")));
  }
}

TEST_F(FullBuild, EmptyTreeIsAValidEmptyIndex) {
  fs::create_directories(root_ / "t");
  std::string err;
  auto outcome = build(BuildOptions{}, &err);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_THAT(err, HasSubstr("Found 0 text files (0 binary skipped, 0 too large, 0 errors)\n"));
  EXPECT_EQ(outcome->num_files, 0u);
}

// The record names the root by its identity too, and says whether the index is the root's own
// ".zorvid": built there directly or staged inside it, and not when kept elsewhere or in a
// subdirectory of the tree.
TEST_F(FullBuild, RecordsTheRootsIdentityAndWhetherTheIndexIsItsOwn) {
  write("t/a.txt", "alpha text\n");
  write("t/sub/b.txt", "beta text\n");
  const fs::path t = fs::canonical(root_ / "t");
  const std::optional<RootIdentity> identity = read_dir_identity(t);
  ASSERT_TRUE(identity);
  BuildOptions staged;
  staged.staged = true;
  struct Case {
    const char* name;
    std::optional<fs::path> dir;
    BuildOptions options;
    fs::path meta_dir;
    bool own;
  };
  const Case cases[] = {
      {"the root's own", std::nullopt, BuildOptions{}, t / ".zorvid", true},
      {"the root's own, staged inside it", std::nullopt, staged, t / ".zorvid", true},
      {"kept elsewhere", root_ / "idx", BuildOptions{}, root_ / "idx", false},
      {"kept in a subdirectory of the tree", t / "sub/.zorvid", staged, t / "sub/.zorvid", false},
  };
  ThreadPool pool(2, "zorvid-test-");
  PoolScope scope(pool);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build(c.options, nullptr, c.dir);
    ASSERT_TRUE(built) << built.error().display();
    auto meta = IndexMeta::load(c.meta_dir);
    ASSERT_TRUE(meta) << meta.error().display();
    RootIdentity expected = *identity;
    expected.index_in_root = c.own;
    EXPECT_EQ(meta->root_identity, expected);
  }
}

TEST_F(FullBuild, RootInsideTheIndexDirectoryIsRefused) {
  make_tree();
  struct Case {
    const char* name;
    fs::path dir;
  };
  const Case cases[] = {{"equal", root_ / "t"}, {"parent", root_}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = build(BuildOptions{}, nullptr, c.dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "I/O error: index directory must not contain the source root");
  }
  EXPECT_FALSE(fs::exists(root_ / "meta.json"));
}

// What a build of t/ says of its unreadable entries: "unreadable=N listed=0|1 complete=0|1", or
// the build's error.
std::string unreadable_report(const fs::path& root) {
  auto outcome = build_index_with_options(root / "t", std::nullopt, BuildOptions{});
  if (!outcome) return "build failed: " + outcome.error().display();
  auto extra = read_filename_index(root / "t/.zorvid");
  if (!extra || !extra->has_value()) return "no files-extra.bin";
  const auto& paths = (*extra)->extra_paths;
  const bool listed = std::find(paths.begin(), paths.end(), "locked.txt") != paths.end();
  return "unreadable=" + std::to_string(outcome->unreadable) +
         " listed=" + std::to_string(listed) +
         " complete=" + std::to_string((*extra)->visibility->hidden_complete);
}

// Root reads files whatever their mode: as root, a child drops to nobody, builds with a pool of
// its own (the process-wide one does not survive a fork) and reports through a pipe.
std::string unreadable_report_as_nobody(const fs::path& root) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    ThreadPool pool(2, "zorvid-test-");
    PoolScope scope(pool);
    const std::string report = unreadable_report(root);
    [[maybe_unused]] auto n = ::write(pipefd[1], report.data(), report.size());
    _exit(0);
  }
  ::close(pipefd[1]);
  std::string report;
  char buf[256];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) {
    report.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child could not run as nobody";
  return report;
}

TEST_F(FullBuild, UnreadableFileIsCountedAndListed) {
  make_tree();
  const auto locked = write("t/locked.txt", "secret");
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
#if defined(__SANITIZE_THREAD__)
    if (zorvid_testing::thread_count(0) > 1) {
      GTEST_SKIP() << "the thread sanitizer allows no thread in the child of a process that "
                      "had several: run this test in a process of its own, as ctest does";
    }
#endif
    for (fs::path d = fs::path(root_).parent_path(); d != d.root_path(); d = d.parent_path()) {
      struct stat st {};
      if (::stat(d.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) {
        GTEST_SKIP() << "an ancestor of the temporary directory is closed to other users: " << d;
      }
    }
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.is_directory()) fs::permissions(e.path(), fs::perms::all);
    }
    fs::permissions(root_, fs::perms::all);
  }
  fs::permissions(locked, fs::perms::none);
  const std::string report = as_root ? unreadable_report_as_nobody(root_) : unreadable_report(root_);
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(report, "unreadable=1 listed=1 complete=0");
}

// Files removed once the build has walked the tree and measured them (alone, with their
// directory, behind a directory that is now a file, or with a directory in their place) are not
// in the tree: the build leaves them out of the index, the evidence and the name-only paths,
// counts none as unreadable and keeps hidden-file coverage complete. With a small size limit,
// none of them counts as grown past it either.
TEST_F(FullBuild, FilesRemovedBeforeTheirReadAreLeftOutAndCoverageStaysComplete) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> limit;
  };
  for (const Case& c : {Case{"default limit", 64 * kMiB}, Case{"small limit", 1000}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "t");
    make_tree();
    write("t/tmp/a.o.txt", "scratch\n");
    write("t/tmp/.b.swp", "swap\n");
    write("t/vanish/c.txt", "vanishing\n");
    write("t/swap/d.txt", "swapped\n");
    write("t/e.txt", "now a directory\n");
    set_before_reads_hook_for_tests([&] {
      fs::remove(root_ / "t/tmp/a.o.txt");
      fs::remove(root_ / "t/tmp/.b.swp");
      fs::remove_all(root_ / "t/vanish");
      fs::remove_all(root_ / "t/swap");
      write("t/swap", "a file now\n");
      fs::remove(root_ / "t/e.txt");
      fs::create_directories(root_ / "t/e.txt");
    });
    BuildOptions options;
    options.max_filesize = c.limit;
    std::string err;
    auto outcome = build(options, &err);
    set_before_reads_hook_for_tests({});
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->unreadable, 0u);
    EXPECT_THAT(err, HasSubstr("Skipped 5 files that could not be read because they were removed "
                               "during extraction\n"));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("grew past")));
    const fs::path dir = root_ / "t/.zorvid";
    auto reader = IndexReader::open(dir);
    ASSERT_TRUE(reader) << reader.error().display();
    std::vector<std::string> indexed(reader->paths().begin(), reader->paths().end());
    std::sort(indexed.begin(), indexed.end());
    EXPECT_EQ(indexed, (std::vector<std::string>{".env", ".gitignore", "a.txt", "sub/d.rs"}));
    auto extra = read_filename_index(dir);
    ASSERT_TRUE(extra && extra->has_value());
    EXPECT_EQ((*extra)->extra_paths, std::vector<std::string>{"b.png"});
    EXPECT_TRUE((*extra)->visibility->hidden_complete);
    auto meta = IndexMeta::load(dir);
    ASSERT_TRUE(meta);
    EXPECT_TRUE(meta->hidden_complete);
    auto evidence = read_file_evidence(dir);
    ASSERT_TRUE(evidence);
    EXPECT_EQ(evidence->stamps.size(), 4u);
    EXPECT_FALSE(evidence->stamps.contains("tmp/a.o.txt"));
  }
}

// A walked file replaced by a link to a file outside the tree once the build has walked and
// measured it, or a directory on its way replaced by a link out of the tree (by a user who may
// write in the tree, while another, who may read more, builds its index): the build follows
// neither, so nothing of the outside files reaches the index. Each walked file counts as gone
// (the walk follows no link, so a link there came since), and coverage stays complete. Both
// with openat2 and with the component-by-component opens of kernels without it.
TEST_F(FullBuild, FileReplacedByALinkOutOfTheTreeIsNotRead) {
  write("outside/secret.txt", "zqxjkw outside secret\n");
  write("outside/c.txt", "zqxjkw outside library\n");
  const auto zqx = static_cast<std::uint32_t>(('z' << 16) | ('q' << 8) | 'x');
  for (const bool openat2 : {true, false}) {
    SCOPED_TRACE(openat2 ? "openat2" : "by components");
    allow_openat2_for_tests(openat2);
    fs::remove_all(root_ / "t");
    make_tree();
    write("t/src/b.txt", "before\n");
    write("t/lib/c.txt", "library\n");
    set_before_reads_hook_for_tests([&] {
      fs::remove(root_ / "t/src/b.txt");
      fs::create_symlink(root_ / "outside/secret.txt", root_ / "t/src/b.txt");
      fs::remove_all(root_ / "t/lib");
      fs::create_directory_symlink(root_ / "outside", root_ / "t/lib");
    });
    std::string err;
    auto outcome = build(BuildOptions{}, &err);
    set_before_reads_hook_for_tests({});
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->unreadable, 0u);
    EXPECT_THAT(err, HasSubstr("Skipped 2 files that could not be read because they were removed "
                               "during extraction\n"));
    const fs::path dir = root_ / "t/.zorvid";
    auto reader = IndexReader::open(dir);
    ASSERT_TRUE(reader) << reader.error().display();
    std::vector<std::string> indexed(reader->paths().begin(), reader->paths().end());
    std::sort(indexed.begin(), indexed.end());
    EXPECT_EQ(indexed, (std::vector<std::string>{".env", ".gitignore", "a.txt", "sub/d.rs"}));
    EXPECT_TRUE(reader->lookup_trigram_with_masks(zqx).empty()) << "the outside text is indexed";
    auto evidence = read_file_evidence(dir);
    ASSERT_TRUE(evidence);
    EXPECT_FALSE(evidence->stamps.contains("src/b.txt"));
    auto meta = IndexMeta::load(dir);
    ASSERT_TRUE(meta);
    EXPECT_TRUE(meta->hidden_complete);
  }
  allow_openat2_for_tests(true);
}

TEST_F(FullBuild, GitignoreWithoutRepositoryIsHinted) {
  write("plain/.gitignore", "*.log\n");
  const fs::path plain = root_ / "plain";
  // TempDir may itself lie in a repository; only then is there nothing to hint.
  auto hint = gitignore_gate_hint(plain, false, false);
  bool in_repo = false;
  for (fs::path d = plain; d != d.parent_path(); d = d.parent_path()) {
    in_repo = in_repo || fs::exists(d / ".git");
  }
  if (in_repo) GTEST_SKIP() << "the temporary directory lies inside a git repository";
  ASSERT_TRUE(hint.has_value());
  EXPECT_THAT(*hint, ::testing::StartsWith("warning: " + plain.string() +
                                           " has a .gitignore but is not a git repository, so it "
                                           "is not applied ("));
  EXPECT_THAT(*hint, ::testing::EndsWith("). Pass --no-require-git to apply it."));
  EXPECT_FALSE(gitignore_gate_hint(plain, true, false));
  EXPECT_FALSE(gitignore_gate_hint(plain, false, true));
  fs::create_directories(plain / ".git");
  EXPECT_FALSE(gitignore_gate_hint(plain, false, false));
}

// An allocation failure inside an extraction job on a worker thread ends the build with an
// error value; the index left behind is not trusted, and the next build succeeds.
TEST_F(FullBuild, AllocationFailureInAJobIsAnErrorAndPublishesNothing) {
  for (int i = 0; i < 40; ++i) {
    write("t/f" + std::to_string(i) + ".txt", "text of file number " + std::to_string(i));
  }
  ThreadPool pool(4, "zorvid-test-");
  PoolScope scope(pool);
  struct Case { const char* name; IndexStrategy strategy; std::uint64_t failing; };
  const Case cases[] = {
      {"external, first file", IndexStrategy::External, 1},
      {"external, a later file", IndexStrategy::External, 23},
      {"memory", IndexStrategy::Memory, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / "idx";
    BuildOptions options;
    options.strategy = c.strategy;
    options.buffer_bytes = 0;  // spills, so a spill directory exists when the job fails
    ASSERT_TRUE(build(options, nullptr, dir));
    ASSERT_TRUE(IndexMeta::load(dir)->complete);

    fail_extraction_for_tests(c.failing);
    auto failed = build(options, nullptr, dir);
    fail_extraction_for_tests(std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Error::Kind::Aborted);
    EXPECT_EQ(failed.error().display(), "out of memory while building the index");
    auto meta = IndexMeta::load(dir);
    ASSERT_TRUE(meta) << meta.error().display();
    EXPECT_FALSE(meta->complete);
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::StartsWith("spill-")));
    }

    auto again = build(options, nullptr, dir);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->num_files, 40u);
    EXPECT_TRUE(IndexMeta::load(dir)->complete);
  }
}

// A staged build writes into ".index-build" and moves the finished files into place: the
// directory then holds the same entries as after a build in place, and a build that fails
// leaves the published index as it was, trusted, with no staging directory behind.
TEST_F(FullBuild, StagedBuildPublishesWholeAndAFailedOneChangesNothing) {
  for (int i = 0; i < 40; ++i) {
    write("t/f" + std::to_string(i) + ".txt", "text of file number " + std::to_string(i));
  }
  ThreadPool pool(4, "zorvid-test-");
  PoolScope scope(pool);
  const fs::path dir = root_ / "idx";
  BuildOptions options;
  options.staged = true;
  options.buffer_bytes = 0;  // spills, into the staging directory
  std::string err;
  auto built = build(options, &err, dir);
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_THAT(err, ::testing::EndsWith("Index built successfully at " + dir.string() + "\n"));
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> published = {"build.lock",      "files-extra.bin", "files.bin",
                                              "filestamps.json", "index.bin",       "lookup.bin",
                                              "meta.json"};
  EXPECT_EQ(names(), published);
  auto first = open_trusted_index(dir, IndexUse::Listing);
  ASSERT_TRUE(std::holds_alternative<TrustedIndex>(first));
  const Blake3Hash first_id = std::get<TrustedIndex>(first).reader.file_table_id();
  const std::string first_table = read_all(dir / "files.bin");

  for (const IndexStrategy strategy : {IndexStrategy::External, IndexStrategy::Memory}) {
    SCOPED_TRACE(strategy == IndexStrategy::External ? "external" : "memory");
    options.strategy = strategy;
    write("t/new.txt", "a file the failed build would have added");
    fail_extraction_for_tests(7);
    auto failed = build(options, nullptr, dir);
    fail_extraction_for_tests(std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(names(), published);
    EXPECT_EQ(read_all(dir / "files.bin"), first_table);
    auto still = open_trusted_index(dir, IndexUse::Listing);
    ASSERT_TRUE(std::holds_alternative<TrustedIndex>(still));
    EXPECT_EQ(std::get<TrustedIndex>(still).reader.file_table_id(), first_id);
    fs::remove(root_ / "t/new.txt");
  }

  auto again = build(options, nullptr, dir);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->num_files, 40u);
  EXPECT_EQ(names(), published);
}

// A publication cut short (its rollback failed too, so its journal and backups stay) is undone
// before a staged build publishes; the build then replaces the restored index whole.
TEST_F(FullBuild, StagedBuildUndoesAnInterruptedPublicationFirst) {
  write("t/a.txt", "alpha\n");
  const fs::path dir = root_ / "idx";
  BuildOptions options;
  options.staged = true;
  ASSERT_TRUE(build(options, nullptr, dir));
  const std::string table = read_all(dir / "files.bin");

  // Another generation, moved in halfway: files.bin fails to move and so does the rollback.
  write("other/b.txt", "beta\n");
  ASSERT_TRUE(build_index_with_options(root_ / "other", root_ / "staged", BuildOptions{}));
  fs::remove(root_ / "staged/build.lock");
  const std::string other_postings = read_all(root_ / "staged/index.bin");
  set_publication_fault_hook([](FsCall call, const fs::path& from, const fs::path&) {
    if (call == FsCall::Rename && from.filename() == "files.bin") return EIO;
    if (call == FsCall::Unlink) return EACCES;
    return 0;
  });
  testing::internal::CaptureStderr();
  auto moved = move_staged_files(root_ / "staged", dir);
  testing::internal::GetCapturedStderr();
  set_publication_fault_hook(nullptr);
  ASSERT_FALSE(moved);
  ASSERT_TRUE(moved.error().rollback_error);
  // The other generation's postings are in place beside the old file table.
  EXPECT_EQ(read_all(dir / "index.bin"), other_postings);
  EXPECT_EQ(read_all(dir / "files.bin"), table);

  std::string err;
  auto rebuilt = build(options, &err, dir);
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  EXPECT_THAT(err, HasSubstr("[trace] recovered an interrupted index publication from "));
  auto trusted = open_trusted_index(dir, IndexUse::Search);
  ASSERT_TRUE(std::holds_alternative<TrustedIndex>(trusted));
  EXPECT_EQ(read_all(dir / "files.bin"), table) << "the same tree, one file";
  EXPECT_FALSE(fs::exists(dir / ".retired"));
}

TEST_F(BuilderTest, AllocationFailureInAFileListBuildIsAnError) {
  std::vector<std::string> files;
  for (int i = 0; i < 20; ++i) {
    files.push_back(write("f" + std::to_string(i), "some text").string());
  }
  ThreadPool pool(4, "zorvid-test-");
  PoolScope scope(pool);
  fail_extraction_for_tests(11);
  testing::internal::CaptureStderr();
  auto outcome = build_index_for_files(root_, root_ / "out", files, 0);
  testing::internal::GetCapturedStderr();
  fail_extraction_for_tests(std::nullopt);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "out of memory while building the index");
  EXPECT_FALSE(fs::exists(root_ / "out/meta.json"));
}

}  // namespace
}  // namespace zorvid_core
