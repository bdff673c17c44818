/*
 * Pins down how file evidence is stored in filestamps.json and which parts of it survive reading
 * back. The fixture tests either build a FileEvidence, write it under root_ and compare the text
 * or the re-read value, or plant raw JSON and look at what the reader makes of it. Two levels of
 * failure are kept apart: a malformed document or stamp fails the whole read, while a bad content
 * identity or version is dropped and the stamp stays. The plain tests at the end work in memory,
 * on the agreement between a stamp and its version, on pruning, and on the hex form of ContentId.
 */
#include "index/evidence.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "testing/temp_tree.h"

namespace zorvid_core {
namespace {

namespace fs = std::filesystem;

// write() plants raw text where read_file_evidence(root_) looks, so malformed input can be tested;
// read() returns the exact bytes that write_file_evidence left there.
class EvidenceTest : public zorvid_testing::TempTree {
 protected:
  void write(const std::string& text) {
    zorvid_testing::write_text(root_ / "filestamps.json", text);
  }
  std::string read() { return zorvid_testing::read_text(root_ / "filestamps.json"); }
};

// Builds a version that agrees with FileStamp{mtime, size}: modified carries the same whole
// seconds with zero nanoseconds. The unix change time stays at 100 whatever mtime is, so it plays
// no part in that agreement.
FileVersion trusted_version(std::uint64_t mtime, std::uint64_t size) {
  FileVersion v;
  v.mtime = mtime;
  v.size = size;
  v.unix_part = UnixVersionPart{1, 2, 100, 0};
  v.modified = FileTime{static_cast<std::int64_t>(mtime), 0};
  return v;
}

// The serialised form of trusted_version(100, 5). Besides being the expected output, it is the
// template that version_with edits by substring, so a change to its spelling or member order must
// be matched in the cases below. The platform is fixed as linux, which ties these expectations to
// a Linux build.
const char* const kVersion100 =
    R"({"schema":1,"platform":"linux","size":5,"modified":{"before_epoch":false,"seconds":100,"nanos":0},"created":null,"unix":{"device":1,"inode":2,"change_seconds":100,"change_nanos":0}})";

TEST_F(EvidenceTest, WritesTheDocumentedCompactForm) {
  FileEvidence e;
  e.insert_verified("src/lib.rs", FileStamp{100, 5}, std::nullopt, trusted_version(100, 5));
  ASSERT_TRUE(write_file_evidence(e, root_));
  EXPECT_EQ(read(),
            std::string(R"({"src/lib.rs":{"mtime":100,"size":5,"v":)") + kVersion100 + "}}");
}

// Path keys are written as the JSON library writes them: escapes for quotes, backslashes and
// control bytes, UTF-8 as it is, U+FFFD for invalid UTF-8; plain ASCII is copied.
TEST_F(EvidenceTest, PathKeysAreEscapedAsJson) {
  // The explicit length of 35 keeps the text after the embedded nul; construction from a bare
  // literal would stop at the nul.
  const std::string paths[] = {
      "plain/path_with-every.sign~!@#$%^&*()[]{}<>?=+;:,'`|",
      "a \"quoted\" name",
      "back\\slash",
      std::string("tab\there, newline\nthere, nul \0 byte", 35),
      "del \x7F byte",
      "caf\xC3\xA9 and \xE2\x82\xAC",
      "invalid \xC3( and \xFF",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    // A fresh object per path leaves one entry in the file, so the expected text doesn't depend on
    // key order.
    FileEvidence e;
    e.insert(path, FileStamp{1, 2}, std::nullopt);
    ASSERT_TRUE(write_file_evidence(e, root_));
    // The replace handler matters for the last path: the library's default handler throws on
    // invalid UTF-8 instead of substituting U+FFFD.
    const std::string key =
        nlohmann::json(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(read(), "{" + key + R"(:{"mtime":1,"size":2}})");
  }
}

TEST_F(EvidenceTest, EmptyEvidenceIsAnEmptyObject) {
  ASSERT_TRUE(write_file_evidence(FileEvidence{}, root_));
  EXPECT_EQ(read(), "{}");
}

TEST_F(EvidenceTest, RoundTripKeepsStampsIdentitiesAndTrustedVersions) {
  FileEvidence e;
  ContentId::Bytes id{};
  // Multiples of 17 give 0x00, 0x11, up to 15 * 17 = 255 = 0xFF, so the sixteen bytes all differ
  // and a swapped or lost byte shows up.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 17);
  FileVersion with_birth = trusted_version(1700000000, 42);
  with_birth.modified = FileTime{1700000000, 123456789};
  // Nanoseconds count forward from the whole second even before the epoch: -2 + 0.5 = -1.5.
  with_birth.created = FileTime{-2, 500000000};  // 1.5 s before the epoch
  e.insert_verified("a \"quoted\"\\path", FileStamp{1700000000, 42}, ContentId(id), with_birth);
  e.insert("b.txt", FileStamp{7, 8}, std::nullopt);
  // Size and seconds match the stamp here; the missing modified time alone makes the version
  // unusable, and the stamp must still come back.
  FileVersion untrusted = trusted_version(9, 9);
  untrusted.modified.reset();
  e.insert_verified("c.txt", FileStamp{9, 9}, std::nullopt, untrusted);
  ASSERT_TRUE(write_file_evidence(e, root_));

  auto back = read_file_evidence(root_);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->stamps, e.stamps);
  EXPECT_EQ(back->content_ids, e.content_ids);
  ASSERT_NE(back->version("a \"quoted\"\\path"), nullptr);
  EXPECT_EQ(*back->version("a \"quoted\"\\path"), with_birth);
  EXPECT_EQ(back->version("b.txt"), nullptr);
  EXPECT_EQ(back->version("c.txt"), nullptr);
}

// A missing file is a success with nothing in it, unlike an empty file, which is a JSON error in
// DocumentErrors.
TEST_F(EvidenceTest, MissingFileIsEmptyEvidence) {
  auto e = read_file_evidence(root_);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->stamps.empty());
}

TEST_F(EvidenceTest, DocumentErrors) {
  struct Case {
    const char* name;
    std::string text;
    Error::Kind kind;
    const char* message;  // nullptr: only the kind is checked
  };
  const Case cases[] = {
      {"empty file", "", Error::Kind::Json, nullptr},
      {"not an object", "[]", Error::Kind::Json, nullptr},
      {"entry without mtime", R"({"a":{"size":1}})", Error::Kind::Json,
       "JSON error: missing field `mtime`"},
      {"entry without either names mtime first", R"({"a":{}})", Error::Kind::Json,
       "JSON error: missing field `mtime`"},
      {"entry without size", R"({"a":{"mtime":1}})", Error::Kind::Json,
       "JSON error: missing field `size`"},
      {"member repeated in an entry", R"({"a":{"mtime":1,"size":2,"mtime":3}})", Error::Kind::Json,
       "JSON error: duplicate field `mtime`"},
      {"entry of the wrong type", R"({"a":"x"})", Error::Kind::Json,
       "JSON error: invalid type: string \"x\", expected struct EvidenceEntry"},
      {"negative size", R"({"a":{"mtime":1,"size":-2}})", Error::Kind::Json, nullptr},
      {"not UTF-8", "{\"\xFF\":{\"mtime\":1,\"size\":2}}", Error::Kind::Io, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    auto e = read_file_evidence(root_);
    // Must be an ASSERT because error() below needs a failed result. It also ends the test, so
    // later cases don't run after an unexpected success.
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), c.kind) << e.error().display();
    if (c.message != nullptr) {
      EXPECT_EQ(e.error().display(), c.message);
    }
  }
}

// Each case changes one entry and states whether its identity and version should survive. The read
// itself must succeed and the stamp must remain, whatever happens to the optional members.
TEST_F(EvidenceTest, BadIdentitiesAndVersionsAreDroppedSilently) {
  // The quotes are part of the string, so it can be spliced into an entry as a JSON value.
  const std::string good_c = "\"00112233445566778899aabbccddeeff\"";
  // Edits the first match in a copy of kVersion100. The text sought must occur there: otherwise
  // find gives npos and replace throws std::out_of_range.
  auto version_with = [](const std::string& from, const std::string& to) {
    std::string v = kVersion100;
    v.replace(v.find(from), from.size(), to);
    return v;
  };
  struct Case {
    const char* name;
    std::string entry;
    bool has_id;
    bool has_version;
  };
  // The array form lists mtime, size, identity and version by position. In the case where modified
  // seconds differ, the replacement changes nothing: the mismatch is the entry's mtime of 101
  // against 100 in the version. A time before the epoch corresponds to a stamp mtime of 0, so the
  // same version is dropped with mtime 100 and kept with mtime 0.
  const Case cases[] = {
      {"stamp only", R"({"mtime":100,"size":5})", false, false},
      {"array form", R"([100,5,)" + good_c + "," + kVersion100 + "]", true, true},
      {"good identity and version",
       R"({"mtime":100,"size":5,"c":)" + good_c + R"(,"v":)" + kVersion100 + "}", true, true},
      {"31 digits", R"({"mtime":100,"size":5,"c":"00112233445566778899aabbccddeef"})", false,
       false},
      {"33 digits", R"({"mtime":100,"size":5,"c":"00112233445566778899aabbccddeeff0"})", false,
       false},
      {"capital digit", R"({"mtime":100,"size":5,"c":"00112233445566778899AABBCCDDEEFF"})", false,
       false},
      {"identity of another type", R"({"mtime":100,"size":5,"c":7})", false, false},
      {"null members", R"({"mtime":100,"size":5,"c":null,"v":null})", false, false},
      {"schema 2",
       R"({"mtime":100,"size":5,"v":)" + version_with("\"schema\":1", "\"schema\":2") + "}", false,
       false},
      {"other platform", R"({"mtime":100,"size":5,"v":)" + version_with("linux", "windows") + "}",
       false, false},
      {"size differs",
       R"({"mtime":100,"size":5,"v":)" + version_with("\"size\":5", "\"size\":6") + "}", false,
       false},
      {"extra member",
       R"({"mtime":100,"size":5,"v":)" + version_with("\"schema\":1", "\"schema\":1,\"x\":0") + "}",
       false, false},
      {"no created", R"({"mtime":100,"size":5,"v":)" + version_with("\"created\":null,", "") + "}",
       false, false},
      {"no unix",
       R"({"mtime":100,"size":5,"v":)" +
           version_with(R"(,"unix":{"device":1,"inode":2,"change_seconds":100,"change_nanos":0})",
                        "") +
           "}",
       false, false},
      {"modified seconds differ from mtime",
       R"({"mtime":101,"size":5,"v":)" + version_with("\"size\":5", "\"size\":5") + "}", false,
       false},
      {"nanos out of range",
       R"({"mtime":100,"size":5,"v":)" + version_with("\"nanos\":0", "\"nanos\":1000000000") + "}",
       false, false},
      {"change nanos out of range",
       R"({"mtime":100,"size":5,"v":)" + version_with("\"change_nanos\":0", "\"change_nanos\":-1") +
           "}",
       false, false},
      {"before the epoch needs mtime 0",
       R"({"mtime":100,"size":5,"v":)" +
           version_with("\"before_epoch\":false", "\"before_epoch\":true") + "}",
       false, false},
      {"before the epoch with mtime 0",
       R"({"mtime":0,"size":5,"v":)" +
           version_with("\"before_epoch\":false", "\"before_epoch\":true") + "}",
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("{\"p\":" + c.entry + "}");
    auto e = read_file_evidence(root_);
    ASSERT_TRUE(e) << e.error().display();
    EXPECT_EQ(e->stamps.count("p"), 1u);
    EXPECT_EQ(e->content_id("p").has_value(), c.has_id);
    EXPECT_EQ(e->version("p") != nullptr, c.has_version);
  }
}

// A repeated path is accepted and the later entry wins, here {3, 4} over {1, 2}, whereas a
// repeated member inside one entry is an error.
TEST_F(EvidenceTest, PathGivenTwiceKeepsTheLastEntry) {
  write(R"({"p":{"mtime":1,"size":2},"p":{"mtime":3,"size":4}})");
  auto e = read_file_evidence(root_);
  ASSERT_TRUE(e);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(e->stamps.at("p"), (FileStamp{3, 4}));
}

TEST(FileEvidence, VersionFollowsTheStamp) {
  FileEvidence e;
  e.insert_verified("p", FileStamp{100, 5}, std::nullopt, trusted_version(100, 5));
  ASSERT_NE(e.version("p"), nullptr);
  // A new stamp with another size: the stored version no longer applies.
  e.stamps["p"] = FileStamp{100, 6};
  // The stamp was changed directly in the map, so version() has to compare the two at lookup
  // rather than rely on insertion.
  EXPECT_EQ(e.version("p"), nullptr);
  // insert() without a version drops it.
  e.insert_verified("p", FileStamp{100, 5}, std::nullopt, trusted_version(100, 5));
  // The stamp is the same as before, so the version can't be disappearing because of a mismatch.
  e.insert("p", FileStamp{100, 5}, std::nullopt);
  EXPECT_EQ(e.version("p"), nullptr);
  // A version that disagrees with its stamp is not stored.
  e.insert_verified("q", FileStamp{100, 5}, std::nullopt, trusted_version(100, 6));
  // Looks in the map itself, since version() would return nullptr for a stored mismatch as well.
  EXPECT_EQ(e.versions.count("q"), 0u);
  EXPECT_FALSE(e.remove("unknown").has_value());
  EXPECT_EQ(e.remove("p"), (FileStamp{100, 5}));
  EXPECT_EQ(e.stamps.count("p"), 0u);
}

// The predicate returns true for paths to keep. Both entries fill all three maps, so a map that
// was left unpruned would still have size 2.
TEST(FileEvidence, RetainPrunesAllThreeMaps) {
  FileEvidence e;
  e.insert_verified("keep", FileStamp{100, 5}, ContentId(), trusted_version(100, 5));
  e.insert_verified("drop", FileStamp{100, 5}, ContentId(), trusted_version(100, 5));
  e.retain([](const std::string& p) { return p == "keep"; });
  EXPECT_EQ(e.stamps.size(), 1u);
  EXPECT_EQ(e.content_ids.size(), 1u);
  EXPECT_EQ(e.versions.size(), 1u);
}

TEST_F(EvidenceTest, RemoveOfAMissingFileSucceeds) {
  EXPECT_TRUE(remove_file_evidence(root_));
  write("{}");
  EXPECT_TRUE(remove_file_evidence(root_));
  EXPECT_FALSE(fs::exists(root_ / "filestamps.json"));
}

TEST(ContentId, HexRoundTrip) {
  // The bytes not set below are zero. Setting the first and last checks byte order, lower-case
  // digits and the leading zero of 0x01.
  ContentId::Bytes b{};
  b[0] = 0xAB;
  b[15] = 0x01;
  const ContentId id(b);
  EXPECT_EQ(id.to_hex(), "ab000000000000000000000000000001");
  EXPECT_EQ(ContentId::parse_hex(id.to_hex()), id);
}

}  // namespace
}  // namespace zorvid_core
