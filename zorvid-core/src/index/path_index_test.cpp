/*
 * Checks how files-extra.bin is written, read and removed, working on real files under the
 * fixture's root_. The helpers build the expected bytes by hand from little-endian integers, a
 * JSON header and path records, so a layout mistake shared by writer and reader cannot pass as a
 * clean round trip. One test compares the writer's output with such bytes; the reader tests go the
 * other way, planting bytes and calling read_filename_index. Errors are mostly compared as whole
 * display texts, so rewording a reader message breaks these tests.
 */
#include "index/path_index.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "testing/temp_tree.h"

namespace zorvid_core {
namespace {

namespace fs = std::filesystem;

// Shifting and keeping the low byte gives little-endian output whatever the host's byte order: 258
// becomes 02 01 and six zero bytes.
std::string u64(std::uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

std::string u32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

// Raw access lets a test plant files the writer does not produce, such as version 1 or truncated
// ones.
class ExtraPathsTest : public zorvid_testing::TempTree {
 protected:
  void write_raw(const std::string& bytes) {
    zorvid_testing::write_text(root_ / "files-extra.bin", bytes);
  }
  std::string read_raw() { return zorvid_testing::read_text(root_ / "files-extra.bin"); }
};

// ReaderErrors cuts this text at the brackets, at `,"hidden_complete"` and at its first and last
// characters, so the member order and the lack of spaces matter.
std::string header_json(bool complete = true) {
  std::string s = R"({"paths":{"hidden":{}},"file_table_id":[)";
  for (int i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(i);
  return s + "],\"hidden_complete\":" + (complete ? "true" : "false") + "}";
}

// The length field always matches `header`, but `count` is written as given, so a caller can
// declare more paths than `records` holds.
std::string v2(const std::string& header, std::uint64_t count, const std::string& records) {
  return "ZRVDXP02" + u64(count) + u64(header.size()) + header + records;
}

TEST_F(ExtraPathsTest, WritesTheDocumentedBytes) {
  PathVisibility vis(PathVisibility::Map{{".gitignore", false}});
  std::array<std::uint8_t, 32> id{};
  for (std::size_t i = 0; i < 32; ++i) id[i] = static_cast<std::uint8_t>(i);
  // The empty path shows that a zero-length record is kept: the records take 4 + 5 + 4 = 13 bytes.
  ASSERT_TRUE(write_extra_paths_with_visibility(root_, {"b.png", ""}, vis, id, true));
  std::string header = R"({"paths":{"hidden":{".gitignore":false}},"file_table_id":[)";
  for (int i = 0; i < 32; ++i) header += (i ? "," : "") + std::to_string(i);
  header += "],\"hidden_complete\":true}";
  EXPECT_EQ(read_raw(), v2(header, 2, u32(5) + "b.png" + u32(0)));

  auto back = read_filename_index(root_);
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->extra_paths, (std::vector<std::string>{"b.png", ""}));
  ASSERT_TRUE((*back)->visibility.has_value());
  EXPECT_EQ((*back)->visibility->paths, vis);
  EXPECT_EQ((*back)->visibility->file_table_id, id);
  EXPECT_TRUE((*back)->visibility->hidden_complete);
}

TEST_F(ExtraPathsTest, EmptyListRoundTrips) {
  ASSERT_TRUE(write_extra_paths_with_visibility(root_, {}, PathVisibility(), {}, false));
  auto back = read_filename_index(root_);
  // An empty list still leaves a file, so the result is present with no paths, unlike that of a
  // missing file.
  ASSERT_TRUE(back && back->has_value());
  EXPECT_TRUE((*back)->extra_paths.empty());
  EXPECT_FALSE((*back)->visibility->hidden_complete);
}

TEST_F(ExtraPathsTest, MissingFileIsAbsent) {
  auto index = read_filename_index(root_);
  // Absence is a success holding an empty optional, so the outer result and the inner value are
  // checked separately.
  ASSERT_TRUE(index);
  EXPECT_FALSE(index->has_value());
  auto paths = read_extra_paths(root_);
  ASSERT_TRUE(paths);
  EXPECT_FALSE(paths->has_value());
  EXPECT_TRUE(remove_extra_paths(root_));
}

TEST_F(ExtraPathsTest, ReaderErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // nullptr: reads fine
  };
  // Sizes are chosen so that one check fails at a time. With the length cut, the records are 4 + 1
  // + 3 = 8 bytes, enough for two bare lengths, so a count of 2 is plausible and the error falls
  // on path 1. A header length of 2^64-1 added to the offset 24 would wrap to 23, so a bounds
  // check by plain addition would miss it.
  const std::string h = header_json();
  const Case cases[] = {
      {"version 1, no paths", "ZRVDXP01" + u64(0), nullptr},
      {"version 1, one path declared in 16 bytes", "ZRVDXP01" + u64(1),
       "corrupted index: files-extra.bin: declares 1 paths but the file can contain at most 0"},
      {"15 bytes", std::string("ZRVDXP01") + std::string(7, '\0'),
       "corrupted index: files-extra.bin: header is truncated (15 bytes, expected at least 16)"},
      {"unknown magic", "ZRVDXP03" + u64(0), "corrupted index: files-extra.bin: invalid header"},
      {"version 2 of 20 bytes", "ZRVDXP02" + u64(0) + "abcd",
       "corrupted index: files-extra.bin: visibility length is truncated"},
      {"header length 2^64-1", "ZRVDXP02" + u64(0) + u64(~0ull),
       "corrupted index: files-extra.bin: visibility exceeds the file bounds"},
      {"count beyond the records, length cut", v2(h, 2, u32(1) + "a" + "xyz"),
       "corrupted index: files-extra.bin: path 1 has a truncated length"},
      {"record bytes cut", v2(h, 2, u32(1) + "a" + u32(5) + "ab"),
       "corrupted index: files-extra.bin: path 1 exceeds the file bounds"},
      {"record not UTF-8", v2(h, 1, u32(1) + "\xFF"),
       "corrupted index: files-extra.bin: path 0 is not valid UTF-8"},
      {"one trailing byte", v2(h, 1, u32(1) + "a" + "z"),
       "corrupted index: files-extra.bin: 1 trailing bytes after the declared path set"},
      {"header with an extra member", v2(R"({"x":1,)" + h.substr(1), 0, ""), nullptr},
      {"header in array form",
       v2(R"([{"hidden":{}},)" + h.substr(h.find('['), h.find(']') - h.find('[') + 1) + ",true]", 0,
          ""),
       nullptr},
      {"header surrounded by white space", v2(" " + h + "\n", 0, ""), nullptr},
      {"header without hidden_complete",
       v2(h.substr(0, h.find(",\"hidden_complete\"")) + "}", 0, ""),
       "JSON error: missing field `hidden_complete`"},
      {"header member repeated",
       v2(h.substr(0, h.size() - 1) + ",\"hidden_complete\":false}", 0, ""),
       "JSON error: duplicate field `hidden_complete`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_raw(c.bytes);
    auto r = read_filename_index(root_);
    if (c.error == nullptr) {
      EXPECT_TRUE(r && r->has_value()) << (r ? "" : r.error().display());
      continue;
    }
    // Stops the whole test, not just this case, since error() below needs a failed result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
}

TEST_F(ExtraPathsTest, FileTableIdMustHoldThirtyTwoBytes) {
  struct Case {
    const char* name;
    std::string id;
  };
  std::string n31, big;
  for (int i = 0; i < 31; ++i) n31 += (i ? "," : "") + std::string("1");
  // Exactly 32 numbers, so only the value 256 can be at fault, not the count.
  big = n31 + ",256";
  const Case cases[] = {{"31 numbers", n31}, {"a number above 255", big}, {"a string", "\"x\""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string h =
        R"({"paths":{"hidden":{}},"file_table_id":[)" + c.id + "],\"hidden_complete\":true}";
    // The string case needs its own header: placed between the brackets of `h`, it would be an
    // array holding a string rather than a string in place of the array.
    write_raw(v2(c.id == "\"x\""
                     ? R"({"paths":{"hidden":{}},"file_table_id":"x","hidden_complete":true})"
                     : h,
                 0, ""));
    auto r = read_filename_index(root_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Json) << r.error().display();
  }
}

TEST_F(ExtraPathsTest, RemoveDeletesTheFile) {
  ASSERT_TRUE(write_extra_paths_with_visibility(root_, {"a"}, PathVisibility(), {}, true));
  ASSERT_TRUE(remove_extra_paths(root_));
  // Removal also succeeds when there is no file, so its result alone would not prove the deletion.
  EXPECT_FALSE(fs::exists(root_ / "files-extra.bin"));
}

}  // namespace
}  // namespace zorvid_core
