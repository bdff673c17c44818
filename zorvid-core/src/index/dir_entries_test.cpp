#include "index/dir_entries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "index/evidence.h"
#include "index/meta.h"
#include "index/path_index.h"
#include "testing/index_files.h"
#include "testing/temp_tree.h"

namespace zorvid_core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class DirEntries : public zorvid_testing::TempTree {
 protected:
  // A whole index in idx/: enough text for lookup.bin to hold more entries than the check
  // reads from its front, so that its last entry is read on its own.
  void SetUp() override {
    TempTree::SetUp();
    dir_ = root_ / "idx";
    std::string text;
    std::uint32_t seed = 1;
    for (int i = 0; i < 40000; ++i) {
      seed = seed * 1103515245u + 12345u;
      text += static_cast<char>('a' + (seed >> 16) % 26);
    }
    ASSERT_TRUE(testing::write_test_index(dir_, {{"a.txt", text}, {"b.txt", "beta"}}));
    ASSERT_GT(fs::file_size(dir_ / "lookup.bin"), 4096u * 16);
    ASSERT_TRUE(IndexMeta::create(root_.string(), 2, 0).save(dir_));
    ASSERT_TRUE(write_extra_paths_with_visibility(dir_, {"c.png"}, PathVisibility(), {}, true));
    ASSERT_TRUE(write_file_evidence(FileEvidence(), dir_));
    zorvid_testing::write_text(dir_ / "build.lock", "");
    zorvid_testing::write_text(dir_ / "serve.json", R"({"pid":4242,"port":40123})");
    fs::create_directories(dir_ / ".retired");
    fs::create_directories(dir_ / "spill-1-0.tmp");
  }
  std::optional<std::string> check(const std::string& name,
                                   IndexFileCheck what = IndexFileCheck::Kind) {
    return foreign_index_entry(dir_, name, what);
  }
  // lookup.bin's bytes with the entry at `index` (negative: from the end) changed by `change`.
  void change_lookup_entry(long index, const std::function<void(LookupEntry&)>& change) {
    std::string bytes = zorvid_testing::read_text(dir_ / "lookup.bin");
    const std::size_t at = index >= 0 ? static_cast<std::size_t>(index) * 16
                                      : bytes.size() - static_cast<std::size_t>(-index) * 16;
    auto* raw = reinterpret_cast<std::uint8_t*>(bytes.data()) + at;
    LookupEntry entry = ondisk::decode_lookup_entry(raw);
    change(entry);
    ondisk::encode_lookup_entry(entry, raw);
    zorvid_testing::write_text(dir_ / "lookup.bin", bytes);
  }
  fs::path dir_;
};

TEST_F(DirEntries, EveryEntryOfAnIndexIsItsOwn) {
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename();
    EXPECT_EQ(check(name), std::nullopt) << name;
  }
}

// The server's empty index: empty data files beside an incomplete meta.json.
TEST_F(DirEntries, EmptyDataFilesAreTheIndexs) {
  for (const char* name : {"lookup.bin", "index.bin", "files.bin"}) {
    zorvid_testing::write_text(dir_ / name, "");
  }
  for (const char* name : {"lookup.bin", "index.bin", "files.bin"}) {
    EXPECT_EQ(check(name), std::nullopt) << name;
  }
}

// Whatever an index file holds, cut short by a full disk or damaged, it is the index's own: a
// build replaces it rather than leaving the directory for the user to clear.
TEST_F(DirEntries, DamagedIndexFilesAreStillTheIndexs) {
  struct Case {
    const char* name;
    std::string entry;  // the damaged entry
    std::function<void()> plant;
  };
  const auto cut = [this](const char* name, std::size_t size) {
    std::string bytes = zorvid_testing::read_text(dir_ / name);
    zorvid_testing::write_text(dir_ / name, bytes.substr(0, size));
  };
  const Case cases[] = {
      {"meta.json cut short", "meta.json", [&] { cut("meta.json", 5); }},
      {"JSON of another shape as meta.json", "meta.json",
       [&] { zorvid_testing::write_text(dir_ / "meta.json", R"({"important":"data"})"); }},
      {"files.bin cut short", "files.bin", [&] { cut("files.bin", 10); }},
      {"files.bin of an unknown version", "files.bin",
       [&] {
         std::string bytes = zorvid_testing::read_text(dir_ / "files.bin");
         bytes[12] = 9;
         zorvid_testing::write_text(dir_ / "files.bin", bytes);
       }},
      {"headerless files.bin with repeated ids", "files.bin",
       [&] {
         MemorySink sink;
         ASSERT_TRUE(ondisk::write_file_entry(sink, 0, "a.txt"));
         ASSERT_TRUE(ondisk::write_file_entry(sink, 0, "b.txt"));
         zorvid_testing::write_text(dir_ / "files.bin",
                                    std::string(sink.bytes().begin(), sink.bytes().end()));
       }},
      {"files-extra.bin cut short", "files-extra.bin", [&] { cut("files-extra.bin", 3); }},
      {"filestamps.json cut short", "filestamps.json", [&] { cut("filestamps.json", 1); }},
      {"lookup.bin cut in an entry", "lookup.bin", [&] { cut("lookup.bin", 17); }},
      {"lookup.bin whose last entry is damaged", "lookup.bin",
       [&] { change_lookup_entry(-1, [](LookupEntry& e) { e.trigram = 0x01000000; }); }},
      {"index.bin cut short", "index.bin", [&] { cut("index.bin", 100); }},
      {"index.bin without lookup.bin", "index.bin", [&] { fs::remove(dir_ / "lookup.bin"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.plant();
    EXPECT_EQ(check(c.entry), std::nullopt);
  }
}

// Refused: a name the index does not write, and an own name of the wrong kind (a link could
// have the index written wherever it points, a directory in place of a file is not the
// index's doing).
TEST_F(DirEntries, OtherNamesAndOwnNamesOfTheWrongKindAreForeign) {
  struct Case {
    const char* name;
    std::string entry;  // the entry that must be refused
    std::function<void()> plant;
    const char* why;  // part of the reason
  };
  const Case cases[] = {
      {"meta.json that is a link to an index's", "meta.json",
       [&] {
         fs::rename(dir_ / "meta.json", root_ / "meta.json");
         fs::create_symlink(root_ / "meta.json", dir_ / "meta.json");
       },
       "which does not read as an index's meta.json (not a regular file)"},
      {"build.lock that is a directory", "build.lock",
       [&] {
         fs::remove(dir_ / "build.lock");
         fs::create_directories(dir_ / "build.lock");
       },
       "(not a regular file)"},
      {".retired that is a file", ".retired",
       [&] {
         fs::remove(dir_ / ".retired");
         zorvid_testing::write_text(dir_ / ".retired", "x");
       },
       "(not a directory)"},
      {"a file of another name", "notes.txt",
       [&] { zorvid_testing::write_text(dir_ / "notes.txt", "x"); },
       "which is not part of an index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.plant();
    const std::optional<std::string> why = check(c.entry);
    ASSERT_TRUE(why.has_value());
    EXPECT_THAT(*why, HasSubstr(c.why));
  }
}

// Where the directory shows no sign of an index, a file with an index file's name is the
// index's only when it reads as that file: a user's own file of that name is kept.
TEST_F(DirEntries, FilesThatDoNotReadAsTheirNameAreForeignWhereContentsAreChecked) {
  struct Case {
    const char* name;
    std::string entry;  // the entry that must be refused
    std::function<void()> plant;
    const char* why;  // part of the reason
  };
  const Case cases[] = {
      {"user's JSON as meta.json", "meta.json",
       [&] { zorvid_testing::write_text(dir_ / "meta.json", R"({"important":"data"})"); },
       "which does not read as an index's meta.json (JSON error: "},
      {"text as files.bin", "files.bin",
       [&] { zorvid_testing::write_text(dir_ / "files.bin", "my notes about files\n"); },
       "which does not read as an index's files.bin ("},
      {"text as files-extra.bin", "files-extra.bin",
       [&] { zorvid_testing::write_text(dir_ / "files-extra.bin", "extra paths of mine\n"); },
       "which does not read as an index's files-extra.bin ("},
      {"text as filestamps.json", "filestamps.json",
       [&] { zorvid_testing::write_text(dir_ / "filestamps.json", "[1, 2, 3]"); },
       "which does not read as an index's filestamps.json ("},
      {"text as lookup.bin", "lookup.bin",
       [&] { zorvid_testing::write_text(dir_ / "lookup.bin", std::string(32, 'x')); },
       "entry 0 is not a run of postings"},
      {"lookup.bin whose last entry is damaged", "lookup.bin",
       [&] { change_lookup_entry(-1, [](LookupEntry& e) { e.trigram = 0x01000000; }); },
       "its last entry is not a run of postings"},
      {"index.bin without lookup.bin", "index.bin", [&] { fs::remove(dir_ / "lookup.bin"); },
       "there is no lookup.bin beside it"},
      {"index.bin longer than its runs", "index.bin",
       [&] {
         zorvid_testing::write_text(dir_ / "index.bin",
                                    zorvid_testing::read_text(dir_ / "index.bin") + "123456");
       },
       "is not where the runs of lookup.bin end"},
      {"a web server's configuration as serve.json", "serve.json",
       [&] {
         zorvid_testing::write_text(dir_ / "serve.json", R"({"public": "dist", "rewrites": []})");
       },
       "which does not read as an index's serve.json (not a server's record of its pid and "
       "port)"},
      {"empty serve.json", "serve.json",
       [&] { zorvid_testing::write_text(dir_ / "serve.json", ""); },
       "which does not read as an index's serve.json (not JSON)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    EXPECT_EQ(check(c.entry, IndexFileCheck::Contents), std::nullopt);
    c.plant();
    EXPECT_EQ(check(c.entry), std::nullopt) << "the kind alone is the index's";
    const std::optional<std::string> why = check(c.entry, IndexFileCheck::Contents);
    ASSERT_TRUE(why.has_value());
    EXPECT_THAT(*why, HasSubstr(c.why));
  }
}

// serve.json counts as the server's only as the server writes it: an object of exactly its pid
// and port, in range. A user's file that happens to mention them is not the server's.
TEST_F(DirEntries, ServeJsonReadsAsTheServersOnlyWhenItHoldsItsPidAndPortAlone) {
  struct Case {
    std::string text;
    bool servers;
  };
  const Case cases[] = {
      {R"({"pid":4242,"port":40123})", true},
      {R"( { "port": 0, "pid": 4294967295 } )", true},
      {R"({"pid":4242,"port":40123,"host":"example"})", false},
      {R"({"pid":4242})", false},
      {R"({"pid":4242,"port":65536})", false},
      {R"({"pid":-1,"port":80})", false},
      {R"({"pid":1.5,"port":80})", false},
      {R"({"pid":"4242","port":80})", false},
      {R"([4242,40123])", false},
      {R"({"pid":4242,"port":40123} trailing)", false},
      {R"({"pid":4242,"port":40123})" + std::string(5000, ' '), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    zorvid_testing::write_text(dir_ / "serve.json", c.text);
    EXPECT_EQ(!check("serve.json", IndexFileCheck::Contents).has_value(), c.servers);
  }
}

// A directory shows it held an index by what only an index's writers leave there: a lock or
// ".retired" of its own kind, or an index file that reads as one. A user's files with the
// index's names, empty files and links show nothing.
TEST_F(DirEntries, ADirectoryShowsItHeldAnIndex) {
  const fs::path other = root_ / "other";
  struct Case {
    const char* name;
    std::function<void()> plant;  // in an empty directory
    bool shows;
  };
  const Case cases[] = {
      {"nothing", [] {}, false},
      {"a user's meta.json and index.bin",
       [&] {
         zorvid_testing::write_text(other / "meta.json", R"({"theme":"dark"})");
         zorvid_testing::write_text(other / "index.bin", std::string(4096, 'r'));
       },
       false},
      {"empty data files", [&] { zorvid_testing::write_text(other / "lookup.bin", ""); }, false},
      {"a build's lock", [&] { zorvid_testing::write_text(other / "build.lock", ""); }, true},
      {"a server's lock", [&] { zorvid_testing::write_text(other / "serve.lock", ""); }, true},
      {"a build.lock that is a directory", [&] { fs::create_directories(other / "build.lock"); },
       false},
      {".retired", [&] { fs::create_directories(other / ".retired"); }, true},
      {".retired holding a generation",
       [&] {
         fs::create_directories(other / ".retired/generation-7-0");
         zorvid_testing::write_text(other / ".retired/generation-7-0/meta.json", "{}");
         zorvid_testing::write_text(other / ".retired/committed-7-0", "");
       },
       true},
      {"a user's .retired", [&] { zorvid_testing::write_text(other / ".retired/old.txt", "x"); },
       false},
      {".retired that links to a directory",
       [&] { fs::create_directory_symlink(root_, other / ".retired"); }, false},
      {"an index's meta.json beside a user's index.bin",
       [&] {
         fs::copy_file(dir_ / "meta.json", other / "meta.json");
         zorvid_testing::write_text(other / "index.bin", "mine");
       },
       true},
      {"a damaged index whose files.bin reads",
       [&] {
         fs::copy_file(dir_ / "files.bin", other / "files.bin");
         zorvid_testing::write_text(other / "meta.json", "{\"vers");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(other);
    fs::create_directories(other);
    c.plant();
    EXPECT_EQ(shows_an_index(other), c.shows);
  }
  EXPECT_TRUE(shows_an_index(dir_));
}

// A staging, backup or spill directory is the program's by its kind where the directory held an
// index; elsewhere only when it holds nothing but what the program writes there, so that a
// user's directory of that name is refused by name instead of removed with its files.
TEST_F(DirEntries, ScratchDirectoriesReadAsTheProgramsOnlyWhenTheyHoldItsFiles) {
  struct Case {
    const char* name;
    std::string entry;
    std::function<void(const fs::path&)> plant;  // fills the entry
    const char* why;                             // part of the reason; nullptr: the program's
  };
  const auto write = [](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    zorvid_testing::write_text(path, text);
  };
  const Case cases[] = {
      {"empty staging", ".index-build", [](const fs::path&) {}, nullptr},
      {"a cut-short build", ".index-build",
       [&](const fs::path& d) {
         write(d / "meta.json", "{");
         write(d / "spill-5-0.tmp/seg-00000.bin", "s");
       },
       nullptr},
      {"a spill directory's segments", "spill-9-9.tmp",
       [&](const fs::path& d) { write(d / "seg-00003.bin", "s"); }, nullptr},
      {"a generation of .retired", ".retired",
       [&](const fs::path& d) {
         write(d / "generation-1-2/index.bin", "");
         write(d / "publishing-1-2", "journal");
       },
       nullptr},
      {"a user's notes in .index-build", ".index-build",
       [&](const fs::path& d) { write(d / "notes.txt", "my notes"); }, "it holds \"notes.txt\""},
      {"a user's file in a spill directory", "spill-9-9.tmp",
       [&](const fs::path& d) { write(d / "keep.txt", "mine"); }, "it holds \"keep.txt\""},
      {"a user's file deep in a staging spill directory", ".reload-build",
       [&](const fs::path& d) { write(d / "spill-1-1.tmp/data.csv", "1,2"); },
       "it holds \"spill-1-1.tmp/data.csv\""},
      {"a user's directory in a spill directory", "spill-2-0.tmp",
       [&](const fs::path& d) { fs::create_directories(d / "seg-00000.bin/x/y"); },
       "it holds \"seg-00000.bin/x"},
  };
  const fs::path fresh = root_ / "fresh";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fresh);
    fs::create_directories(fresh / c.entry);
    c.plant(fresh / c.entry);
    EXPECT_EQ(foreign_index_entry(fresh, c.entry), std::nullopt) << "the kind alone";
    const std::optional<std::string> why =
        foreign_index_entry(fresh, c.entry, IndexFileCheck::Contents);
    if (c.why == nullptr) {
      EXPECT_EQ(why, std::nullopt);
    } else {
      ASSERT_TRUE(why.has_value());
      EXPECT_THAT(*why, HasSubstr("which does not read as an index's " + c.entry + " (" + c.why));
    }
  }
}

}  // namespace
}  // namespace zorvid_core
