/*
 * Checks the record in meta.json from both ends: the exact text that render() and save() produce,
 * and what load() and parse() accept or refuse, mostly with the full error text. Tests that need
 * files use the temporary directory root_ of the MetaDir fixture, while the parsing tests work on
 * strings alone. Those are mostly tables of cases, built on kRequiredOnly or on a local `head`
 * fragment that each case completes. The remaining tests cover what the record is compared with:
 * the hash of files.bin, the stamp of the two postings files and the identity of a directory.
 */
#include "index/meta.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testing/temp_tree.h"

namespace zorvid_core {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so the comparison in the test fails instead of this helper.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. The stream is a temporary that closes at the end of the
// statement, so the bytes are in the file before the caller's next line reads it.
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// create() turns a time before the epoch into 0, so records made with this time do not depend on
// the clock and can be compared with fixed text.
const std::chrono::system_clock::time_point kBeforeEpoch =
    std::chrono::system_clock::time_point(std::chrono::seconds(-5));

// An absent file_table_id is written as null, but an absent postings_stamp or root_identity is
// left out altogether. The text ends at the closing brace, without a newline.
const char* const kEmptyRecord = R"({
  "version": 3,
  "num_files": 0,
  "num_trigrams": 0,
  "created_at": 0,
  "updated_at": 0,
  "root_path": "",
  "complete": true,
  "hidden_complete": false,
  "visibility": {
    "hidden": {}
  },
  "file_table_id": null
})";

// The six required members and nothing else.
const char* const kRequiredOnly =
    R"({"version":3,"num_files":2,"num_trigrams":7,"created_at":1,"updated_at":2,"root_path":"/r"})";

// Supplies root_, which the tests use as the index directory or as the parent of several.
class MetaDir : public zorvid_testing::TempTree {};

// No postings files lie in root_, so save() has no stamp to add and the text has to equal
// kEmptyRecord byte for byte.
TEST_F(MetaDir, EmptyRecordSavesAsTheDocumentedText) {
  const IndexMeta meta = IndexMeta::create("", 0, 0, kBeforeEpoch);
  ASSERT_TRUE(meta.save(root_));
  const std::string first = read_text(root_ / "meta.json");
  EXPECT_EQ(first, kEmptyRecord);
  // Saving over an existing file must replace its text rather than append to it, and the same
  // record must give the same text again.
  ASSERT_TRUE(meta.save(root_));
  EXPECT_EQ(read_text(root_ / "meta.json"), first);
}

TEST_F(MetaDir, FullRecordLayoutAndEscapes) {
  IndexMeta meta =
      IndexMeta::create("/src/\"q\"\\\n\x01\xC3\xA9", 2, 9,
                        std::chrono::system_clock::time_point(std::chrono::seconds(77)));
  meta.hidden_complete = true;
  meta.visibility.record(".cache", true);
  meta.visibility.record("a/.env", false);
  Blake3Hash id{};
  // Gives 32 distinct values, 0, 8, 16 up to 248, so a byte lost or out of order would show in the
  // text.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 8);
  meta.file_table_id = id;
  // The two bytes C3 A9 stand in an ordinary literal between the raw ones, because a raw literal
  // would keep the backslashes as text.
  std::string expected = R"({
  "version": 3,
  "num_files": 2,
  "num_trigrams": 9,
  "created_at": 77,
  "updated_at": 77,
  "root_path": "/src/\"q\"\\\n\u0001)"
                         "\xC3\xA9"
                         R"(",
  "complete": true,
  "hidden_complete": true,
  "visibility": {
    "hidden": {
      ".cache": true,
      "a/.env": false
    }
  },
  "file_table_id": [)";
  // The identity is laid out with one number to a line, indented by four spaces, with a comma
  // after each but the last: "0," through "240," and then "248".
  for (std::size_t i = 0; i < id.size(); ++i) {
    expected += "\n    " + std::to_string(i * 8) + (i + 1 < id.size() ? "," : "");
  }
  expected += "\n  ]\n}";
  ASSERT_TRUE(meta.save(root_));
  EXPECT_EQ(read_text(root_ / "meta.json"), expected);

  auto loaded = IndexMeta::load(root_);
  ASSERT_TRUE(loaded) << loaded.error().display();
  // The loaded record can equal `meta` because root_ holds no lookup.bin and index.bin. Beside
  // those files save() would write a stamp that `meta` itself lacks.
  EXPECT_EQ(*loaded, meta);
}

TEST(IndexMetaCreate, TimesInWholeSeconds) {
  // 1234999 ms is 1234.999 s, which has to be cut to 1234; rounding to the nearest second would
  // give 1235.
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1234999));
  const IndexMeta meta = IndexMeta::create("/root", 5, 6, t);
  EXPECT_EQ(meta.created_at, 1234U);
  EXPECT_EQ(meta.updated_at, 1234U);
  // Five seconds before the epoch becomes 0, not a huge number from a negative count wrapped into
  // the unsigned field.
  EXPECT_EQ(IndexMeta::create("", 0, 0, kBeforeEpoch).created_at, 0U);
  EXPECT_TRUE(meta.complete);
  EXPECT_FALSE(meta.hidden_complete);
  EXPECT_FALSE(meta.file_table_id);
}

TEST(IndexMetaParse, AcceptedForms) {
  // Only the six required members matter here, and version already has its default of 3. The
  // others keep the struct's defaults, which is what parse() must supply when the text leaves them
  // out.
  IndexMeta required_only;
  required_only.num_files = 2;
  required_only.num_trigrams = 7;
  required_only.created_at = 1;
  required_only.updated_at = 2;
  required_only.root_path = "/r";
  // The version is kept as read: 2 is neither refused nor raised to kVersion.
  IndexMeta older_version = required_only;
  older_version.version = 2;
  IndexMeta with_visibility = required_only;
  with_visibility.visibility.record(".git", true);

  struct Case {
    const char* name;
    std::string text;
    IndexMeta expected;
  };
  // The positional form lists the values in declaration order and may stop after the six required
  // ones or go on to file_table_id, the tenth. Its visibility may be positional too, an array
  // holding just the hidden map. In the case of unknown members, the "version" nested inside
  // "extra" must not count as the record's own, or it would be a duplicate.
  const Case cases[] = {
      {"six members take the defaults", kRequiredOnly, required_only},
      {"members in any order, unknown ones skipped whole",
       R"({"root_path":"/r","extra":{"version":[1,{"x":null}]},"updated_at":2,"created_at":1,
           "num_trigrams":7,"more":[[]],"num_files":2,"version":3})",
       required_only},
      {"null identity is absent", R"({"version":3,"num_files":2,"num_trigrams":7,"created_at":1,
           "updated_at":2,"root_path":"/r","file_table_id":null})",
       required_only},
      {"another version loads unchanged", R"({"version":2,"num_files":2,"num_trigrams":7,
           "created_at":1,"updated_at":2,"root_path":"/r"})",
       older_version},
      {"positional form with six values", R"([3,2,7,1,2,"/r"])", required_only},
      {"positional form with all ten", R"([3,2,7,1,2,"/r",true,false,[{".git":true}],null])",
       with_visibility},
      {"visibility with another member", R"({"version":3,"num_files":2,"num_trigrams":7,
           "created_at":1,"updated_at":2,"root_path":"/r",
           "visibility":{"x":1,"hidden":{".git":true}}})",
       with_visibility},
      {"white space around the value", std::string(" \n") + kRequiredOnly + "\n\t ", required_only},
  };
  for (const Case& c : cases) {
    // Puts the case's name into any failure message. A failed ASSERT ends the whole test, so the
    // cases after it are not run.
    SCOPED_TRACE(c.name);
    auto meta = IndexMeta::parse(c.text);
    ASSERT_TRUE(meta) << meta.error().display();
    EXPECT_EQ(*meta, c.expected);
  }
}

TEST(IndexMetaParse, Errors) {
  // Ends in a comma, so each case that uses it has to add at least one more member and the closing
  // brace.
  const std::string head =
      R"({"version":3,"num_files":2,"num_trigrams":7,"created_at":1,"updated_at":2,"root_path":"/r",)";
  // Builds an array of n numbers that counts up from 0 and ends in `last`: ids(3, 9) would give
  // [0,1,9]. ids(32, 256) therefore has the right length and one value too large for a byte, while
  // ids(31, 1) and ids(33, 1) are wrong in length alone.
  auto ids = [](int n, int last) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(i + 1 == n ? last : i);
    return out + "]";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // A bad value is reported when it is reached, before missing members are looked for:
  // {"version":-1} lacks five required members, yet the message is about -1. 4294967296 is 2^32,
  // the first number a u32 cannot hold. Five positional values are too few because root_path, the
  // sixth, has no default; eleven are one more than the form has places for.
  const Case cases[] = {
      {"num_files and root_path missing: the first is named",
       R"({"version":3,"num_trigrams":7,"created_at":1,"updated_at":2})",
       "JSON error: missing field `num_files`"},
      {"member given twice", head + R"("complete":true,"complete":false})",
       "JSON error: duplicate field `complete`"},
      {"required member given twice",
       R"({"version":3,"version":3,"num_files":2,"num_trigrams":7,"created_at":1,
           "updated_at":2,"root_path":"/r"})",
       "JSON error: duplicate field `version`"},
      {"31-byte identity", head + R"("file_table_id":)" + ids(31, 1) + "}",
       "JSON error: invalid length 31, expected an array of length 32"},
      {"33-byte identity", head + R"("file_table_id":)" + ids(33, 1) + "}",
       "JSON error: invalid length 33, expected an array of length 32"},
      {"identity byte 256", head + R"("file_table_id":)" + ids(32, 256) + "}",
       "JSON error: invalid value: integer `256`, expected u8"},
      {"identity as a string", head + R"("file_table_id":"abc"})",
       "JSON error: invalid type: string \"abc\", expected an array of length 32"},
      {"negative version", R"({"version":-1})",
       "JSON error: invalid value: integer `-1`, expected u32"},
      {"version beyond u32", R"({"version":4294967296})",
       "JSON error: invalid value: integer `4294967296`, expected u32"},
      {"count as a float", R"({"num_files":1.5})",
       "JSON error: invalid type: floating point `1.5`, expected u64"},
      {"complete as a number", head + R"("complete":1})",
       "JSON error: invalid type: integer `1`, expected a boolean"},
      {"root_path as null", R"({"root_path":null})",
       "JSON error: invalid type: null, expected a string"},
      {"a string is not a record", R"("meta")",
       "JSON error: invalid type: string \"meta\", expected struct IndexMeta"},
      {"five positional values", R"([3,2,7,1,2])",
       "JSON error: invalid length 5, expected struct IndexMeta with 10 elements"},
      {"eleven positional values", R"([3,2,7,1,2,"/r",true,false,{"hidden":{}},null,0])",
       "JSON error: invalid length 11, expected struct IndexMeta with 10 elements"},
      {"visibility without hidden", head + R"("visibility":{}})",
       "JSON error: missing field `hidden`"},
      {"hidden given twice", head + R"("visibility":{"hidden":{},"hidden":{}}})",
       "JSON error: duplicate field `hidden`"},
      {"visibility given twice", head + R"("visibility":{"hidden":{}},"visibility":{"hidden":{}}})",
       "JSON error: duplicate field `visibility`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto meta = IndexMeta::parse(c.text);
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().kind(), Error::Kind::Json);
    // The whole message is compared, prefix included, so a change of wording in the parser's
    // errors shows up here.
    EXPECT_EQ(meta.error().display(), c.error);
  }
}

TEST(IndexMetaParse, SyntaxErrorsSayWhere) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The first text is a complete record followed by a stray character, which shows that parsing
  // does not stop at the closing brace. The empty text must give a position as well.
  const Case cases[] = {
      {"text after the value", std::string(kRequiredOnly) + " x"},
      {"cut short", R"({"version":3,"num_fi)"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto meta = IndexMeta::parse(c.text);
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().kind(), Error::Kind::Json);
    // Each text is a single line, so the line has to be 1; the column is left open.
    EXPECT_NE(meta.error().display().find("line 1, column"), std::string::npos)
        << meta.error().display();
  }
}

// Damaged records (bytes replaced by JSON punctuation, cut short) are read or refused with a
// Json error, never anything else.
TEST(IndexMetaParse, DamagedTextIsAJsonErrorOrARecord) {
  std::string text = kEmptyRecord;
  // The second base text has a hidden path and a 32-number identity, so that the nested object and
  // the array get damaged too, which kEmptyRecord alone would not offer.
  IndexMeta with_id = IndexMeta::create("/r", 1, 2, kBeforeEpoch);
  with_id.visibility.record(".git", true);
  with_id.file_table_id = Blake3Hash{};
  auto full = with_id.render();
  ASSERT_TRUE(full);
  // JSON's punctuation, digits and the letters of true, false and null, so that a replaced byte
  // often yields another plausible token rather than plain garbage.
  const std::string alphabet = "{}[]\",:0123456789-.etrufalsn \\";
  // The seed is fixed and the numbers are taken with %, not through a distribution, whose results
  // may differ between standard libraries. A failing text can thus be produced again.
  std::mt19937 rng(5);
  for (const std::string& base : {text, *full}) {
    for (int round = 0; round < 2000; ++round) {
      // The + 1 lets the length run from 0 to the whole text: a base of 10 bytes gives 0 to 10.
      std::string damaged = base.substr(0, rng() % (base.size() + 1));
      // Replaces none, one or two bytes. The check for an empty text comes before the % in the
      // body, which would otherwise divide by zero.
      for (int flips = static_cast<int>(rng() % 3); flips > 0 && !damaged.empty(); --flips) {
        damaged[rng() % damaged.size()] = alphabet[rng() % alphabet.size()];
      }
      auto meta = IndexMeta::parse(damaged);
      // A text that still parses is accepted without a further check, since a changed digit, for
      // one, can leave a valid record.
      if (!meta) {
        EXPECT_EQ(meta.error().kind(), Error::Kind::Json) << damaged;
      }
    }
  }
}

TEST_F(MetaDir, LoadFailures) {
  // root_ has no meta.json yet, and this must be reported as a missing index naming the directory,
  // not as an I/O error.
  auto missing = IndexMeta::load(root_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::IndexNotFound);
  EXPECT_EQ(missing.error().display(), "index not found at " + root_.string());

  // The byte FF cannot occur in UTF-8. This text also lacks required members, but the encoding is
  // reported, so it is checked before the JSON is judged.
  write_text(root_ / "meta.json", "{\"root_path\":\"\xFF\"}");
  auto not_utf8 = IndexMeta::load(root_);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().display(), "I/O error: stream did not contain valid UTF-8");

  write_text(root_ / "meta.json", R"({"version":3})");
  auto incomplete = IndexMeta::load(root_);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().display(), "JSON error: missing field `num_files`");
}

TEST_F(MetaDir, SaveFailures) {
  // Made with the current time, yet it can be compared after loading, because the record holds
  // whole seconds and nothing finer is lost.
  const IndexMeta meta = IndexMeta::create("/r", 1, 1);
  auto no_dir = meta.save(root_ / "missing");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().display(), "I/O error: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(root_ / "missing"));

  // Puts a good record in place first, so that the failed save below has something it could
  // destroy.
  ASSERT_TRUE(meta.save(root_));
  IndexMeta bad = meta;
  bad.root_path = "\xFF";
  auto rendered = bad.save(root_);
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error().kind(), Error::Kind::Json);
  // The earlier record must still load, which requires save() to finish rendering before it
  // touches the existing file.
  auto still = IndexMeta::load(root_);
  ASSERT_TRUE(still) << "a record that cannot be rendered leaves the old file alone";
  EXPECT_EQ(*still, meta);
}

TEST_F(MetaDir, FileTableIdIsTheOneShotHash) {
  // The sizes lie around the 64 KiB piece in which the file is read: empty, a single byte, one
  // short of a piece, exactly one, one over, and 200000, which is three pieces and 3392 bytes.
  for (std::size_t size : {0U, 1U, 65535U, 65536U, 65537U, 200000U}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // The pattern repeats every 251 bytes, which does not divide 65536, so successive pieces
    // differ and one read twice or skipped would change the hash.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7) % 251);
    write_text(root_ / "files.bin", bytes);
    auto id = read_file_table_id(root_);
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_EQ(*id, blake3(bytes));
  }
  fs::remove(root_ / "files.bin");
  auto missing = read_file_table_id(root_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory (os error 2)");
}

// The record saved beside postings carries their stamp, which survives a rename of the files
// and changes when either is rewritten; saved where there are none, it keeps the one it has.
TEST_F(MetaDir, SaveStampsThePostingsBesideIt) {
  fs::create_directories(root_ / "gen");
  // The two files differ in size, 16 bytes and 6, so their stamps differ below even if both get
  // the same modification time.
  write_text(root_ / "gen/lookup.bin", std::string(16, '\0'));
  write_text(root_ / "gen/index.bin", std::string(6, '\0'));
  const IndexMeta meta = IndexMeta::create("/r", 1, 1, kBeforeEpoch);
  // The postings have to exist before this call, since save() takes the stamp from the files;
  // `meta` has none of its own.
  ASSERT_TRUE(meta.save(root_ / "gen"));
  auto saved = IndexMeta::load(root_ / "gen");
  ASSERT_TRUE(saved) << saved.error().display();
  ASSERT_TRUE(saved->postings_stamp);
  EXPECT_EQ(saved->postings_stamp, read_postings_stamp(root_ / "gen"));
  EXPECT_NE(saved->postings_stamp->lookup, saved->postings_stamp->index);

  // Moved elsewhere, the same files; the record saved in a directory without postings keeps
  // the stamp.
  fs::create_directories(root_ / "published");
  for (const char* name : {"lookup.bin", "index.bin"}) {
    fs::rename(root_ / "gen" / name, root_ / "published" / name);
  }
  // A rename within one file system keeps inode, size and time, so even this full comparison,
  // which includes the inode, holds.
  EXPECT_EQ(saved->postings_stamp, read_postings_stamp(root_ / "published"));
  // "gen" has lost its postings by now, so save() must fall back on the stamp that `saved`
  // carries.
  ASSERT_TRUE(saved->save(root_ / "gen"));
  EXPECT_EQ(IndexMeta::load(root_ / "gen")->postings_stamp, saved->postings_stamp);
}

// Postings are the stamped ones when their sizes and modification times are, to the
// nanosecond, whatever their inodes (a copy that keeps times has others); the change names the
// files that differ.
TEST(PostingsChange, ComparesSizeAndTimeNotInode) {
  // Each triple is inode, size and modification time in nanoseconds. Both times have a part below
  // the second, .123456789 and .000000005, which a copy keeping whole seconds loses.
  const PostingsStamp recorded{{10, 16, 1'700'000'000'123'456'789},
                               {11, 6, 1'700'000'000'000'000'005}};
  struct Case {
    const char* name;
    PostingsStamp found;
    std::optional<std::string> change;
  };
  // The touched index.bin differs by a single nanosecond, 5 against 6, which must be enough. In
  // the last case both times are cut to the second, so both files are named although their sizes
  // agree.
  const Case cases[] = {
      {"the same files", recorded, std::nullopt},
      {"copies keeping times",
       {{20, 16, 1'700'000'000'123'456'789}, {21, 6, 1'700'000'000'000'000'005}},
       std::nullopt},
      {"index.bin touched",
       {{10, 16, 1'700'000'000'123'456'789}, {11, 6, 1'700'000'000'000'000'006}},
       "index.bin changed since the index was written"},
      {"lookup.bin of another size",
       {{10, 32, 1'700'000'000'123'456'789}, {11, 6, 1'700'000'000'000'000'005}},
       "lookup.bin changed since the index was written"},
      {"copies keeping whole seconds",
       {{20, 16, 1'700'000'000'000'000'000}, {21, 6, 1'700'000'000'000'000'000}},
       "lookup.bin and index.bin changed since the index was written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(postings_change(recorded, c.found), c.change);
  }
}

// The root's identity is a member of the object form only: absent in earlier records, kept
// through a render, and checked for its length and its flag.
TEST(IndexMetaParse, RootIdentity) {
  // Left open after root_path with no comma, so the bare record needs only a brace and the other
  // cases begin with a comma.
  const std::string head = R"({"version":3,"num_files":2,"num_trigrams":7,"created_at":1,)"
                           R"("updated_at":2,"root_path":"/r")";
  // A member left out and one given as null must both leave the identity absent.
  EXPECT_FALSE(IndexMeta::parse(head + "}")->root_identity);
  EXPECT_FALSE(IndexMeta::parse(head + R"(,"root_identity":null})")->root_identity);
  // The birth time 1700000000000000001 has more digits than a double can hold, so a parser that
  // went through floating point would lose the final 1.
  auto read = IndexMeta::parse(head + R"(,"root_identity":[2049,77,1700000000000000001,1]})");
  ASSERT_TRUE(read) << read.error().display();
  // The fourth number is the flag: 1 becomes index_in_root = true.
  EXPECT_EQ(read->root_identity, (RootIdentity{2049, 77, 1700000000000000001u, true}));
  auto rendered = read->render();
  ASSERT_TRUE(rendered);
  EXPECT_EQ(IndexMeta::parse(*rendered)->root_identity, read->root_identity);
  // The array must have exactly four numbers, and the flag must be 0 or 1: a 2 is refused rather
  // than taken as true.
  const struct {
    std::string value;
    std::string error;
  } bad[] = {
      {"[1,2,3]", "JSON error: invalid length 3, expected an array of length 4"},
      {"[1,2,3,0,5]", "JSON error: invalid length 5, expected an array of length 4"},
      {"[1,2,3,2]", "JSON error: invalid value: integer `2`, expected 0 or 1"},
      {"\"/r\"", "JSON error: invalid type: string \"/r\", expected an array of length 4"},
  };
  for (const auto& c : bad) {
    auto failed = IndexMeta::parse(head + R"(,"root_identity":)" + c.value + "}");
    ASSERT_FALSE(failed) << c.value;
    EXPECT_EQ(failed.error().display(), c.error) << c.value;
  }
}

// A move keeps a directory's identity; a directory made anew in its place, even with the same
// inode number, is another. Without a birth time on either side, the device and inode number
// match a directory only as far as they go.
TEST_F(MetaDir, DirectoryIdentityFollowsMovesNotNames) {
  fs::create_directories(root_ / "a");
  const std::optional<RootIdentity> before = read_dir_identity(root_ / "a");
  ASSERT_TRUE(before);
  // Moves the directory and then makes a new one under the old name. The moved one still exists,
  // so the new one cannot have its inode number, and reuse has to be imitated below.
  fs::rename(root_ / "a", root_ / "b");
  fs::create_directories(root_ / "a");
  const std::optional<RootIdentity> moved = read_dir_identity(root_ / "b");
  const std::optional<RootIdentity> anew = read_dir_identity(root_ / "a");
  ASSERT_TRUE(moved && anew);
  EXPECT_FALSE(read_dir_identity(root_ / "missing"));
  // Without a birth time the cases below that expect Same, or tell a reused inode number apart,
  // could not hold. The checks above have already run by then.
  if (before->birth_ns == 0) GTEST_SKIP() << "the file system keeps no birth time";
  RootIdentity reused = *before;  // the inode number given to a directory made anew
  reused.birth_ns += 1;
  RootIdentity unborn = *before;  // as recorded where no birth time is kept
  unborn.birth_ns = 0;
  using Match = DirectoryMatch;
  struct Case {
    const char* name;
    RootIdentity recorded;
    RootIdentity found;
    Match match;
  };
  // A missing birth time on either side lowers a match to InodeOnly, but it does not hide a
  // different inode: the last case is still Different.
  const Case cases[] = {
      {"the directory moved", *before, *moved, Match::Same},
      {"a directory made anew in its place", *before, *anew, Match::Different},
      {"a reused inode number told apart by the birth time", reused, *moved, Match::Different},
      {"no birth time recorded", unborn, *moved, Match::InodeOnly},
      {"no birth time found", *moved, unborn, Match::InodeOnly},
      {"no birth time and another inode", unborn, *anew, Match::Different},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(match_directory(c.recorded, c.found), c.match);
  }
}

// The six numbers form one flat array, the first three for lookup.bin and the next three for
// index.bin, each as inode, size and time.
TEST(IndexMetaParse, PostingsStamp) {
  const std::string head = R"({"version":3,"num_files":2,"num_trigrams":7,"created_at":1,)"
                           R"("updated_at":2,"root_path":"/r","postings_stamp":)";
  auto read = IndexMeta::parse(head + "[1,2,3,4,5,6]}");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->postings_stamp, (PostingsStamp{{1, 2, 3}, {4, 5, 6}}));
  auto rendered = read->render();
  ASSERT_TRUE(rendered);
  EXPECT_EQ(IndexMeta::parse(*rendered)->postings_stamp, read->postings_stamp);
  EXPECT_FALSE(IndexMeta::parse(head + "null}")->postings_stamp);
  // Neither a shorter nor a longer array is accepted, so a partial stamp never yields a record. A
  // negative number is refused as a wrong type, where a negative version counts as a wrong value.
  const struct {
    std::string value;
    std::string error;
  } bad[] = {
      {"[1,2,3,4,5]", "JSON error: invalid length 5, expected an array of length 6"},
      {"[1,2,3,4,5,6,7]", "JSON error: invalid length 7, expected an array of length 6"},
      {"[1,2,3,4,5,-6]", "JSON error: invalid type: integer `-6`, expected u64"},
      {"7", "JSON error: invalid type: integer `7`, expected an array of length 6"},
  };
  for (const auto& c : bad) {
    auto failed = IndexMeta::parse(head + c.value + "}");
    ASSERT_FALSE(failed) << c.value;
    EXPECT_EQ(failed.error().display(), c.error) << c.value;
  }
}

}  // namespace
}  // namespace zorvid_core
