/*
 * Checks the readers of git's files and the case-insensitive ignore layer against hand-written
 * files, index bytes assembled in memory and repositories made by the installed git. The byte
 * helpers append to one buffer in file order, a header and then its entries, which parse_git_index
 * decodes and paths_of turns into a set that can be compared. The fixtures stack: GitTree runs git
 * in a temporary tree, RealGit skips its tests when git is missing, and Layer adds a repository
 * with core.ignorecase set. Order matters in the layer tests, because a layer keeps the tracked
 * set it first read while later git commands go on changing the index on disk.
 */
#include "discovery/git_index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "discovery/gitignore.h"

#include "testing/temp_tree.h"

namespace zorvid_core {
namespace {

namespace fs = std::filesystem;

class GitTree : public zorvid_testing::TempTree {
 protected:
  // Runs a git command line in root_/dir, isolated from the machine's configuration.
  void git(const std::string& args, const fs::path& dir = "") {
    // HOME and XDG_CONFIG_HOME point into the temporary tree and system configuration is switched
    // off, so a developer's own ignore rules or core.ignorecase cannot change a result. The user
    // name and mail are given because a commit fails without an identity. The paths stand in
    // single quotes, so a root containing a single quote would break the command.
    const std::string cmd = "cd '" + (root_ / dir).string() + "' && HOME='" + root_.string() +
                            "' XDG_CONFIG_HOME='" + root_.string() +
                            "/xdg' GIT_CONFIG_NOSYSTEM=1 git -c user.name=t -c user.email=t@t " +
                            args + " >/dev/null 2>&1";
    // A fatal assertion in a helper returns from the helper alone: the calling test is marked
    // failed but runs on with its next statement.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Asks through the shell, so a missing program gives a non-zero status instead of an exception.
  bool have_git() { return std::system("git --version >/dev/null 2>&1") == 0; }
};

// ---------------------------------------------------------------------------------------
// Git directory discovery

TEST_F(GitTree, GitDirForms) {
  struct Case {
    const char* name;
    // The null pointer is told apart from text because even a file too short to hold the marker is
    // a case of its own.
    const char* dot_git;             // content of a ".git" file; nullptr: a ".git" directory
    std::optional<fs::path> expect;  // relative to the work tree
  };
  // The CRLF case expects "x", so the carriage return must go along with the line feed. Blanks
  // alone after the colon count as no target, not as the work tree itself.
  const Case cases[] = {
      {"directory", nullptr, fs::path(".git")},
      {"linked work tree", "gitdir: ../main/.git/worktrees/wt\n",
       fs::path("../main/.git/worktrees/wt")},
      {"no blank after the colon", "gitdir:x\r\n", fs::path("x")},
      {"other first word", "worktree: ../x\n", std::nullopt},
      {"nothing after the colon", "gitdir:   \n", std::nullopt},
      {"shorter than the marker", "gitd", std::nullopt},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a directory of its own, "0", "1" and so on, since ".git" is a directory in
    // one case and a file in others.
    const fs::path wt = root_ / std::to_string(round++);
    fs::create_directories(wt);
    if (c.dot_git == nullptr) {
      fs::create_directories(wt / ".git");
    } else {
      // The stream is a temporary, closed and flushed at the end of this statement, so git_dir
      // below reads the whole content.
      std::ofstream(wt / ".git") << c.dot_git;
    }
    const auto got = git_dir(wt);
    if (!c.expect) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      // Path equality compares the components and does not resolve "..", so the linked case
      // requires the plain join "1/../main/.git/worktrees/wt" below the root. A git_dir that
      // normalised its result would fail here.
      EXPECT_EQ(got, wt / *c.expect);
    }
  }
  EXPECT_EQ(git_dir(root_ / "none"), std::nullopt);
  write("abs/.git", "gitdir: /somewhere/else\n");
  // An absolute target replaces the work tree instead of being appended to it.
  EXPECT_EQ(git_dir(root_ / "abs"), fs::path("/somewhere/else"));
}

// The same "commondir" file is rewritten from step to step, and each expectation belongs to the
// content written just before it.
TEST_F(GitTree, CommonGitDir) {
  fs::create_directories(root_ / "g");
  EXPECT_EQ(common_git_dir(root_ / "g"), root_ / "g");
  write("g/commondir", "../..\n");
  EXPECT_EQ(common_git_dir(root_ / "g"), root_ / "g" / "../..");
  // A file with nothing but blanks is treated like an absent one; joining an empty target would
  // add a trailing separator to the path and compare unequal.
  write("g/commondir", "  \n");
  EXPECT_EQ(common_git_dir(root_ / "g"), root_ / "g");
  write("g/commondir", "/abs/common\n");
  EXPECT_EQ(common_git_dir(root_ / "g"), fs::path("/abs/common"));
}

TEST(ConfigBool, Table) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<bool> expect;
  };
  // The last assignment decides even when it is unusable: "yes" followed by "2" gives none and
  // does not fall back to the earlier true. In the last case "[ignorecase" lacks its bracket, so
  // it opens no section and the "no" after it still belongs to core.
  const Case cases[] = {
      {"TRUE", "[core]\n\tignorecase = TRUE\n", true},
      {"bare key", "[core]\nignoreCase\n", true},
      {"empty value", "[core]\nignorecase =\n", false},
      {"not a boolean", "[core]\nignorecase = maybe\n", std::nullopt},
      {"last wins", "[core]\nignorecase = true\nignorecase = false\n", false},
      {"not a boolean after true", "[core]\nignorecase = yes\nignorecase = 2\n", std::nullopt},
      {"section case", "[Core]\nignorecase = on\n", true},
      {"subsection never matches", "[core \"x\"]\nignorecase = true\n", std::nullopt},
      {"other section", "[user]\nignorecase = true\n", std::nullopt},
      {"section ends", "[core]\n[user]\nignorecase = true\n", std::nullopt},
      {"comments", "[core]\n# ignorecase = true\n; ignorecase\nignorecase = 0\n", false},
      {"CRLF lines", "[core]\r\nignorecase = off\r\n", false},
      {"spaced header", "[ core ]\nignorecase = 1\n", true},
      {"missing", "", std::nullopt},
      {"unclosed header line is a key line", "[core]\n[ignorecase\nignorecase = no\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config_bool(c.text, "core", "ignorecase"), c.expect);
  }
}

TEST_F(GitTree, IgnoresCaseHonoursWorktreeConfig) {
  struct Case {
    const char* name;
    const char* config;
    const char* worktree;  // nullptr: no config.worktree
    bool expect;
  };
  // A bare "worktreeConfig" counts as true, so the last case does read the second file. That file
  // lacks the key, and the value of the shared config stands: the second file overrides single
  // keys, not the whole configuration.
  const Case cases[] = {
      {"plain true", "[core]\nignorecase = true\n", nullptr, true},
      {"absent", "[core]\nbare = false\n", nullptr, false},
      {"worktree file overrides",
       "[core]\nignorecase = true\n[extensions]\nworktreeConfig = true\n",
       "[core]\nignorecase = false\n", false},
      {"worktree file ignored without the extension", "[core]\nignorecase = true\n",
       "[core]\nignorecase = false\n", true},
      {"worktree file without the key", "[core]\nignorecase = true\n[extensions]\nworktreeConfig\n",
       "[user]\nname = x\n", true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept relative because write() takes paths below root_, while ignores_case needs the full
    // path.
    const fs::path repo = std::to_string(round++);
    write(repo / ".git/config", c.config);
    if (c.worktree != nullptr) write(repo / ".git/config.worktree", c.worktree);
    EXPECT_EQ(ignores_case(root_ / repo), c.expect);
  }
  EXPECT_FALSE(ignores_case(root_ / "no-repo"));
}

// ---------------------------------------------------------------------------------------
// Index decoding from hand-made bytes

using Bytes = std::vector<std::uint8_t>;

// Appends the most significant byte first, as the index format stores its integers: 2 becomes 00
// 00 00 02.
void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// Makes the twelve bytes before the first entry. The count is written as given and not checked
// against the entries appended later, which lets cases announce more than they hold.
Bytes header(std::uint32_t version, std::uint32_t count) {
  Bytes b = {'D', 'I', 'R', 'C'};
  put32(b, version);
  put32(b, count);
  return b;
}

// 60 bytes of stat data and object id, then the 16-bit flags.
void fixed_fields(Bytes& b, std::uint16_t flags) {
  // Zeros are enough here because the decoder keeps only paths.
  b.insert(b.end(), 60, 0);
  b.push_back(static_cast<std::uint8_t>(flags >> 8));
  b.push_back(static_cast<std::uint8_t>(flags));
}

// A version 2/3 entry, padded as git pads it.
void entry(Bytes& b, std::string_view path, bool extended = false) {
  // Padding is counted from the start of the entry, not of the file: the header's 12 bytes are no
  // multiple of 8, so file offsets would give other lengths.
  const std::size_t start = b.size();
  // The length field has 12 bits; 0xfff stands for that length or more, and the path then ends at
  // its NUL.
  const std::uint16_t len = static_cast<std::uint16_t>(std::min<std::size_t>(path.size(), 0xfff));
  fixed_fields(b, static_cast<std::uint16_t>(len | (extended ? 0x4000 : 0)));
  // The second flag word, present only when bit 0x4000 is set; 0x2000 is git's intent-to-add flag.
  if (extended) b.insert(b.end(), {0x20, 0x00});
  b.insert(b.end(), path.begin(), path.end());
  // Adds one to eight NULs, so a terminator is there even when the length is already a multiple of
  // 8. With "src/a.c", 62 + 7 = 69 bytes grow to 72; a path of 10 bytes makes 72, which grows to
  // 80.
  const std::size_t padded = ((b.size() - start) / 8 + 1) * 8;
  b.resize(start + padded, 0);
}

// git's offset encoding: each continuation byte adds one before the shift.
void varint(Bytes& b, std::uint64_t value) {
  std::uint8_t buf[16];
  // Filled from the back, since the lowest seven bits come last in the file. For 200 the last byte
  // is 200 & 127 = 0x48; the remaining 1 is lowered to 0 and stored as 0x80. Reading 80 48 back
  // gives (0 + 1) * 128 + 72 = 200.
  std::size_t pos = sizeof buf - 1;
  buf[pos] = static_cast<std::uint8_t>(value & 127);
  while (value >>= 7) buf[--pos] = static_cast<std::uint8_t>(128 | (--value & 127));
  b.insert(b.end(), buf + pos, buf + sizeof buf);
}

// Appends an entry whose path is the previous one with `drop` bytes cut from its end, followed by
// `suffix`. The first entry has no predecessor, so its drop must be 0. Version 4 has no padding:
// the next entry starts right after the NUL.
void entry_v4(Bytes& b, std::uint64_t drop, std::string_view suffix) {
  fixed_fields(b, static_cast<std::uint16_t>(std::min<std::size_t>(suffix.size(), 0xfff)));
  varint(b, drop);
  b.insert(b.end(), suffix.begin(), suffix.end());
  b.push_back(0);
}

// TrackedFiles cannot be listed, so this probes a fixed list of names. A stored path outside the
// list goes unseen, which is why the cases also state the size; a new case with a new path must
// add it here.
std::set<std::string> paths_of(const std::optional<TrackedFiles>& t) {
  std::set<std::string> out;
  if (!t) return out;
  for (const char* p : {"src/a.c", "src/b.c", "a", "b", "x/y", "readme", "src/main.c",
                        "caf\xc3\xa9", "src/abc.c"}) {
    if (t->contains(p)) out.insert(p);
  }
  return out;
}

TEST(ParseGitIndex, HandMadeIndexes) {
  struct Case {
    const char* name;
    Bytes bytes;
    // An empty set and none differ: an index without entries is valid and tracks nothing, while a
    // refused one gives no set at all.
    std::optional<std::set<std::string>> expect;  // none: no tracked set
    std::size_t size = 0;
  };
  std::vector<Case> cases;
  {
    Bytes b = header(2, 2);
    entry(b, "src/a.c");
    entry(b, "README");
    cases.push_back({"version 2, lower-cased", b, std::set<std::string>{"src/a.c", "readme"}, 2});
  }
  {
    Bytes b = header(3, 2);
    entry(b, "a", true);
    // A plain entry after an extended one shows that the two extra bytes are read by each entry's
    // own flag and not for the whole file.
    entry(b, "b");
    cases.push_back({"version 3 with extended flags", b, std::set<std::string>{"a", "b"}, 2});
  }
  {
    // Without the extended word, its bytes 20 00 are taken as the start of the path. The stated
    // length 3 then covers 20 00 'x', and the next byte is '/', not the NUL that must follow.
    Bytes b = header(2, 1);
    entry(b, "x/y", true);  // the extended bit means nothing in version 2
    cases.push_back({"version 2 ignores the extended bit", b, std::nullopt});
  }
  {
    Bytes b = header(4, 2);
    entry_v4(b, 0, "src/a.c");
    // Cutting 3 bytes from "src/a.c" leaves "src/", and the suffix makes it "src/b.c".
    entry_v4(b, 3, "b.c");
    cases.push_back(
        {"version 4 prefix compression", b, std::set<std::string>{"src/a.c", "src/b.c"}, 2});
  }
  {
    // The second path is "src/a" + "bc.c", 9 bytes long, so a removal of 300 cannot be met and the
    // whole index is refused, including the good path before it.
    Bytes b = header(4, 3);
    entry_v4(b, 0, "src/a\xff");
    entry_v4(b, 1, "bc.c");  // builds on the invalid path it follows
    entry_v4(b, 300, "");    // removes more than the previous path holds
    cases.push_back({"version 4 removal beyond the previous path", b, std::nullopt});
  }
  {
    Bytes b = header(4, 2);
    entry_v4(b, 0, "src/a\xff");
    entry_v4(b, 1, "bc.c");
    cases.push_back({"invalid UTF-8 skipped but still the previous path", b,
                     std::set<std::string>{"src/abc.c"}, 1});
  }
  {
    // Leaving out the added one would decode 80 48 as 72 and keep 128 of the x's before "readme".
    // The path of x's is not among the names probed, so only the size of 2 accounts for it.
    Bytes b = header(4, 2);
    entry_v4(b, 0, std::string(200, 'x'));
    entry_v4(b, 200, "readme");  // 200 needs two varint bytes
    cases.push_back({"multi-byte removal count", b, std::set<std::string>{"readme"}, 2});
  }
  {
    // Ten continuation bytes and a last one carry 77 bits, more than a 64-bit count holds; the
    // value must be refused and not wrapped into a small one that looks valid.
    Bytes b = header(4, 1);
    fixed_fields(b, 1);
    b.insert(b.end(), 10, 0xff);  // a removal count that never ends
    b.push_back(0x01);
    b.insert(b.end(), {'a', 0});
    cases.push_back({"overflowing removal count", b, std::nullopt});
  }
  {
    Bytes b = header(2, 2);
    entry(b, "a");
    Bytes second;
    entry(second, "src/b.c");
    // The second entry has 62 fixed bytes and a 7-byte path, so 66 bytes end after "src/". The
    // complete first entry is not returned on its own: callers get the whole set or none.
    b.insert(b.end(), second.begin(), second.begin() + 66);
    cases.push_back({"second entry truncated", b, std::nullopt});
  }
  {
    Bytes b = header(2, 1);
    fixed_fields(b, 3);
    b.insert(b.end(), {'a', 'b', 'c'});
    cases.push_back({"path runs to the end", b, std::nullopt});
  }
  {
    // The stated length ends after 'a' where 'b' follows, so length and terminator disagree.
    Bytes b = header(2, 1);
    fixed_fields(b, 1);
    b.insert(b.end(), {'a', 'b', 0, 0, 0, 0, 0, 0});
    cases.push_back({"no NUL after a path of given length", b, std::nullopt});
  }
  {
    Bytes b = header(2, 2);
    fixed_fields(b, 0xfff);  // a long path ends at its NUL
    const std::string long_path = "d/" + std::string(5000, 'q');
    b.insert(b.end(), long_path.begin(), long_path.end());
    // The entry starts at offset 12, hence the 12 taken off before rounding and put back
    // afterwards. Its 62 + 5002 = 5064 bytes are a multiple of 8 and get eight NULs; a decoder
    // that miscounts them does not find the entry "b" that follows.
    b.resize(((b.size() - 12) / 8 + 1) * 8 + 12, 0);
    entry(b, "b");
    cases.push_back({"path of 0xFFF or more bytes", b, std::set<std::string>{"b"}, 2});
  }
  {
    // The length gives no end here, so the search for the NUL has to stop at the end of the
    // buffer.
    Bytes b = header(2, 1);
    fixed_fields(b, 0xfff);
    b.insert(b.end(), {'a', 'b'});
    cases.push_back({"long path without NUL", b, std::nullopt});
  }
  {
    Bytes b = header(2, 1);
    entry(b, "caf\xc3\xa9");
    cases.push_back({"UTF-8 path", b, std::set<std::string>{"caf\xc3\xa9"}, 1});
  }
  cases.push_back({"zero entries", header(2, 0), std::set<std::string>{}, 0});
  cases.push_back({"version 5", header(5, 0), std::nullopt});
  cases.push_back({"version 1", header(1, 0), std::nullopt});
  {
    Bytes b = header(2, 0);
    b.pop_back();
    cases.push_back({"header only eleven bytes", b, std::nullopt});
  }
  {
    Bytes b = header(2, 0);
    b[0] = 'X';
    cases.push_back({"other signature", b, std::nullopt});
  }
  // The count is no more than a claim; decoding fails at the first entry that is not there.
  cases.push_back({"more entries announced than present", header(2, 1000000), std::nullopt});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_git_index(c.bytes);
    if (!c.expect) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    // A fatal assertion in the test body ends the whole table, since the lines below read the
    // optional's value.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->size(), c.size);
    EXPECT_EQ(paths_of(parsed), *c.expect);
  }
}

TEST(ParseGitIndex, NeverReadsPastTruncatedInput) {
  // Every prefix of a valid index either decodes or is refused; none may crash (run under
  // the address sanitizer lane to see out-of-bounds reads).
  Bytes b = header(4, 3);
  entry_v4(b, 0, "src/a.c");
  entry_v4(b, 3, "b.c");
  // The removal of 200 takes two bytes, so one of the prefixes ends in the middle of a removal
  // count.
  entry_v4(b, 200, "x");
  Bytes v3 = header(3, 2);
  entry(v3, "a", true);
  entry(v3, "dir/b");
  for (const Bytes* full : {&b, &v3}) {
    // Runs from the empty input up to and including the full length.
    for (std::size_t n = 0; n <= full->size(); ++n) {
      // A fresh copy has its own allocation of n bytes, so the sanitizer notices a read one byte
      // too far; a span over the full buffer would hide it.
      const Bytes prefix(full->begin(), full->begin() + static_cast<std::ptrdiff_t>(n));
      (void)parse_git_index(prefix);
    }
  }
  // Random corruption of flags, lengths and removal counts.
  std::mt19937 rng(5);
  for (int round = 0; round < 5000; ++round) {
    Bytes m = round % 2 == 0 ? b : v3;
    const int flips = std::uniform_int_distribution<int>(1, 4)(rng);
    for (int f = 0; f < flips; ++f) {
      // Starts at 8 to spare the signature and version, because damage there would mostly be
      // refused before any entry is decoded. The entry count and everything after it may change.
      const std::size_t at = std::uniform_int_distribution<std::size_t>(8, m.size() - 1)(rng);
      m[at] = static_cast<std::uint8_t>(rng());
    }
    // At least 12 bytes remain, so the input is not refused merely for a short header.
    m.resize(std::uniform_int_distribution<std::size_t>(12, m.size())(rng));
    (void)parse_git_index(m);
  }
}

TEST(TrackedFiles, CaseAndSeparatorsAreNormalised) {
  Bytes b = header(2, 1);
  entry(b, "Src/Main.C");
  const auto t = parse_git_index(b);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->contains("src/main.c"));
  // The argument is normalised like the stored paths, so separators at the ends, backslashes and
  // case make no difference.
  EXPECT_TRUE(t->contains("/SRC\\MAIN.c/"));
  EXPECT_TRUE(t->contains_any_under("SRC"));
  EXPECT_TRUE(t->contains_any_under("src/"));
  // "sr" is a prefix of "src/main.c" as text but not a directory above it; the match must end at a
  // "/".
  EXPECT_FALSE(t->contains_any_under("sr"));
  // A path does not lie below itself.
  EXPECT_FALSE(t->contains_any_under("src/main.c"));
  EXPECT_TRUE(t->contains_any_under(""));
  // An empty directory means any stored path, and an empty set has none.
  EXPECT_FALSE(TrackedFiles().contains_any_under(""));
  EXPECT_EQ(normalise("\\A\\b/"), "a/b");
}

TEST(TrackedFiles, FingerprintCountsXorAndSum) {
  TrackedFiles a;
  // insert_normalised stores its argument unchanged, so the caller must pass the normalised form
  // or look-ups will miss it.
  a.insert_normalised("x");
  a.insert_normalised("y/z");
  const auto fa = a.fingerprint();
  EXPECT_EQ(fa.count, 2U);
  EXPECT_EQ(fa.xor_hash, fnv1a64("x") ^ fnv1a64("y/z"));
  // Unsigned addition wraps by definition, so overflow here is expected and gives the same value
  // in any order of the set.
  EXPECT_EQ(fa.sum_hash, fnv1a64("x") + fnv1a64("y/z"));
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);  // the published FNV-1a 64 value
  TrackedFiles b = a;
  b.insert_normalised("w");
  const auto fb = b.fingerprint();
  EXPECT_NE(fb.count, fa.count);
  EXPECT_NE(fb.xor_hash, fa.xor_hash);
  EXPECT_NE(fb.sum_hash, fa.sum_hash);
  // Reading p[0] needs a non-empty path, which holds for the three inserted here.
  const auto only_y = b.fingerprint_matching([](std::string_view p) { return p[0] == 'y'; });
  EXPECT_EQ(only_y.count, 1U);
  EXPECT_EQ(only_y.xor_hash, fnv1a64("y/z"));
}

// ---------------------------------------------------------------------------------------
// Indexes written by the real git

class RealGit : public GitTree {
 protected:
  void SetUp() override {
    GitTree::SetUp();
    // Skipping during set-up keeps the test body from running, so these tests, and those of the
    // derived Layer, do not fail on a machine without git.
    if (!have_git()) GTEST_SKIP() << "git is not installed";
  }
};

TEST_F(RealGit, IndexVersionsTwoThreeAndFour) {
  git("init -q repo");
  write("repo/src/a.c", "a");
  write("repo/src/b.c", "b");
  write("repo/src/deeper/c.c", "c");
  write("repo/README", "r");
  write("repo/caf\xc3\xa9.txt", "x");
  git("add src README caf\xc3\xa9.txt", "repo");
  const std::set<std::string> want = {"src/a.c", "src/b.c", "src/deeper/c.c", "readme",
                                      "caf\xc3\xa9.txt"};
  // Version 3 comes last because it needs intent.txt in the index, and that entry would stay there
  // for the versions after it.
  for (const char* version : {"2", "4", "3"}) {
    SCOPED_TRACE(std::string("version ") + version);
    if (std::string(version) == "3") {
      // Version 3 is only kept while an entry carries extended flags.
      write("repo/intent.txt", "i");
      git("add -N intent.txt", "repo");
    }
    git(std::string("update-index --index-version ") + version, "repo");
    std::ifstream in(root_ / "repo/.git/index", std::ios::binary);
    char head[8];
    in.read(head, 8);
    // The version is a big-endian number in bytes 4 to 7, so a small one sits in byte 7. This
    // makes sure git really wrote the version under test.
    ASSERT_EQ(head[7], version[0] - '0');
    const auto t = load_tracked(root_ / "repo");
    ASSERT_TRUE(t);
    std::set<std::string> got;
    for (const char* p :
         {"src/a.c", "src/b.c", "src/deeper/c.c", "README", "caf\xc3\xa9.txt", "intent.txt"}) {
      if (t->contains(p)) got.insert(normalise(p));
    }
    std::set<std::string> expect = want;
    if (std::string(version) == "3") expect.insert("intent.txt");
    EXPECT_EQ(got, expect);
    // The probes above find only the names they ask for; the size rules out extra paths.
    EXPECT_EQ(t->size(), expect.size());
  }
}

TEST_F(RealGit, LinkedWorktreeUsesItsOwnIndexAndTheCommonExclude) {
  git("init -q main");
  write("main/tracked.txt", "t");
  git("add tracked.txt", "main");
  // A linked work tree checks out a commit, so one has to exist before it is added.
  git("commit -q -m init", "main");
  git("worktree add -q ../wt", "main");
  write("wt/only-in-wt.txt", "w");
  git("add only-in-wt.txt", "wt");
  write("main/.git/info/exclude", "*.tmp\n");

  ASSERT_TRUE(fs::is_regular_file(root_ / "wt/.git"));
  const auto gd = git_dir(root_ / "wt");
  ASSERT_TRUE(gd);
  // The common directory is reached through ".." components and differs from the expected path as
  // text, so the two are compared as files on disk.
  EXPECT_TRUE(fs::equivalent(common_git_dir(*gd), root_ / "main/.git"));
  EXPECT_EQ(git_repo_root(root_ / "wt"), root_ / "wt");
  const auto exclude = repo_exclude_path(root_ / "wt");
  ASSERT_TRUE(exclude);
  EXPECT_TRUE(fs::equivalent(*exclude, root_ / "main/.git/info/exclude"));

  const auto wt = load_tracked(root_ / "wt");
  ASSERT_TRUE(wt);
  EXPECT_TRUE(wt->contains("only-in-wt.txt"));
  // The checkout filled the linked tree's own index from the commit, so the committed file is
  // tracked there as well.
  EXPECT_TRUE(wt->contains("tracked.txt"));
  const auto main = load_tracked(root_ / "main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->contains("only-in-wt.txt"));
}

TEST_F(RealGit, WorktreeConfigOfALinkedWorktree) {
  git("init -q main");
  write("main/f", "f");
  git("add f", "main");
  git("commit -q -m init", "main");
  git("config core.ignorecase true", "main");
  git("config extensions.worktreeConfig true", "main");
  git("worktree add -q ../wt", "main");
  // This goes to the linked tree's own config.worktree because the extension was switched on
  // before; the shared config keeps its true, which the main tree still reads below.
  git("config --worktree core.ignorecase false", "wt");
  EXPECT_TRUE(ignores_case(root_ / "main"));
  EXPECT_FALSE(ignores_case(root_ / "wt"));
}

// ---------------------------------------------------------------------------------------
// The case-insensitive layer

class Layer : public RealGit {
 protected:
  void make_repo(std::string_view gitignore) {
    git("init -q repo");
    // Without this setting build() returns null and no test of the layer has anything to query.
    git("config core.ignorecase true", "repo");
    write("repo/.gitignore", gitignore);
    write("repo/debug.log", "d");
    write("repo/logs/kept/a.txt", "a");
    // The rules under test ignore debug.log, and git refuses to add an ignored file without -f.
    // logs/kept/a.txt is left untracked on purpose, so the index starts with two paths.
    git("add -f debug.log .gitignore", "repo");
  }
  fs::path repo() const { return root_ / "repo"; }
};

TEST_F(Layer, ExcludesOnlyUntrackedMatches) {
  make_repo("*.LOG\nlogs/\nOUT/\n");
  const auto layer = CaseInsensitiveIgnore::build(repo(), true, true, true, false);
  ASSERT_TRUE(layer);
  // build.log was never created: the answer comes from the path and the is_dir argument, not from
  // the disk.
  EXPECT_TRUE(layer->excludes(repo() / "build.log", false));
  EXPECT_FALSE(layer->excludes(repo() / "debug.log", false));  // tracked
  EXPECT_FALSE(layer->excludes(repo() / "DEBUG.LOG", false));  // tracked, other case
  EXPECT_TRUE(layer->excludes(repo() / "logs", true));
  // "OUT/" matches directories alone, so the file is excluded through "out" and not by its own
  // name.
  EXPECT_TRUE(layer->excludes(repo() / "out/x.c", false));  // through its parent
  EXPECT_FALSE(layer->excludes(repo() / "src/x.c", false));
  EXPECT_FALSE(layer->excludes(root_ / "elsewhere.log", false));  // outside the repository
  git("add -f logs/kept/a.txt", "repo");
  // The lazy snapshot was read at the first use and does not see the new entry...
  EXPECT_TRUE(layer->excludes(repo() / "logs", true));
  // ...a new layer does: a directory holding a tracked file is not excluded.
  const auto fresh = CaseInsensitiveIgnore::build(repo(), true, true, true, false);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->excludes(repo() / "logs", true));
  EXPECT_FALSE(fresh->excludes(repo() / "LOGS", true));
}

// A rule excludes below the directory a layer was built for: the directory itself and those
// above it are the walk's own, named by the user, and never excluded; below it, a matched
// directory still excludes what it holds.
TEST_F(Layer, ExcludesNothingAtOrAboveItsRoot) {
  make_repo("BUILD/\nOUT/\n*.LOG\n");
  struct Case {
    const char* name;
    const char* root;  // below repo()
    const char* path;  // below repo()
    // The caller states the kind of the path; "BUILD/" and "OUT/" cannot match one that is passed
    // as a file.
    bool is_dir;
    bool excluded;
  };
  // With "ci/build" as the root, f.txt is kept because its only matching parent is the root
  // itself. x.log below the same root is excluded by "*.LOG" on its own name, and out/o.c by
  // "OUT/" on a parent that lies below the root.
  const Case cases[] = {
      {"the repository's walk: a matched directory", "", "ci/build", true, true},
      {"the repository's walk: a file through its parent", "", "ci/build/f.txt", false, true},
      {"a walk above the matched directory", "ci", "ci/build/f.txt", false, true},
      {"the matched directory as the root", "ci/build", "ci/build", true, false},
      {"a file right below that root", "ci/build", "ci/build/f.txt", false, false},
      {"a directory right below that root", "ci/build", "ci/build/sub", true, false},
      {"a file that matches itself", "ci/build", "ci/build/x.log", false, true},
      {"a matched directory below that root", "ci/build", "ci/build/out/o.c", false, true},
      {"a root deeper in the matched directory", "ci/build/sub", "ci/build/sub/f.txt", false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(repo() / c.root);
    // `parents` must be true here, since most of these roots are not the repository root and would
    // otherwise give no layer.
    const auto layer = CaseInsensitiveIgnore::build(repo() / c.root, true, true, true, false);
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->excludes(repo() / c.path, c.is_dir), c.excluded);
  }
}

TEST_F(Layer, WhenItApplies) {
  make_repo("*.log\n");
  EXPECT_TRUE(CaseInsensitiveIgnore::build(repo(), true, false, true, false));
  EXPECT_FALSE(CaseInsensitiveIgnore::build(repo(), false, false, true, false));
  fs::create_directories(repo() / "sub");
  EXPECT_TRUE(CaseInsensitiveIgnore::build(repo() / "sub", true, false, true, false));
  // With `parents` false a layer exists only for the repository root itself, so the subdirectory
  // gets none while the next call does.
  EXPECT_FALSE(CaseInsensitiveIgnore::build(repo() / "sub", true, false, false, false));
  EXPECT_TRUE(CaseInsensitiveIgnore::build(repo(), true, false, false, false));
  // The repository lies one level down, in "repo"; the search goes upward from root_ and does not
  // look there.
  EXPECT_FALSE(CaseInsensitiveIgnore::build(root_, true, true, true, false));  // no repository
  // The exclude file alone is enough.
  write("repo/.gitignore", "# nothing\n");
  // A file with only comments yields no rule, and the exclude file from git's default template
  // holds only comments too.
  EXPECT_FALSE(CaseInsensitiveIgnore::build(repo(), true, true, true, false));
  write("repo/.git/info/exclude", "*.tmp\n");
  const auto from_exclude = CaseInsensitiveIgnore::build(repo(), true, true, true, false);
  ASSERT_TRUE(from_exclude);
  EXPECT_TRUE(from_exclude->excludes(repo() / "A.TMP", false));
  git("config core.ignorecase false", "repo");
  EXPECT_FALSE(CaseInsensitiveIgnore::build(repo(), true, true, true, false));
}

TEST_F(Layer, UnreadableIndexExcludesNothing) {
  make_repo("*.log\n");
  write("repo/.git/index", "DIRC\0\0\0\x09garbage");
  const auto layer = CaseInsensitiveIgnore::build(repo(), true, true, true, true);
  // The layer exists because its rules could be read; a bad index does not undo that. Without a
  // tracked set nothing can be shown to be untracked, so even a matching file is kept.
  ASSERT_TRUE(layer);
  EXPECT_FALSE(layer->excludes(repo() / "build.log", false));
  EXPECT_EQ(layer->snapshot_fingerprint(), std::nullopt);
  EXPECT_EQ(layer->current_fingerprint(), std::nullopt);
}

TEST_F(Layer, Fingerprints) {
  make_repo("*.log\n");
  const auto a = CaseInsensitiveIgnore::frozen_snapshot(repo(), true, true, true);
  const auto b = CaseInsensitiveIgnore::frozen_snapshot(repo(), true, true, true);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->snapshot_fingerprint());
  EXPECT_EQ(a->snapshot_fingerprint(), b->snapshot_fingerprint());
  // These are debug.log and .gitignore, added by make_repo.
  EXPECT_EQ(a->snapshot_fingerprint()->count, 2U);
  EXPECT_EQ(a->current_fingerprint(), a->snapshot_fingerprint());
  git("add -f logs/kept/a.txt", "repo");
  // The add rewrote the index file, so its identity differs from the cached one and it is read
  // again.
  const auto now = a->current_fingerprint();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->count, 3U);
  EXPECT_NE(now->xor_hash, a->snapshot_fingerprint()->xor_hash);
  EXPECT_NE(now->sum_hash, a->snapshot_fingerprint()->sum_hash);
  EXPECT_EQ(a->snapshot_fingerprint()->count, 2U);  // the frozen snapshot stays as it was
}

TEST_F(Layer, ConcurrentFirstUseLoadsOnce) {
  make_repo("*.log\n");
  // Built lazily, so that the first read of the index happens inside the competing threads.
  const auto layer = CaseInsensitiveIgnore::build(repo(), true, true, true, false);
  ASSERT_TRUE(layer);
  std::atomic<int> excluded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // A thread that saw the snapshot before it was filled would find no tracked set, get false
        // and leave the total short.
        if (layer->excludes(repo() / "new.log", false)) ++excluded;
        (void)layer->current_fingerprint();
      }
    });
  }
  // All threads must end before the count is read and before the locals they hold by reference go
  // away.
  for (auto& th : threads) th.join();
  // 8 threads times 50 calls, each of which must report the untracked file as excluded.
  EXPECT_EQ(excluded.load(), 400);
}

}  // namespace
}  // namespace zorvid_core
