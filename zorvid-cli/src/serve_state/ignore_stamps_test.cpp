/*
 * Checks the hash, the digests built on it, the name check and the stamp map against fixed
 * expectations. The hash and byte-digest tests work in memory; the others share a fixture that
 * gives each test its own directory. Some digest numbers recur, because the file tests reuse
 * contents from the byte-digest cases.
 */
#include "serve_state/ignore_stamps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <numeric>
#include <string>
#include <vector>

namespace zorvid::serve {
namespace {

namespace fs = std::filesystem;

std::vector<unsigned char> bytes_of(std::string_view text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

TEST(SipHash, MatchesTheReferenceVectorOfTheTwoFourVariant) {
  // The published vector: key 00..0f, message 00..0e.
  std::vector<unsigned char> message(15);
  std::iota(message.begin(), message.end(), 0);
  // Key bytes 00 to 07, read lowest first, make 0x0706050403020100, and 08 to 0f make the second
  // half. The 15 message bytes exercise one whole word and a 7-byte tail.
  EXPECT_EQ(siphash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, message),
            0xa129ca6149be45e5ULL);
}

TEST(SipHash, OneThreeWithZeroKeysMatchesAnIndependentImplementation) {
  // Values computed by another SipHash-1-3 implementation with both keys 0.
  std::vector<unsigned char> fifteen(15);
  std::iota(fifteen.begin(), fifteen.end(), 0);
  EXPECT_EQ(siphash(1, 3, 0, 0, fifteen), 17514137373579004394ULL);
  // Eight zero bytes are also the message an empty file gives, so the same number returns below as
  // its digest.
  EXPECT_EQ(siphash(1, 3, 0, 0, std::vector<unsigned char>(8, 0)), 13646096770106105413ULL);
}

TEST(IgnoreDigest, HashesTheLengthThenTheBytes) {
  std::vector<unsigned char> all(256);
  // Runs from 0 to 255. With the 8 length bytes the message has 264, so the length byte in the
  // hash's last word wraps to 8.
  std::iota(all.begin(), all.end(), 0);
  struct Case {
    std::vector<unsigned char> bytes;
    IgnoreStamp expected;
  };
  const std::vector<Case> cases = {
      // An empty file: the hash of the eight zero bytes of its length alone.
      {{}, {0, 13646096770106105413ULL}},
      {bytes_of("a"), {1, 13743199064115861684ULL}},
      {bytes_of("*.log\n"), {6, 7840814012597923689ULL}},
      {all, {256, 17719883661552610413ULL}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ignore_digest_of_bytes(c.bytes), c.expected) << c.bytes.size() << " bytes";
  }
}

// root_ lies inside base_, so a test can also place files outside the root.
class IgnoreFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::path(::testing::TempDir()) /
            ("ignore_stamps." +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "root" / "sub");
    // Must follow the creation, as canonical fails on a missing path; root_ is then free of links.
    base_ = fs::canonical(base_);
    root_ = base_ / "root";
  }
  void TearDown() override { fs::remove_all(base_); }
  void write(const fs::path& path, std::string_view text) {
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the test reads it.
    std::ofstream(path, std::ios::binary) << text;
  }
  fs::path base_;
  fs::path root_;
};

TEST_F(IgnoreFiles, DigestOfAFileAndOfAMissingOne) {
  write(root_ / "empty", "");
  EXPECT_EQ(ignore_digest_of(root_ / "empty"), (IgnoreStamp{0, 13646096770106105413ULL}));
  EXPECT_EQ(ignore_digest_of(root_ / "missing"), std::nullopt);
}

// A FIFO or a directory under an ignore file's name has no digest: reading it must neither
// block the watcher's thread nor throw out of it.
TEST_F(IgnoreFiles, SpecialFilesUnderAnIgnoreNameHaveNoDigest) {
  // Without the FIFO the digest would be absent anyway and the check would prove nothing, so a
  // failure here ends the test.
  ASSERT_EQ(::mkfifo((root_ / ".gitignore").c_str(), 0600), 0);
  fs::create_directories(root_ / "sub" / ".ignore");
  EXPECT_EQ(ignore_digest_of(root_ / ".gitignore"), std::nullopt);
  EXPECT_EQ(ignore_digest_of(root_ / "sub" / ".ignore"), std::nullopt);
}

TEST_F(IgnoreFiles, RecognisesRulesFilesByName) {
  // None of these files is created, as only the spelling counts.
  const struct {
    fs::path path;
    bool expected;
  } cases[] = {
      {root_ / ".gitignore", true},
      {root_ / "sub" / ".gitignore", true},
      {root_ / "sub" / ".ignore", true},
      {root_ / "p4ignore.ini", true},
      {root_ / "sub" / "p4ignore.ini", false},  // only the root's
      {root_ / ".GITIGNORE", false},
      {root_ / "x.gitignore", false},
      {root_ / ".gitignore" / "inner", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_ignore_rules_file(root_, c.path), c.expected) << c.path;
  }
}

TEST_F(IgnoreFiles, StampsAreKeyedByRootRelativeTextAndFollowLinksIntoTheRoot) {
  write(root_ / ".gitignore", "*.log\n");
  write(root_ / "sub" / "rules", "*.tmp\n");
  fs::create_symlink(root_ / "sub" / "rules", root_ / "sub" / ".ignore");
  write(base_ / "outside.ignore", "a");
  write(root_ / "back\\slash", "");
  const IgnoreStamps stamps = ignore_stamps_of(
      root_, {root_ / ".gitignore", root_ / "sub" / ".ignore", base_ / "outside.ignore",
              root_ / "back\\slash", root_ / "unreadable-because-missing"});
  // Five sources give five entries: the missing one adds none, and the link adds sub/rules besides
  // its own.
  const IgnoreStamps expected = {
      {".gitignore", {6, 7840814012597923689ULL}},
      {"sub/.ignore", ignore_digest_of_bytes(bytes_of("*.tmp\n"))},
      {"sub/rules", ignore_digest_of_bytes(bytes_of("*.tmp\n"))},
      {(base_ / "outside.ignore").string(), {1, 13743199064115861684ULL}},
      {"back/slash", {0, 13646096770106105413ULL}},
  };
  EXPECT_EQ(stamps, expected);
}

}  // namespace
}  // namespace zorvid::serve
