/*
 * Pins the byte layout of lookup.bin, index.bin and files.bin and the behaviour of the sinks that
 * write them. Most tests walk a table of cases: small helpers build the input bytes, one ondisk
 * function runs on them, and its result or displayed error is compared with the expected one.
 * MemorySink and RecordingSink keep the writer tests off the disk, the latter also showing how
 * bytes are split into writes. The OndiskDir tests use real files under a temporary directory,
 * ending with a whole three-file index compared byte by byte.
 */
#include "index/ondisk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "testing/index_files.h"
#include "testing/temp_tree.h"

namespace zorvid_core {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes marker() { return Bytes(kFileTableMarker.begin(), kFileTableMarker.end()); }

// Shifts the version out low byte first instead of calling store_u32, so the expected bytes do not
// depend on the encoders under test. with_version(3) is the 12 marker bytes, then 03 00 00 00: a
// complete 16-byte header.
Bytes with_version(std::uint32_t v) {
  Bytes b = marker();
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}

// One files.bin entry: file id, path_len and path as given (path_len may lie).
Bytes entry(std::uint32_t id, std::uint16_t path_len, std::string_view path) {
  Bytes b;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
  // path_len is written as given and never derived from path. entry(0, 10, "abcd") is therefore a
  // 10-byte record that promises ten path bytes and holds four, which is how the truncation cases
  // are made.
  b.push_back(static_cast<std::uint8_t>(path_len));
  b.push_back(static_cast<std::uint8_t>(path_len >> 8));
  b.insert(b.end(), path.begin(), path.end());
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Prints 16 bytes a row, each row led by its offset in hex. The 40-byte buffer holds one piece at
// a time: at most a newline, 16 hex digits, a colon and the terminator.
std::string hex_dump(const Bytes& b) {
  std::string out;
  char buf[40];
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i % 16 == 0) {
      std::snprintf(buf, sizeof buf, "%s%04zx:", i == 0 ? "" : "\n", i);
      out += buf;
    }
    std::snprintf(buf, sizeof buf, " %02x", b[i]);
    out += buf;
  }
  return out;
}

// Empty when equal, else the first differing offset and a hex dump of both sides.
std::string mismatch(const Bytes& actual, const Bytes& expected) {
  if (actual == expected) return "";
  // The four-iterator form stops at the end of the shorter side, so neither vector is read past
  // its end. When one is a prefix of the other, the offset is the shorter length: sizes 3 and 5
  // with equal beginnings report offset 3.
  const auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  const auto offset = static_cast<std::size_t>(diff.first - actual.begin());
  return "first difference at offset " + std::to_string(offset) + " (sizes " +
         std::to_string(actual.size()) + " and " + std::to_string(expected.size()) +
         ")\nactual:\n" + hex_dump(actual) + "\nexpected:\n" + hex_dump(expected);
}

// A file that cannot be opened reads as an empty vector instead of failing here; the comparison
// with non-empty expected bytes then reports it.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Records every write it receives, so tests can see how writers batch.
class RecordingSink final : public ByteSink {
 public:
  Result<void> write(std::span<const std::uint8_t> bytes) override {
    // A refused write is not recorded, so writes.size() counts the accepted ones and doubles as
    // the counter for the limit. After fail_after(1) the first write is stored and the later ones
    // fail.
    if (fail_after_ >= 0 && static_cast<int>(writes.size()) >= fail_after_) {
      return unexpected(Error::io("disk full"));
    }
    writes.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  Result<void> flush() override { return {}; }
  void fail_after(int writes_ok) { fail_after_ = writes_ok; }
  std::vector<Bytes> writes;

 private:
  // A negative limit means that no write is refused.
  int fail_after_ = -1;
};

using OndiskDir = zorvid_testing::TempTree;

// A case with a null error expects success and checks how many bytes are left as the body. The
// marker alone decides between the layouts: once it matches, a short header is an error, while
// five arbitrary bytes are accepted as a headerless body because this step does not look at
// entries.
TEST(FileTableBody, Header) {
  struct Case {
    const char* name;
    Bytes input;
    const char* error;
    std::size_t body_size;
  };
  // The last case has the full 16-byte header length but differs from the marker at byte 7 (0
  // where the marker has FF), so nothing is stripped and the body is all 16 bytes.
  const Case cases[] = {
      {"empty file is an empty headerless table", {}, nullptr, 0},
      {"five bytes are a headerless body", Bytes(5, 0), nullptr, 5},
      {"marker only", marker(), "corrupted index: files.bin header is truncated", 0},
      {"marker and two version bytes", concat({marker(), {3, 0}}),
       "corrupted index: files.bin header is truncated", 0},
      {"version 2", with_version(2), "corrupted index: unsupported files.bin format version 2", 0},
      {"version 4294967295", with_version(0xFFFFFFFF),
       "corrupted index: unsupported files.bin format version 4294967295", 0},
      {"version 3, no entries", with_version(3), nullptr, 0},
      {"version 3 and one entry", concat({with_version(3), entry(0, 1, "a")}), nullptr, 7},
      {"almost the marker is headerless",
       concat({Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF}, Bytes(9, 0)}), nullptr, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The returned span points into c.input, which the cases array keeps alive until the test
    // ends.
    auto body = ondisk::file_table_body(c.input);
    if (c.error == nullptr) {
      ASSERT_TRUE(body) << body.error().display();
      EXPECT_EQ(body->size(), c.body_size);
      continue;
    }
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind(), Error::Kind::IndexCorrupted);
    EXPECT_EQ(body.error().display(), c.error);
  }
}

// A cut entry fails the whole decode: in "entry then five bytes" the valid first entry is not
// returned, only the error. The expected numbers count what is left at the point of failure, so
// path_len 10 is set against the 4 bytes after the 6-byte entry header.
TEST(DecodeFileEntries, EntriesAndTruncation) {
  struct Case {
    const char* name;
    Bytes body;
    std::vector<FileEntry> entries;
    const char* error;
  };
  const Case cases[] = {
      {"empty body", {}, {}, nullptr},
      {"two entries in file order",
       concat({entry(1, 3, "b.c"), entry(0, 7, "dir/a.c")}),
       {{1, "b.c"}, {0, "dir/a.c"}},
       nullptr},
      {"empty path", entry(0, 0, ""), {{0, ""}}, nullptr},
      {"five bytes",
       Bytes(5, 0),
       {},
       "corrupted index: files.bin truncated: 5 trailing bytes < 6-byte header"},
      {"entry then five bytes",
       concat({entry(0, 1, "a"), Bytes(5, 0)}),
       {},
       "corrupted index: files.bin truncated: 5 trailing bytes < 6-byte header"},
      {"path_len 10 with 4 bytes left",
       entry(0, 10, "abcd"),
       {},
       "corrupted index: files.bin truncated: declared path_len 10 exceeds remaining 4 bytes"},
      {"the marker read headerless", marker(), {{0xFFFFFFFF, ""}, {0xFFFFFFFF, ""}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = ondisk::decode_file_entries(c.body);
    if (c.error == nullptr) {
      ASSERT_TRUE(entries) << entries.error().display();
      // Vector equality makes order part of the check. Ids 1 and then 0 must come back as stored,
      // not sorted.
      EXPECT_EQ(*entries, c.entries);
      continue;
    }
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().display(), c.error);
  }
}

// A sequence that is cut off but valid so far becomes one replacement: F0 9F 98 gives one. Where
// the second byte is already impossible after its lead, each byte is replaced on its own: E0 needs
// A0..BF next, ED needs 80..9F and F4 needs 80..8F, so E0 80 80 gives three.
TEST(DecodeFileEntries, InvalidUtf8BecomesReplacementPerBadSequence) {
  // U+FFFD encoded as UTF-8, three bytes long.
  const std::string kR = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string raw;
    std::string decoded;
  };
  const Case cases[] = {
      {"valid two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"stray continuation byte", "a\x80z", "a" + kR + "z"},
      {"byte FF", "a\xFFz", "a" + kR + "z"},
      {"lead byte C0 is never valid", "\xC0\xAF", kR + kR},
      {"lead without continuation", "\xC3(", kR + "("},
      {"overlong three-byte form: each byte apart", "\xE0\x80\x80", kR + kR + kR},
      {"surrogate: each byte apart", "\xED\xA0\x80", kR + kR + kR},
      {"four-byte sequence cut at the end: one replacement", "x\xF0\x9F\x98", "x" + kR},
      {"four-byte sequence broken by ASCII",
       "\xF0\x9F"
       "a",
       kR + "a"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kR + kR + kR + kR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The declared length is the true one here, so the only damage the decoder meets is inside the
    // path.
    auto entries =
        ondisk::decode_file_entries(entry(0, static_cast<std::uint16_t>(c.raw.size()), c.raw));
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1U);
    EXPECT_EQ((*entries)[0].path, c.decoded);
  }
}

// Damaged tables (bytes flipped, cut at every length) decode to entries or an error, never
// past the end of the data; run under the address sanitizer this catches any overread.
TEST(DecodeFileEntries, DamagedTablesNeverOverread) {
  // The table is 48 bytes: a 16-byte header and entries of 9, 13 and 10 bytes. The two-byte
  // character in the last path lets a cut or a changed byte also produce invalid UTF-8.
  const Bytes table = concat(
      {with_version(3), entry(0, 3, "a.c"), entry(1, 7, "dir/b.c"), entry(2, 4, "\xC3\xA9.c")});
  // The fixed seed makes every run produce the same sequence of damage, so a failing round can be
  // repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    Bytes damaged = table;
    // The modulus is size + 1, so lengths run from 0 to the full 48 and some rounds keep the table
    // whole.
    damaged.resize(rng() % (table.size() + 1));
    // Changes up to three bytes. The empty check must come before the body, which would otherwise
    // take a remainder by zero.
    for (int flips = static_cast<int>(rng() % 4); flips > 0 && !damaged.empty(); --flips) {
      damaged[rng() % damaged.size()] = static_cast<std::uint8_t>(rng());
    }
    auto body = ondisk::file_table_body(damaged);
    // Damage to the header may be refused at this step. That is a valid outcome, and there is no
    // body to decode.
    if (!body) continue;
    auto entries = ondisk::decode_file_entries(*body);
    if (entries) {
      // One bad byte can grow into the three bytes of U+FFFD, so a decoded path may be longer than
      // its stored form, but by no more than a factor of three.
      for (const FileEntry& e : *entries) EXPECT_LE(e.path.size(), 3 * body->size());
    }
  }
}

TEST(WriteFileEntry, PathLengthLimit) {
  const std::string ellipsis = "\xE2\x80\xA6";
  // 65535 is divisible by 3, so the loop stops exactly at the limit with 21845 whole characters.
  // The "x" added in the last case makes it one byte too long.
  std::string three_byte_chars;
  while (three_byte_chars.size() < 65535) three_byte_chars += "\xE2\x82\xAC";  // 65535 bytes
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"65535 bytes are written", std::string(65535, 'a'), ""},
      {"65536 bytes fail", std::string(65536, 'a'),
       "corrupted index: path too long for index (65536 bytes, max 65535): \"" +
           std::string(80, 'a') + ellipsis + "\""},
      // The character at bytes 78..80 stays whole: the beginning is 81 bytes.
      {"cut on a character boundary", three_byte_chars + "x",
       "corrupted index: path too long for index (65536 bytes, max 65535): \"" +
           three_byte_chars.substr(0, 81) + ellipsis + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySink sink;
    auto written = ondisk::write_file_entry(sink, 7, c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(written) << written.error().display();
      // The longest accepted path fills the u16 length field completely, giving 65541 bytes in
      // total; decoding them again shows that the length did not wrap.
      EXPECT_EQ(sink.bytes().size(), 6 + c.path.size());
      auto decoded = ondisk::decode_file_entries(sink.bytes());
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, (std::vector<FileEntry>{{7, c.path}}));
      continue;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), c.error);
    EXPECT_TRUE(sink.bytes().empty()) << "a refused path must write nothing";
  }
}

TEST(WriteLookupEntry, StagesUntilTheBufferIsFull) {
  RecordingSink sink;
  std::vector<std::uint8_t> staging;
  // Room for exactly two entries, 32 bytes. The capacity is what tells write_lookup_entry when to
  // write, so a buffer with no reserved space would not show this batching.
  staging.reserve(2 * kLookupEntrySize);
  for (std::uint32_t t = 1; t <= 2; ++t) {
    ASSERT_TRUE(ondisk::write_lookup_entry(sink, {t, 0, 1}, staging));
  }
  EXPECT_TRUE(sink.writes.empty()) << "two entries fit the staging buffer";
  // The third entry does not fit, so the 32 staged bytes go out first as one write and the new
  // entry is staged alone. It reaches the sink only with the flush below.
  ASSERT_TRUE(ondisk::write_lookup_entry(sink, {3, 6, 1}, staging));
  ASSERT_EQ(sink.writes.size(), 1U);
  EXPECT_EQ(sink.writes[0].size(), 2 * kLookupEntrySize);
  ASSERT_TRUE(ondisk::flush_lookup_entries(sink, staging));
  ASSERT_EQ(sink.writes.size(), 2U);
  EXPECT_EQ(ondisk::decode_lookup_entry(sink.writes[1].data()), (LookupEntry{3, 6, 1}));
  EXPECT_TRUE(staging.empty());
  EXPECT_EQ(staging.capacity(), 2 * kLookupEntrySize) << "the staging buffer never regrows";
}

// 8193 postings are one full chunk and one left over: a write of 49152 bytes, then one of 6. The
// id equals the index, so the leftover must decode as file 8192.
TEST(WritePostingEntries, OneWritePerChunkOf8192) {
  std::vector<PostingEntry> postings(8193);
  for (std::uint32_t i = 0; i < postings.size(); ++i) postings[i] = {i, {0x01, 0x80}};
  RecordingSink sink;
  std::vector<std::uint8_t> staging;
  // An empty list must not produce even a zero-length write, which the recording sink would count.
  ASSERT_TRUE(ondisk::write_posting_entries(sink, {}, staging));
  EXPECT_TRUE(sink.writes.empty());
  ASSERT_TRUE(ondisk::write_posting_entries(sink, postings, staging));
  ASSERT_EQ(sink.writes.size(), 2U);
  EXPECT_EQ(sink.writes[0].size(), 8192 * kPostingSize);
  EXPECT_EQ(sink.writes[1].size(), kPostingSize);
  EXPECT_EQ(ondisk::decode_posting(sink.writes[1].data()), (PostingEntry{8192, {0x01, 0x80}}));
}

// Three chunks meet a sink that accepts one write. The sink's own error must reach the caller
// unchanged, and the chunk written before it stays written.
TEST(WritePostingEntries, StopsAtTheFirstFailedWrite) {
  std::vector<PostingEntry> postings(3 * 8192);
  RecordingSink sink;
  sink.fail_after(1);
  std::vector<std::uint8_t> staging;
  auto written = ondisk::write_posting_entries(sink, postings, staging);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "I/O error: disk full");
  EXPECT_EQ(sink.writes.size(), 1U);
}

TEST_F(OndiskDir, FileSinkReplacesTheFileWithANewOne) {
  const fs::path path = root_ / "index.bin";
  { std::ofstream(path) << "old contents"; }
  // A reader that holds the old file open keeps seeing the old bytes.
  const int old_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_fd, 0);
  // The descriptor stays open until the end for two reasons: it lets the old bytes be read after
  // the replacement, and it keeps the old inode in use, so its number cannot be given to the new
  // file and spoil the st_ino comparison.
  struct stat old_stat {};
  ASSERT_EQ(::fstat(old_fd, &old_stat), 0);

  // The 4-byte buffer forces the different write paths: "ab" fits, "cdefgh" does not, and "i" fits
  // again. The buffered "ab" has to go out ahead of the larger write or the file would be out of
  // order.
  auto sink = FileSink::create(path, 4);
  ASSERT_TRUE(sink) << sink.error().display();
  ASSERT_TRUE(sink->write(bytes_of("ab")));
  ASSERT_TRUE(sink->write(bytes_of("cdefgh")));  // larger than the buffer: written through
  ASSERT_TRUE(sink->write(bytes_of("i")));
  // The contents are compared only after close(), since bytes may sit in the sink's buffer until
  // then.
  ASSERT_TRUE(sink->close());

  EXPECT_EQ(read_file(path), bytes_of("abcdefghi"));
  struct stat new_stat {};
  ASSERT_EQ(::stat(path.c_str(), &new_stat), 0);
  EXPECT_NE(new_stat.st_ino, old_stat.st_ino);
  char buf[32] = {};
  // 12 is the length of "old contents". The zeroed buffer supplies the terminator that the string
  // comparison needs.
  EXPECT_EQ(::pread(old_fd, buf, sizeof buf, 0), 12);
  EXPECT_STREQ(buf, "old contents");
  ::close(old_fd);
}

// Opening the link for writing would follow it and overwrite the target. Removing the name first
// takes away only the link, so the new file is a regular one and the target keeps its text.
TEST_F(OndiskDir, FileSinkDoesNotWriteThroughASymlink) {
  const fs::path target = root_ / "target";
  { std::ofstream(target) << "keep"; }
  fs::create_symlink(target, root_ / "files.bin");
  auto sink = FileSink::create(root_ / "files.bin");
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->write(bytes_of("new")));
  ASSERT_TRUE(sink->close());
  EXPECT_EQ(read_file(target), bytes_of("keep"));
  EXPECT_FALSE(fs::is_symlink(root_ / "files.bin"));
  EXPECT_EQ(read_file(root_ / "files.bin"), bytes_of("new"));
}

TEST_F(OndiskDir, FileSinkInAMissingDirectoryIsAnIoError) {
  auto sink = FileSink::create(root_ / "missing" / "lookup.bin");
  ASSERT_FALSE(sink);
  // The number is ENOENT, and the wording is the system's text for it.
  EXPECT_EQ(sink.error().display(), "I/O error: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

// A three-file index written by the writers in the order every index writer follows, compared
// with the expected bytes of all three files.
TEST_F(OndiskDir, GoldenThreeFileIndex) {
  // File ids follow the list order. "Abc" is indexed as written and in lowercase, so file 1
  // appears in two runs. Upper case sorts first (0x41 before 0x61), and the run offsets add up as
  // 0, then 0 + 1 * 6 = 6, then 6 + 2 * 6 = 18.
  const testing::FileList files = {{"a.c", "abcd"}, {"b.c", "Abc"}, {"dir/c.c", "bcd"}};
  ASSERT_TRUE(testing::write_test_index(root_, files));

  // clang-format off
  const Bytes lookup_bin = {
      // trigram "Abc"       offset 0                  count 1
      0x63, 0x62, 0x41, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0,
      // trigram "abc"       offset 6                  count 2
      0x63, 0x62, 0x61, 0x00, 6, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0,
      // trigram "bcd"       offset 18                 count 2
      0x64, 0x63, 0x62, 0x00, 18, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0,
  };
  // Five postings of 6 bytes, 30 in total, which is where the last run ends: 18 + 2 * 6. Within
  // each run the file ids ascend.
  const Bytes index_bin = {
      // "Abc": file 1 at offset 0, no follower
      0x01, 0, 0, 0, 0x01, 0x00,
      // "abc": file 0 at offset 0 followed by 'd' (bit 5); file 1, lowercased, no follower
      0x00, 0, 0, 0, 0x01, 0x20,
      0x01, 0, 0, 0, 0x01, 0x00,
      // "bcd": file 0 at offset 1 (bit 1); file 2 at offset 0
      0x00, 0, 0, 0, 0x02, 0x00,
      0x02, 0, 0, 0, 0x01, 0x00,
  };
  const Bytes files_bin = {
      // marker                                                        version 3
      0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 3, 0, 0, 0,
      // id 0      path_len 3  "a.c"
      0, 0, 0, 0,  3, 0,       'a', '.', 'c',
      // id 1      path_len 3  "b.c"
      1, 0, 0, 0,  3, 0,       'b', '.', 'c',
      // id 2      path_len 7  "dir/c.c"
      2, 0, 0, 0,  7, 0,       'd', 'i', 'r', '/', 'c', '.', 'c',
  };
  // clang-format on
  EXPECT_EQ(mismatch(read_file(root_ / "lookup.bin"), lookup_bin), "");
  // mismatch() returns text rather than a bool so that a failure prints the offset and both dumps.
  EXPECT_EQ(mismatch(read_file(root_ / "index.bin"), index_bin), "");
  EXPECT_EQ(mismatch(read_file(root_ / "files.bin"), files_bin), "");
}

}  // namespace
}  // namespace zorvid_core
