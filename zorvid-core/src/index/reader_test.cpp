#include "index/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "testing/index_files.h"
#include "testing/temp_tree.h"

namespace zorvid_core {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::Postings;

Bytes lookup_bytes(const std::vector<LookupEntry>& entries) {
  Bytes out;
  for (const LookupEntry& e : entries) {
    std::uint8_t buf[kLookupEntrySize];
    ondisk::encode_lookup_entry(e, buf);
    out.insert(out.end(), buf, buf + kLookupEntrySize);
  }
  return out;
}

Bytes lookup_bytes(std::initializer_list<LookupEntry> entries) {
  return lookup_bytes(std::vector<LookupEntry>(entries));
}

Bytes postings_bytes(std::size_t count) { return Bytes(count * kPostingSize, 0); }

// files.bin with the header and the given (id, path) entries in that order.
Bytes table_bytes(const std::vector<std::pair<std::uint32_t, std::string>>& entries) {
  MemorySink sink;
  EXPECT_TRUE(ondisk::write_file_table_header(sink));
  for (const auto& [id, path] : entries) EXPECT_TRUE(ondisk::write_file_entry(sink, id, path));
  return sink.bytes();
}

std::vector<std::string> paths_of(const IndexReader& reader) {
  return {reader.paths().begin(), reader.paths().end()};
}

class ReaderDir : public zorvid_testing::TempTree {
 protected:
  void put(const std::string& name, const Bytes& bytes) {
    auto sink = FileSink::create(root_ / name);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->write(bytes));
    ASSERT_TRUE(sink->close());
  }

  void put_raw(const Bytes& lookup, const Bytes& index, const Bytes& files) {
    put("lookup.bin", lookup);
    put("index.bin", index);
    put("files.bin", files);
  }

  // A well-formed index through the writers: runs back to back in trigram order.
  void put_index(const Postings& postings, const std::vector<std::string>& paths) {
    ASSERT_TRUE(testing::write_index_files(root_, postings, paths));
  }

  std::string open_error() {
    auto reader = IndexReader::open(root_);
    if (reader) return "";
    return reader.error().display();
  }

};

TEST_F(ReaderDir, MissingFilesAreIndexNotFound) {
  for (const char* missing : {"lookup.bin", "index.bin", "files.bin"}) {
    SCOPED_TRACE(missing);
    put_raw({}, {}, {});
    fs::remove(root_ / missing);
    auto reader = IndexReader::open(root_);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind(), Error::Kind::IndexNotFound);
    EXPECT_EQ(reader.error().display(), "index not found at " + root_.string());
  }
  auto absent = IndexReader::open(root_ / "nowhere");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().display(), "index not found at " + (root_ / "nowhere").string());
}

// Files that do not add up. A reader that opened them would answer with fewer files than the
// index holds, or none, without saying so.
TEST_F(ReaderDir, InconsistentLookupAndIndexAreRefused) {
  const Bytes table = table_bytes({{0, "a"}});
  struct Case {
    const char* name;
    Bytes lookup;
    Bytes index;
    std::string error;
  };
  const Case cases[] = {
      {"lookup.bin of 17 bytes", Bytes(17, 0), postings_bytes(1),
       "corrupted index: lookup.bin size 17 is not a multiple of 16"},
      {"lookup.bin of 17 bytes and an empty index.bin",
       Bytes(17, 0),
       {},
       "corrupted index: index.bin is empty but lookup.bin has 17 bytes"},
      {"empty lookup.bin, postings in index.bin",
       {},
       postings_bytes(2),
       "corrupted index: lookup.bin is empty but index.bin has 12 bytes"},
      {"run one byte past the end", lookup_bytes({{0x616263, 0, 1}}), Bytes(5, 0),
       "corrupted index: lookup entry 0 (trigram 0x616263): posting range [offset=0, "
       "length=1] exceeds index.bin length 5"},
      {"offset overflow", lookup_bytes({{0x1, 0xFFFFFFFFFFFFFFFA, 2}}), postings_bytes(1),
       "corrupted index: lookup entry 0 (trigram 0x1): posting range "
       "[offset=18446744073709551610, length=2] exceeds index.bin length 6"},
      {"index.bin cut short", lookup_bytes({{0x10, 0, 1}, {0x20, 6, 2}}), postings_bytes(2),
       "corrupted index: lookup entry 1 (trigram 0x20): posting range [offset=6, length=2] "
       "exceeds index.bin length 12"},
      {"lookup.bin cut short at an entry boundary", lookup_bytes({{0x10, 0, 1}}), postings_bytes(3),
       "corrupted index: index.bin has 18 bytes but the posting runs of lookup.bin end at byte "
       "6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_raw(c.lookup, c.index, table);
    EXPECT_EQ(open_error(), c.error);
  }
}

// Damage inside lookup.bin that opening does not look for; the index server validates every
// reader it installs.
TEST_F(ReaderDir, ValidateLookupChecksEveryEntry) {
  const Bytes table = table_bytes({{0, "a"}});
  struct Case {
    const char* name;
    Bytes lookup;
    std::string error;
  };
  const Case cases[] = {
      {"runs back to back, the last ending at the end", lookup_bytes({{0x10, 0, 1}, {0x20, 6, 1}}),
       ""},
      {"runs may overlap", lookup_bytes({{0x10, 0, 2}, {0x20, 6, 1}}), ""},
      {"a middle run past the end", lookup_bytes({{0x10, 0, 100}, {0x20, 6, 1}}),
       "corrupted index: lookup entry 0 (trigram 0x10): posting range [offset=0, length=100] "
       "exceeds index.bin length 12"},
      {"equal trigrams", lookup_bytes({{0x10, 0, 1}, {0x10, 6, 1}}),
       "corrupted index: lookup.bin not sorted at entry 1: trigram 0x10 <= prev 0x10"},
      {"order is tested before the range",
       lookup_bytes({{0xabc, 0, 1}, {0x0, 6, 100}, {0xfff, 6, 1}}),
       "corrupted index: lookup.bin not sorted at entry 1: trigram 0x0 <= prev 0xabc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_raw(c.lookup, postings_bytes(2), table);
    auto reader = IndexReader::open(root_);
    ASSERT_TRUE(reader) << reader.error().display();
    auto valid = reader->validate_lookup();
    EXPECT_EQ(valid ? "" : valid.error().display(), c.error);
  }
}

// The layout check the search client runs: runs back to back in trigram order. The tables are
// long enough that damage lands in several blocks of the check, and the error names the first
// entry that breaks the layout, as an entry-by-entry walk would.
TEST_F(ReaderDir, CheckLayoutNamesTheFirstBadEntry) {
  constexpr std::uint32_t kEntries = 3000;
  // Entry i: trigram i + 1, one posting at offset 6 * i.
  auto good = [] {
    std::vector<LookupEntry> entries;
    for (std::uint32_t i = 0; i < kEntries; ++i) entries.push_back({i + 1, 6ULL * i, 1});
    return entries;
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<LookupEntry>&)> damage;
    std::string error;
  };
  const Case cases[] = {
      {"laid out right", [](auto&) {}, ""},
      {"a repeated trigram in the second block", [](auto& t) { t[1500].trigram = 1500; },
       "corrupted index: lookup.bin not sorted at entry 1500: trigram 0x5dc <= prev 0x5dc"},
      {"a run that skips bytes",
       [](auto& t) {
         t[1500].offset += 6;
         t[1500].count = 0;
       },
       "corrupted index: lookup entry 1500 (trigram 0x5dd): posting run [offset=9006, "
       "length=0] does not follow the previous run, which ends at 9000"},
      {"a run past the end", [](auto& t) { t[2000].count = 0xFFFFFFFF; },
       "corrupted index: lookup entry 2000 (trigram 0x7d1): posting range [offset=12000, "
       "length=4294967295] exceeds index.bin length 18000"},
      {"an offset that overflows",
       [](auto& t) {
         t[10].offset = 0xFFFFFFFFFFFFFFFAULL;
         t[10].count = 2;
       },
       "corrupted index: lookup entry 10 (trigram 0xb): posting range "
       "[offset=18446744073709551610, length=2] exceeds index.bin length 18000"},
      {"a zero-filled block",
       [](auto& t) {
         for (std::size_t i = 1024; i < 2048; ++i) t[i] = {};
       },
       "corrupted index: lookup.bin not sorted at entry 1024: trigram 0x0 <= prev 0x400"},
      {"the first of two faults wins",
       [](auto& t) {
         t[2999].trigram = 5;
         t[1023].offset = 0;
       },
       "corrupted index: lookup entry 1023 (trigram 0x400): posting run [offset=0, length=1] "
       "does not follow the previous run, which ends at 6138"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LookupEntry> entries = good();
    c.damage(entries);
    put_raw(lookup_bytes(entries), postings_bytes(kEntries), table_bytes({{0, "a"}}));
    auto reader = IndexReader::open(root_);
    ASSERT_TRUE(reader) << reader.error().display();
    auto laid_out = reader->check_layout();
    EXPECT_EQ(laid_out ? "" : laid_out.error().display(), c.error);
  }
}

// open_checked runs the layout check beside the walk of files.bin (on threads of their own
// from a size on): it must give what open() then check_layout() give, small or large, and a
// fault of files.bin must win over one of the layout.
TEST_F(ReaderDir, OpenCheckedAgreesWithOpenThenCheck) {
  auto lookup_of = [](std::uint32_t entries, std::uint32_t zeroed_from) {
    Bytes out;
    for (std::uint32_t i = 0; i < entries; ++i) {
      const bool zeroed = i >= zeroed_from && i < zeroed_from + 10;
      const LookupEntry e = zeroed ? LookupEntry{} : LookupEntry{i + 1, 6ULL * i, 1};
      std::uint8_t buf[kLookupEntrySize];
      ondisk::encode_lookup_entry(e, buf);
      out.insert(out.end(), buf, buf + kLookupEntrySize);
    }
    return out;
  };
  auto files_of = [](std::uint32_t count, bool unsafe_last) {
    std::vector<std::pair<std::uint32_t, std::string>> entries;
    for (std::uint32_t id = 0; id < count; ++id) {
      entries.emplace_back(id, "dir/sub/file-with-a-long-name-" + std::to_string(id) + ".c");
    }
    if (unsafe_last) entries.back().second = "../escape";
    return table_bytes(entries);
  };
  struct Case {
    const char* name;
    std::uint32_t entries;
    std::uint32_t zeroed_from;  // ten entries from here on are zero-filled
    std::uint32_t files;
    bool unsafe_path;
    std::string error;
  };
  const Case cases[] = {
      {"small and right", 100, 100, 3, false, ""},
      {"large and right", 40000, 40000, 20000, false, ""},
      {"small, damaged table", 100, 50, 3, false,
       "corrupted index: lookup.bin not sorted at entry 50: trigram 0x0 <= prev 0x32"},
      {"large, damaged table", 40000, 30000, 20000, false,
       "corrupted index: lookup.bin not sorted at entry 30000: trigram 0x0 <= prev 0x7530"},
      {"large, damaged table and unsafe path", 40000, 30000, 20000, true,
       "corrupted index: files.bin path of file_id 19999 is not a relative path inside the "
       "index root: \"../escape\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes files = files_of(c.files, c.unsafe_path);
    put_raw(lookup_of(c.entries, c.zeroed_from), postings_bytes(c.entries), files);
    std::string separate;
    if (auto opened = IndexReader::open(root_); !opened) {
      separate = opened.error().display();
    } else if (auto laid_out = opened->check_layout(); !laid_out) {
      separate = laid_out.error().display();
    }
    EXPECT_EQ(separate, c.error);
    auto checked = IndexReader::open_checked(root_);
    EXPECT_EQ(checked ? "" : checked.error().display(), c.error);
    if (checked) {
      EXPECT_EQ(checked->file_table_id(), blake3(files));
      ASSERT_EQ(checked->num_files(), c.files);
      EXPECT_EQ(checked->path(c.files - 1),
                "dir/sub/file-with-a-long-name-" + std::to_string(c.files - 1) + ".c");
    }
    // A search's reader checks a path when it resolves it, and the lookup entries a lookup
    // reads: the same error, from the path's resolution where the path is what is wrong, and
    // from the lookup of the first zeroed entry's trigram where the table is.
    auto lazy = IndexReader::open_for_search(root_);
    ASSERT_TRUE(lazy) << lazy.error().display();
    EXPECT_EQ(lazy->file_table_id(), blake3(files));
    ASSERT_EQ(lazy->num_files(), c.files);
    std::string lazy_error;
    for (std::uint32_t id = 0; id < c.files && lazy_error.empty(); ++id) {
      if (auto path = lazy->checked_path(id); !path) lazy_error = path.error().display();
    }
    if (lazy_error.empty() && c.zeroed_from < c.entries) {
      auto run = lazy->find_run(c.zeroed_from + 1);
      if (!run) lazy_error = run.error().display();
    }
    EXPECT_EQ(lazy_error, c.error);
  }
}

// A search's reader reads files.bin in pieces of 32 KiB, hashing each and walking the entry
// headers in it; a header cut by the end of a piece is read whole with the next. Tables whose
// entries fall at every phase against the first boundary, whole and cut short inside a header or a
// path, must open as open() opens them, with the same identity, count and paths.
TEST_F(ReaderDir, ASearchReadsFilesBinInPiecesAsOpenReadsItWhole) {
  constexpr std::size_t kPiece = 32 * 1024;
  for (std::size_t first_len = 10; first_len < 26; ++first_len) {
    // Entries of 16 bytes after a first one of 6 + first_len: one header straddles each piece
    // boundary at the phase first_len sets.
    std::vector<std::pair<std::uint32_t, std::string>> entries;
    entries.emplace_back(0, std::string(first_len, 'f'));
    for (std::uint32_t id = 1; id < 17000; ++id) {
      std::string path = std::to_string(id);
      path.insert(0, 10 - path.size(), 'p');
      entries.emplace_back(id, path);
    }
    const Bytes whole = table_bytes(entries);
    ASSERT_GT(whole.size(), kPiece + 64);
    struct Cut {
      const char* name;
      std::size_t size;
    };
    const Cut cuts[] = {
        {"whole", whole.size()},
        {"cut at a piece boundary", kPiece},
        {"cut two bytes past a boundary", kPiece + 2},
        {"cut inside the last entry", whole.size() - 3},
        {"cut inside a header", whole.size() - 13},
    };
    for (const Cut& cut : cuts) {
      SCOPED_TRACE(std::to_string(first_len) + ", " + cut.name);
      const Bytes files(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut.size));
      put_raw({}, {}, files);
      auto eager = IndexReader::open(root_);
      auto lazy = IndexReader::open_for_search(root_);
      ASSERT_EQ(lazy.has_value(), eager.has_value());
      if (!eager) {
        EXPECT_EQ(lazy.error().display(), eager.error().display());
        continue;
      }
      EXPECT_EQ(lazy->file_table_id(), blake3(files));
      EXPECT_EQ(lazy->file_table_id(), eager->file_table_id());
      ASSERT_EQ(lazy->num_files(), eager->num_files());
      const auto last = static_cast<std::uint32_t>(eager->num_files() - 1);
      for (std::uint32_t id : {0U, 1U, std::min(16383U, last), last}) {
        EXPECT_EQ(lazy->checked_path(id).value_or("?"), eager->path(id).value_or("!"));
      }
      if (cut.size == whole.size()) {
        EXPECT_EQ(paths_of(*lazy), paths_of(*eager));
      }
    }
  }
}

// A search's lookup reads only the entries its binary search compares, each with the entries
// on either side, and holds them to the layout. Whatever the damage, every trigram of the
// undamaged table is then either found with its own run or reported: never missed, never
// answered with another run. The trigrams are even, so odd ones are absent between them.
TEST_F(ReaderDir, ASearchLookupFindsTheRunOrReportsTheDamage) {
  constexpr std::uint32_t kEntries = 10000;
  std::vector<std::pair<std::uint32_t, std::string>> paths;
  for (std::uint32_t id = 0; id < 3; ++id) paths.emplace_back(id, "f" + std::to_string(id));
  const Bytes files = table_bytes(paths);
  // Entry i: trigram 2i + 2, i % 3 postings, back to back.
  std::vector<LookupEntry> good;
  std::uint64_t offset = 0;
  for (std::uint32_t i = 0; i < kEntries; ++i) {
    good.push_back({2 * i + 2, offset, i % 3});
    offset += 6ULL * (i % 3);
  }
  const std::uint64_t index_size = offset;
  struct Case {
    const char* name;
    std::function<void(std::vector<LookupEntry>&)> damage;
    std::uint32_t damaged;  // an entry whose own trigram's lookup must report the damage
    std::string error;      // of that lookup
  };
  const Case cases[] = {
      {"laid out right", [](auto&) {}, 0, ""},
      {"two neighbours' trigrams swapped",
       [](auto& t) { std::swap(t[4000].trigram, t[4001].trigram); }, 4000,
       "corrupted index: lookup.bin not sorted at entry 4001: trigram 0x1f42 <= prev 0x1f44"},
      {"far entries' trigrams swapped",
       [](auto& t) { std::swap(t[10].trigram, t[9000].trigram); }, 9000,
       "corrupted index: lookup.bin not sorted at entry 9000: trigram 0x16 <= prev 0x4650"},
      {"a zero-filled stretch",
       [](auto& t) {
         for (std::size_t i = 5000; i < 5300; ++i) t[i] = {};
       },
       5000, "corrupted index: lookup.bin not sorted at entry 5000: trigram 0x0 <= prev 0x2710"},
      {"a run moved",
       [](auto& t) { t[7000].offset = 0; }, 7000,
       "corrupted index: lookup entry 7000 (trigram 0x36b2): posting run [offset=0, length=1] "
       "does not follow the previous run, which ends at 41994"},
      {"a count changed",
       [](auto& t) { t[2500].count = 7; }, 2500,
       "corrupted index: lookup entry 2501 (trigram 0x138c): posting run [offset=15000, "
       "length=2] does not follow the previous run, which ends at 15036"},
      {"a run past the end",
       [](auto& t) { t[3333].count = 0xFFFFFFFF; }, 3333,
       "corrupted index: lookup entry 3333 (trigram 0x1a0c): posting range [offset=19998, "
       "length=4294967295] exceeds index.bin length 59994"},
      {"the first run does not start at 0",
       [](auto& t) { t[0].offset = 6; }, 0,
       "corrupted index: lookup entry 0 (trigram 0x2): posting run [offset=6, length=0] does "
       "not follow the previous run, which ends at 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LookupEntry> entries = good;
    c.damage(entries);
    put_raw(lookup_bytes(entries), postings_bytes(index_size / kPostingSize), files);
    auto reader = IndexReader::open_for_search(root_);
    ASSERT_TRUE(reader) << reader.error().display();
    // The full check sees every damage of the table.
    EXPECT_EQ(c.error.empty(), static_cast<bool>(reader->check_layout()));
    const std::uint8_t* base = reader->index_bytes().data();
    for (std::uint32_t i = 0; i < kEntries; ++i) {
      auto run = reader->find_run(good[i].trigram);
      if (!run) continue;
      ASSERT_EQ(run->count, good[i].count) << "trigram " << good[i].trigram;
      if (run->count != 0) {
        ASSERT_EQ(static_cast<std::uint64_t>(run->bytes - base), good[i].offset);
      }
      auto absent = reader->find_run(good[i].trigram + 1);
      ASSERT_TRUE(!absent || absent->count == 0) << "trigram " << good[i].trigram + 1;
    }
    auto damaged = reader->find_run(good[c.damaged].trigram);
    EXPECT_EQ(damaged ? "" : damaged.error().display(), c.error);
    for (std::uint32_t beyond : {0U, 1U, 2 * kEntries + 1, 0xFFFFFFFFU}) {
      auto none = reader->find_run(beyond);
      EXPECT_TRUE(!none || none->count == 0);
    }
  }
}

TEST_F(ReaderDir, FileTableErrors) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::string>> entries;
    std::string error;
  };
  const Case cases[] = {
      {"ids in any order", {{0, "a"}, {2, "c"}, {1, "b"}}, ""},
      {"id beyond the count",
       {{0, "a"}, {2, "c"}},
       "corrupted index: files.bin contains out-of-range file_id 2 (entry count = 2); IDs must "
       "be dense in 0..2"},
      {"duplicate id",
       {{0, "a"}, {1, "b"}, {1, "c"}},
       "corrupted index: files.bin contains duplicate file_id 1"},
      {"absolute path",
       {{0, "/etc/passwd"}},
       "corrupted index: files.bin path of file_id 0 is not a relative path inside the index "
       "root: \"/etc/passwd\""},
      {"parent component",
       {{0, "a"}, {1, "src/../../x"}},
       "corrupted index: files.bin path of file_id 1 is not a relative path inside the index "
       "root: \"src/../../x\""},
      {"leading ..",
       {{0, "../x"}},
       "corrupted index: files.bin path of file_id 0 is not a relative path inside the index "
       "root: \"../x\""},
      {"dot component",
       {{0, "./a"}},
       "corrupted index: files.bin path of file_id 0 is not a relative path inside the index "
       "root: \"./a\""},
      {"empty component",
       {{0, "a//b"}},
       "corrupted index: files.bin path of file_id 0 is not a relative path inside the index "
       "root: \"a//b\""},
      {"trailing slash",
       {{0, "a/"}},
       "corrupted index: files.bin path of file_id 0 is not a relative path inside the index "
       "root: \"a/\""},
      {"empty path",
       {{0, ""}},
       "corrupted index: files.bin path of file_id 0 is not a relative path inside the index "
       "root: \"\""},
      {"dots inside names are fine", {{0, "..a/b..c/.d"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_raw({}, {}, table_bytes(c.entries));
    EXPECT_EQ(open_error(), c.error);
    // A search's reader finds the same fault, a path's when it resolves that path.
    auto lazy = IndexReader::open_for_search(root_);
    std::string lazy_error = lazy ? "" : lazy.error().display();
    for (std::uint32_t id = 0; lazy && id < lazy->num_files() && lazy_error.empty(); ++id) {
      if (auto path = lazy->checked_path(id); !path) lazy_error = path.error().display();
    }
    EXPECT_EQ(lazy_error, c.error);
  }
  SCOPED_TRACE("malformed files.bin passes its decoder's error through");
  put_raw({}, {}, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 2, 0, 0, 0});
  EXPECT_EQ(open_error(), "corrupted index: unsupported files.bin format version 2");
}

TEST_F(ReaderDir, EntriesInAnyOrderLandAtTheirIds) {
  put_raw({}, {}, table_bytes({{0, "a"}, {2, "c"}, {1, "b"}}));
  auto reader = IndexReader::open(root_);
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_EQ(paths_of(*reader), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(reader->all_file_ids(), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(reader->path(1), "b");
  EXPECT_EQ(reader->path(3), std::nullopt);
}

// A path that is not UTF-8 reads as its repaired text, and both kinds of path stay readable
// after the reader is moved (the views point into the map and into the repaired texts).
TEST_F(ReaderDir, PathsAreTextAndSurviveAMove) {
  put_raw({}, {}, table_bytes({{0, "ok/plain.c"}, {1, "bad\xFF/name"}, {2, "caf\xC3\xA9"}}));
  auto opened = IndexReader::open(root_);
  ASSERT_TRUE(opened) << opened.error().display();
  IndexReader reader = std::move(*opened);
  const std::vector<std::string> expected{"ok/plain.c", "bad\xEF\xBF\xBD/name", "caf\xC3\xA9"};
  EXPECT_EQ(paths_of(reader), expected);
  EXPECT_TRUE(reader.contains_path("bad\xEF\xBF\xBD/name"));
  EXPECT_FALSE(reader.contains_path("bad\xFF/name"));
  EXPECT_TRUE(reader.has_descendant_path("bad\xEF\xBF\xBD"));
  IndexReader again = std::move(reader);
  EXPECT_EQ(paths_of(again), expected);
  EXPECT_EQ(again.path(1), "bad\xEF\xBF\xBD/name");

  // A search's reader repairs a path when it is resolved, and again when the table is built.
  auto lazy = IndexReader::open_for_search(root_);
  ASSERT_TRUE(lazy) << lazy.error().display();
  EXPECT_EQ(lazy->checked_path(1).value_or("?"), expected[1]);
  EXPECT_EQ(lazy->path(1), expected[1]);
  EXPECT_EQ(lazy->path(3), std::nullopt);
  EXPECT_FALSE(lazy->checked_path(3));
  IndexReader moved = std::move(*lazy);
  EXPECT_EQ(moved.path(1), expected[1]);
  EXPECT_EQ(paths_of(moved), expected);
  EXPECT_TRUE(moved.contains_path("caf\xC3\xA9"));
}

TEST_F(ReaderDir, EmptyIndex) {
  put_raw({}, {}, {});
  auto reader = IndexReader::open(root_);
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_EQ(reader->num_entries(), 0U);
  EXPECT_TRUE(reader->all_file_ids().empty());
  EXPECT_FALSE(reader->has_descendant_path(""));
  EXPECT_FALSE(reader->contains_path(""));
  EXPECT_TRUE(reader->lookup_trigram_with_masks(0x616263).empty());
  EXPECT_TRUE(reader->validate_lookup());
  EXPECT_EQ(reader->file_table_id(), blake3(std::string_view()));
}

TEST_F(ReaderDir, PathQueriesCompareBytes) {
  // '.' (0x2E) sorts before '/' (0x2F) and 'b' after it.
  put_index({}, {"ab", "a.c", "a/b", "x/y/z", "\xC3\xA9/f"});
  auto reader = IndexReader::open(root_);
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_EQ(reader->path_order(), (std::vector<std::uint32_t>{1, 2, 0, 3, 4}));
  struct Case {
    const char* name;
    std::string arg;
    bool contains;
    bool has_descendant;
  };
  const Case cases[] = {
      {"a is a directory, not a file", "a", false, true},
      {"a/b is a file, not a directory", "a/b", true, false},
      {"a.c", "a.c", true, false},
      {"prefix of a name is not a directory", "x/y/", false, false},
      {"nested directory", "x/y", false, true},
      {"outer directory", "x", false, true},
      {"non-ASCII directory", "\xC3\xA9", false, true},
      {"whole tree", "", false, true},
      {"absent", "zz", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reader->contains_path(c.arg), c.contains);
    EXPECT_EQ(reader->has_descendant_path(c.arg), c.has_descendant);
  }
}

TEST_F(ReaderDir, LookupAndPostingRanges) {
  const Postings postings = {
      {0x414243, {{1, {0x01, 0x00}}}},
      {0x616263, {{0, {0x01, 0x20}}, {1, {0x01, 0x00}}}},
      {0x626364, {{0, {0x02, 0x00}}, {2, {0x01, 0x00}}}},
  };
  put_index(postings, {"a", "b", "c"});
  auto reader = IndexReader::open(root_);
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_EQ(reader->num_entries(), 3U);
  EXPECT_TRUE(reader->validate_lookup());
  for (const auto& [trigram, list] : postings) {
    SCOPED_TRACE(trigram);
    EXPECT_EQ(reader->lookup_trigram_with_masks(trigram), list);
  }
  for (std::uint32_t absent : {0U, 0x414242U, 0x500000U, 0x626365U, 0xFFFFFFU}) {
    EXPECT_TRUE(reader->lookup_trigram_with_masks(absent).empty()) << absent;
  }

  struct Range {
    const char* name;
    std::uint64_t offset;
    std::uint32_t count;
    std::size_t got;
  };
  const Range ranges[] = {
      {"whole file", 0, 5, 5},           {"more than there is", 6, 100, 4},
      {"offset at the end", 30, 1, 0},   {"four bytes left: no partial posting", 26, 1, 0},
      {"offset far beyond", 1000, 1, 0},
  };
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(reader->read_posting_entries(r.offset, r.count).size(), r.got);
  }
  EXPECT_EQ(reader->read_posting_entries(6, 1), (std::vector<PostingEntry>{{0, {0x01, 0x20}}}));
}

// The identity is the hash of the whole file, header included.
TEST_F(ReaderDir, FileTableIdIsTheHashOfFilesBin) {
  put_index({}, {"a", "b"});
  auto reader = IndexReader::open(root_);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->file_table_id(), blake3(table_bytes({{0, "a"}, {1, "b"}})));
}

// Writers replace index files instead of rewriting them, so an open reader keeps answering
// from the generation it mapped while a new one is published beside it.
TEST_F(ReaderDir, ReaderKeepsItsGenerationWhenFilesAreReplaced) {
  const Postings old_postings = {{0x616263, {{0, {0x01, 0x00}}}}};
  put_index(old_postings, {"old"});
  auto reader = IndexReader::open(root_);
  ASSERT_TRUE(reader);
  const Postings new_postings = {{0x616263, {{0, {0x04, 0x04}}, {1, {0x08, 0x08}}}}};
  put_index(new_postings, {"x", "y"});
  EXPECT_EQ(reader->lookup_trigram_with_masks(0x616263), old_postings.at(0x616263));
  EXPECT_EQ(paths_of(*reader), (std::vector<std::string>{"old"}));
  auto fresh = IndexReader::open(root_);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->lookup_trigram_with_masks(0x616263).size(), 2U);
}

}  // namespace
}  // namespace zorvid_core
