/*
 * Runs the directory walks on small trees built on disk and compares what they list, count and
 * print with expected values. A fixture gives each test its own directory; a test fills it, sets
 * the options, walks, and compares paths made root-relative and sorted, because worker threads
 * find entries in no fixed order. Tests of closed directories walk in a forked child without
 * root's rights and pass the answer back as text. Tests of a tree that changes during a walk
 * install a hook, which must be cleared again before the next walk. The last test checks the
 * parallel walk against a simple recursive one written separately from it.
 */
#include "discovery/walker.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <thread>

#include "text/encoding.h"

namespace zorvid_core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Owns one directory for each test: SetUp makes it empty, TearDown deletes it, and the helpers
// take paths relative to it. Code that closes a directory below the root must open it again
// itself, since TearDown restores the rights of the root alone and an ordinary user could not
// delete what lies in a closed directory.
class WalkTree : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite and test name together make the path, for example "walker.WalkTree.MaxDepth". A
    // derived fixture has another suite name, so its tests cannot meet those of this class.
    root_ = (fs::path(::testing::TempDir()) /
             ("walker." + std::string(t->test_suite_name()) + "." + t->name()))
                .string();
    // The path is the same in each run, so the remains of an interrupted run could still be there
    // and would show up as extra entries in the walk.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // With an error code these calls do not throw on a file system error, so cleaning up cannot
    // hide the result of the test itself.
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  // Parent directories are made as needed, and an existing file is replaced. The stream is binary,
  // so the size on disk is exactly text.size(), which the size-limit tests rely on; an empty text
  // gives an empty file.
  void write(const std::string& rel, std::string_view text) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  void mkdir(const std::string& rel) { fs::create_directories(fs::path(root_) / rel); }
  // Plain joining, without normalizing, gives the form in which the walks report paths: the root,
  // a slash, the path below it. Link loops and hook paths are compared with it byte for byte.
  std::string p(const std::string& rel) const { return root_ + "/" + rel; }
  // Paths of `list` relative to the root, sorted.
  std::vector<std::string> rel(std::vector<std::string> list) const {
    // The prefix is always root_, even when a test walks a directory below it: walking "sub" still
    // gives "sub/c.txt". The root's own path must not be in the list, because cutting one
    // character past its end throws.
    for (auto& s : list) {
      EXPECT_TRUE(s.starts_with(root_ + "/")) << s;
      s = s.substr(root_.size() + 1);
    }
    std::sort(list.begin(), list.end());
    return list;
  }

  // Root reads every directory, so a test of an unreadable one walks as the user nobody in a
  // child process (walked_as_nobody); run by any other user it walks in this process. Why
  // nobody cannot reach the tree, or none.
  std::optional<std::string> nobody_cannot_walk() {
    // For an ordinary user the closed directories already fail to open, so nothing needs preparing
    // and no value is returned, which means that the walk can go ahead.
    if (::geteuid() != 0) return std::nullopt;
    // The child must be able to list the root itself; otherwise the whole walk would fail there
    // and not at the directory that the test has closed.
    fs::permissions(root_, fs::perms::all, fs::perm_options::add);
    // Passing through a directory needs only its search permission, so that is the one bit checked
    // on each ancestor below "/". A temporary directory under one with mode 0700 gives a reason
    // here, since its last digit lacks the bit.
    for (fs::path d = fs::path(root_).parent_path(); d != d.root_path(); d = d.parent_path()) {
      struct stat st {};
      if (::stat(d.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) {
        return "an ancestor of the temporary directory is closed to other users: " + d.string();
      }
    }
    return std::nullopt;
  }

  // What `walk` answers, run as nobody when this process is root.
  std::string walked_as_nobody(const std::function<std::string()>& walk) {
    // The child works on a copy of this process's memory, so variables changed inside the walk
    // stay unchanged here and only the returned text comes back. A failed expectation inside it
    // does not count in this process either, so callers put all they want checked into the string.
    if (::geteuid() != 0) return walk();
    int pipefd[2];
    if (::pipe(pipefd) != 0) {
      ADD_FAILURE() << "no pipe";
      return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipefd[0]);
      // The group goes first: once the user id has been given up, the process no longer has the
      // right to change its group. A failure leaves with status 3, which the parent turns into a
      // test failure instead of letting a walk as root pass for one without rights.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
      const std::string out = walk();
      [[maybe_unused]] auto n = ::write(pipefd[1], out.data(), out.size());
      // Leaves without running exit handlers or flushing the output buffers copied from the
      // parent, which would otherwise print the parent's pending output twice.
      _exit(0);
    }
    ::close(pipefd[1]);
    std::string out;
    char buf[512];
    // Reading goes on until the child closes its end, and only then is it waited for. The other
    // way round, a child with more text than the pipe holds would block in its write while the
    // parent waits for it to finish. The parent's own write end has to be closed before this, or
    // the end of the data would never arrive.
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, buf + n);
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "could not drop privileges";
    return out;
  }

  // Has no trailing slash, since rel and p both add the separator themselves.
  std::string root_;
};

TEST(WalkThreadCount, Rule) {
  EXPECT_EQ(walk_thread_count(0), 1u) << "0 counts as 1";
  EXPECT_EQ(walk_thread_count(7), 7u);
  EXPECT_EQ(walk_thread_count(40), 40u) << "a given count is not capped";
  // The automatic value depends on the machine that runs the test, so only its bounds can be
  // checked.
  const std::size_t automatic = walk_thread_count(std::nullopt);
  EXPECT_GE(automatic, 1u);
  EXPECT_LE(automatic, 12u);
}

TEST(IsBinaryExtension, Table) {
  struct Case {
    const char* path;
    bool binary;
  };
  // Just the last extension of the last path component counts: "a.tar.gz" is judged by gz,
  // "z.png.txt" by txt, and the dot in "dir.png/file" belongs to a directory. "a." has an empty
  // extension, and the non-ASCII one must come through the lower-casing without matching anything.
  const Case cases[] = {
      {"x.SQLITE3", true},     {"dir/y.Jpeg", true}, {".png", false},
      {"z.png.txt", false},    {"a.o", true},        {"noext", false},
      {"dir.png/file", false}, {"a.tar.gz", true},   {"weird.p\xC3\xA9", false},
      {"a.", false},           {"a.woff2", true},    {"a.docx", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_binary_extension(c.path), c.binary);
  }
}

TEST(Utf8Lossy, ReplacesMaximalInvalidSequences) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // One replacement stands for the longest start of a sequence that could still have become valid.
  // E2 82 is such a start, so both bytes give one. After ED the byte A0 is not allowed, so no
  // start longer than one byte exists and each of the three bytes gives its own; C0 can never
  // begin a sequence, so C0 AF gives two.
  const Case cases[] = {
      {"ascii", "abc", "abc"},
      {"valid two and four byte", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a\xEF\xBF\xBDz"},
      {"truncated three-byte sequence is one replacement", "\xE2\x82z", "\xEF\xBF\xBDz"},
      {"surrogate encoding is invalid", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"invalid at the end", "ab\xF0\x9F", "ab\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lossy_utf8_into(c.in, nullptr), c.out);
  }
}

TEST(DisplayIgnoreError, Forms) {
  struct Case {
    const char* name;
    IgnoreError error;
    const char* root;
    const char* shown;
  };
  const Case cases[] = {
      {"below the root",
       {"/r/sub/.gitignore", 2, "bad glob"},
       "/r",
       "sub/.gitignore: line 2: bad glob"},
      {"root with trailing slash", {"/r/.ignore", 0, "oops"}, "/r/", ".ignore: oops"},
      {"outside the root",
       {"/elsewhere/.gitignore", 0, "oops"},
       "/r",
       "/elsewhere/.gitignore: oops"},
      {"a sibling sharing a prefix is outside",
       {"/rx/.ignore", 0, "oops"},
       "/r",
       "/rx/.ignore: oops"},
      {"verbatim prefix dropped", {"\\\\?\\C:\\x", 0, "oops"}, "/r", "C:\\x: oops"},
      {"verbatim UNC prefix shortened",
       {"\\\\?\\UNC\\srv\\x", 0, "oops"},
       "/r",
       "\\\\srv\\x: oops"},
      {"no path", {"", 0, "just text"}, "/r", "just text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_ignore_error(c.error, c.root), c.shown);
  }
}

// The extension is looked at before the size. With a limit of 10, a.png (20 bytes) counts as
// binary and not as too large, so too_large is 1 for a.txt alone. small.gif is within the limit
// and so appears in all_files, although it is counted as binary too.
TEST_F(WalkTree, SizeLimitAndBinaryCounters) {
  write("a.png", std::string(20, 'x'));
  write("a.txt", std::string(20, 'x'));
  write("small.txt", "hi");
  write("small.gif", "hi");
  WalkOptions o;
  o.max_filesize = 10;
  WalkResult r = walk_dir(root_, o);
  EXPECT_THAT(rel(r.files), ElementsAre("small.txt"));
  EXPECT_THAT(rel(r.all_files), ElementsAre("small.gif", "small.txt"));
  EXPECT_EQ(r.binary_skipped, 2u) << "a.png above the limit and small.gif";
  EXPECT_EQ(r.too_large, 1u) << "a.txt above the limit";
  EXPECT_EQ(r.errors, 0u);
}

TEST_F(WalkTree, IncludeBinary) {
  write("a.PNG", "x");
  WalkOptions o;
  WalkResult r = walk_dir(root_, o);
  EXPECT_TRUE(r.files.empty());
  EXPECT_THAT(rel(r.all_files), ElementsAre("a.PNG"));
  EXPECT_EQ(r.binary_skipped, 1u);
  // Including binary files moves a.PNG into `files`, and it is then no longer counted as skipped:
  // the counter tells what was left out, not how many binary files exist.
  o.include_binary = true;
  r = walk_dir(root_, o);
  EXPECT_THAT(rel(r.files), ElementsAre("a.PNG"));
  EXPECT_EQ(r.binary_skipped, 0u);
}

// The limit is inclusive: a file of exactly kLimit bytes is listed, and one byte more makes it too
// large.
TEST_F(WalkTree, SparseFileAtTheLimit) {
  constexpr std::uint64_t kLimit = 67108864;
  for (auto [name, size] : {std::pair{"exact.txt", kLimit}, std::pair{"over.txt", kLimit + 1}}) {
    int fd = ::open(p(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Setting the length without writing gives a file with a hole, so two files of 64 MiB cost
    // almost no time or disk space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  WalkOptions o;
  o.max_filesize = kLimit;
  WalkResult r = walk_dir(root_, o);
  EXPECT_THAT(rel(r.files), ElementsAre("exact.txt"));
  EXPECT_EQ(r.too_large, 1u);
}

// Both filters compare whole names, not prefixes: node_modules_old stays although node_modules is
// excluded, and .zorvidx stays although .zorvid is skipped. An excluded name counts at any depth
// below the root, while a skip path means one place.
TEST_F(WalkTree, ExcludeDirNamesAndSkipPaths) {
  write("node_modules/a.txt", "x");
  write("src/node_modules/b.txt", "x");
  write("node_modules_old/c.txt", "x");
  write(".zorvid/meta.json", "x");
  write(".zorvidx/d.txt", "x");
  WalkOptions o;
  // Dot-named entries are walked here, so that the absence of .zorvid can only come from
  // skip_paths.
  o.hidden = true;
  o.exclude_dir_names = {"node_modules"};
  o.skip_paths = {root_ + "/.zorvid"};
  WalkResult r = walk_dir(root_, o);
  EXPECT_THAT(rel(r.files), ElementsAre(".zorvidx/d.txt", "node_modules_old/c.txt"));

  // Excluding the root's own name must change nothing. With the skip paths cleared, all five files
  // written above are found again.
  o.exclude_dir_names = {fs::path(root_).filename().string()};
  o.skip_paths.clear();
  EXPECT_EQ(walk_dir(root_, o).files.size(), 5u) << "the root itself is never excluded by name";

  // The path is spelled differently from the root but names the same directory, so the comparison
  // cannot be one of plain strings.
  o.skip_paths = {root_ + "/./"};
  EXPECT_TRUE(walk_dir(root_, o).files.empty()) << "a root at a skip path walks nothing";
}

// A dot-named directory hides everything below it: src/.cache/b.txt has an ordinary name but is
// only found once hidden entries are walked.
TEST_F(WalkTree, HiddenEntries) {
  write(".env", "x");
  write(".config/a.txt", "x");
  write("src/.cache/b.txt", "x");
  write("src/c.txt", "x");
  WalkOptions o;
  EXPECT_THAT(rel(walk_dir(root_, o).files), ElementsAre("src/c.txt"));
  o.hidden = true;
  EXPECT_THAT(rel(walk_dir(root_, o).files),
              ElementsAre(".config/a.txt", ".env", "src/.cache/b.txt", "src/c.txt"));
}

TEST_F(WalkTree, VisibilityRecordAndCollectedIgnoreFiles) {
  write(".env", "x");
  write("src/.cache/b.txt", "x");
  write("src/.gitignore", "");
  write("src/c.txt", "x");
  write("d/.ignore", "");
  WalkOptions o;
  o.hidden = true;
  WalkResult plain = walk_dir(root_, o);
  EXPECT_TRUE(plain.visibility.empty()) << "nothing recorded without collect_visibility";
  EXPECT_TRUE(plain.gitignore_files.empty());
  EXPECT_TRUE(plain.dot_ignore_files.empty());

  o.collect_visibility = true;
  WalkResult r = walk_dir(root_, o);
  // The flag in the map tells a directory (true) from a file (false). src/.cache stands for its
  // whole content, so b.txt below it has no entry of its own.
  EXPECT_EQ(
      r.visibility.hidden(),
      (PathVisibility::Map{
          {".env", false}, {"d/.ignore", false}, {"src/.cache", true}, {"src/.gitignore", false}}));
  // Ignore files are collected even when they are empty, and src/.gitignore even though no
  // repository is here to make its rules count.
  EXPECT_THAT(rel(r.gitignore_files), ElementsAre("src/.gitignore"));
  EXPECT_THAT(rel(r.dot_ignore_files), ElementsAre("d/.ignore"));
}

// A metadata walk may leave its visibility unfiltered for a caller that builds the matcher of
// the walk's ignore files anyway: applying that matcher gives what the walk gives by itself.
TEST_F(WalkTree, MetaWalkVisibilityLeftUnfilteredForTheCallersMatcher) {
  // The empty .git directory makes the .gitignore files count. Their negated rules take .env,
  // .config and src/.local out of the record; .secret and src/.other match no rule and stay in it.
  mkdir(".git");
  write(".gitignore", "!.env\n!.config/\n");
  write(".env", "x");
  write(".secret", "x");
  write(".config/a.txt", "x");
  write("src/.gitignore", "!.local\n");
  write("src/.local", "x");
  write("src/.other", "x");
  MetaWalkOptions o;
  const MetaWalkResult filtered = walk_file_metadata(root_, o);
  EXPECT_EQ(filtered.visibility.hidden(), (PathVisibility::Map{{".git", true},
                                                               {".gitignore", false},
                                                               {".secret", false},
                                                               {"src/.gitignore", false},
                                                               {"src/.other", false}}));

  o.unfiltered_visibility = true;
  MetaWalkResult unfiltered = walk_file_metadata(root_, o);
  EXPECT_TRUE(unfiltered.visibility.hidden().contains(".env"));
  EXPECT_TRUE(unfiltered.visibility.hidden().contains("src/.local"));
  // The matcher is built from the three lists of the same walk. repo_roots has to be among them:
  // false means that a repository is required, and without its root the rules of the .gitignore
  // files would not apply.
  const auto matcher = build_gitignore_matcher_from_files_with_ignorecase(
      root_, unfiltered.gitignore_files, unfiltered.dot_ignore_files, unfiltered.repo_roots, false,
      nullptr);
  ASSERT_TRUE(matcher.has_value());
  unfiltered.visibility.apply_ignore_rules(*matcher);
  EXPECT_EQ(unfiltered.visibility.hidden(), filtered.visibility.hidden());
}

// The root is depth 0 and its direct entries are depth 1. A limit of 1 therefore lists a.txt but
// not d1/b.txt, which lies at depth 2, and a limit of 0 lists nothing at all.
TEST_F(WalkTree, MaxDepth) {
  write("a.txt", "x");
  write("d1/b.txt", "x");
  write("d1/d2/c.txt", "x");
  WalkOptions o;
  o.max_depth = 0;
  EXPECT_TRUE(walk_dir(root_, o).files.empty());
  o.max_depth = 1;
  EXPECT_THAT(rel(walk_dir(root_, o).files), ElementsAre("a.txt"));
  o.max_depth = 2;
  EXPECT_THAT(rel(walk_dir(root_, o).files), ElementsAre("a.txt", "d1/b.txt"));
}

// A followed link gives its target a second path, and both are listed: real/a.txt and
// link_dir/a.txt are one file on disk. The broken link becomes an error only when links are
// followed, because only then is its target looked up.
TEST_F(WalkTree, SymlinksFollowedOnlyWhenAsked) {
  write("real/a.txt", "x");
  write("target.txt", "x");
  fs::create_directory_symlink("real", p("link_dir"));
  fs::create_symlink("target.txt", p("link_file.txt"));
  fs::create_symlink("missing", p("broken"));
  WalkOptions o;
  WalkResult r = walk_dir(root_, o);
  EXPECT_THAT(rel(r.files), ElementsAre("real/a.txt", "target.txt"));
  EXPECT_EQ(r.errors, 0u) << "links that are not followed are passed over";

  o.follow = true;
  r = walk_dir(root_, o);
  EXPECT_THAT(rel(r.files),
              ElementsAre("link_dir/a.txt", "link_file.txt", "real/a.txt", "target.txt"));
  EXPECT_EQ(r.errors, 1u) << "the broken link";
}

TEST_F(WalkTree, SymlinkLoopIsReportedNotFollowed) {
  write("a/b/f.txt", "x");
  // A relative link target starts at the directory that holds the link, so ".." in a/b leads to a.
  // The second link leads to the root by its full path, which covers a loop back to where the walk
  // began.
  fs::create_directory_symlink("..", p("a/b/up"));
  fs::create_directory_symlink(root_, p("a/root"));
  WalkOptions o;
  o.follow = true;
  WalkResult r = walk_dir(root_, o);
  EXPECT_THAT(rel(r.files), ElementsAre("a/b/f.txt"));
  EXPECT_EQ(r.errors, 2u);
  // Each loop is listed with the directory it leads back to, for the caller to name; neither
  // is an unreadable entry.
  EXPECT_THAT(r.loops, ElementsAre(LinkLoop{p("a/b/up"), p("a")}, LinkLoop{p("a/root"), root_}));
  EXPECT_THAT(r.failures, IsEmpty());
  // The name filter applies to followed links too and before the loop check, so a/b/up is neither
  // reported nor counted and the error for a/root is the only one left.
  o.exclude_dir_names = {"up"};
  EXPECT_EQ(walk_dir(root_, o).errors, 1u) << "a link of an excluded name is left out unreported";

  // The lower layer names the loop.
  struct Collect : WalkVisitor {
    // The visitors are made by a factory and used by worker threads, so they hold pointers to one
    // shared list and to the mutex that guards it. Both are locals of the test and live until the
    // walk has joined its threads.
    std::mutex* m;
    std::vector<std::string>* messages;
    WalkAction visit(const WalkEntry&) override { return WalkAction::Continue; }
    void failure(const WalkFailure& f) override {
      std::lock_guard lock(*m);
      messages->push_back(f.message);
    }
  };
  std::mutex m;
  std::vector<std::string> messages;
  DirWalkConfig config;
  config.follow_links = true;
  config.threads = 3;
  run_dir_walk(root_, config, [&] {
    auto c = std::make_unique<Collect>();
    c->m = &m;
    c->messages = &messages;
    return c;
  });
  EXPECT_THAT(messages,
              UnorderedElementsAre(
                  "File system loop found: " + p("a/b/up") + " points to an ancestor " + p("a"),
                  "File system loop found: " + p("a/root") + " points to an ancestor " + root_));
}

// An exception on one worker ends the walk on every thread and reaches the caller, instead of
// ending the process (or leaving the other workers waiting for its directories).
TEST_F(WalkTree, ExceptionOnAWorkerReachesTheCaller) {
  // Makes 30 directories of seven entries each: the directory, its sub and five files. With the
  // root that is 211 visits for a complete walk, the number used as the bound below.
  for (int d = 0; d < 30; ++d) {
    for (int f = 0; f < 5; ++f) write("d" + std::to_string(d) + "/sub/f" + std::to_string(f), "x");
  }
  struct Throwing : WalkVisitor {
    std::atomic<int>* visits;
    WalkAction visit(const WalkEntry&) override {
      // The counter is shared by all workers and fetch_add returns the old value, so exactly one
      // visit, the 41st, throws, whichever thread makes it.
      if (visits->fetch_add(1) == 40) throw std::bad_alloc();
      return WalkAction::Continue;
    }
    void failure(const WalkFailure&) override {}
  };
  // With one thread the exception comes from the sole worker; with four, others may be waiting for
  // work and have to be woken for the call to return at all.
  for (const std::size_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    std::atomic<int> visits{0};
    DirWalkConfig config;
    config.threads = threads;
    EXPECT_THROW(run_dir_walk(root_, config,
                              [&] {
                                auto v = std::make_unique<Throwing>();
                                v->visits = &visits;
                                return v;
                              }),
                 std::bad_alloc);
    EXPECT_LT(visits.load(), 30 * 7 + 1) << "the walk stopped early";
  }
}

// An entry that vanishes below the root is passed over in silence, but a root that does not exist
// is an error, so the caller can tell it from an empty directory.
TEST_F(WalkTree, MissingRootIsOneError) {
  WalkResult r = walk_dir(root_ + "/missing", WalkOptions{});
  EXPECT_TRUE(r.files.empty());
  EXPECT_EQ(r.errors, 1u);
}

TEST_F(WalkTree, RootMayBeAFile) {
  write("only.txt", "x");
  WalkResult r = walk_dir(p("only.txt"), WalkOptions{});
  EXPECT_THAT(r.files, ElementsAre(p("only.txt")));
}

TEST_F(WalkTree, UnreadableDirectoryCountsAsError) {
  if (auto why = nobody_cannot_walk()) GTEST_SKIP() << *why;
  write("open/a.txt", "x");
  write("closed/b.txt", "x");
  // The mode takes away every right, so the directory is seen when its parent is listed but cannot
  // be opened. It is opened again before the expectation, so that cleaning up works whatever the
  // result.
  fs::permissions(p("closed"), fs::perms::none);
  const std::string walked = walked_as_nobody([&] {
    WalkResult r = walk_dir(root_, WalkOptions{});
    return std::to_string(r.errors) + " " + std::to_string(r.files.size());
  });
  fs::permissions(p("closed"), fs::perms::owner_all);
  EXPECT_EQ(walked, "1 1") << "one error for closed/, one file from open/";
}

// The tree changes while it is walked, at a known step of the walk (the walk's test hook): an
// entry gone by the time the walk reaches it is not in the tree, so no walk counts, lists or
// names it (a build removing its temporary directories would otherwise leave an index build's
// hidden-file coverage incomplete, make the server's stale check give up, and have a search
// report files that no longer exist). Entries that are there and cannot be read still count.
struct ChangingTreeCase {
  const char* name;
  // Path and content; a path ending in "/" is a directory, content "->x" a link to x.
  std::vector<std::pair<std::string, std::string>> tree;
  std::vector<std::string> closed;  // directories no one may read; walked as nobody
  // Where the tree changes (the step and the path below the root), and how.
  WalkStep step = WalkStep::Listed;
  std::string at;
  // An empty function means that the tree stays as built; no hook is installed then, and `step`
  // and `at` are not looked at.
  std::function<void(const std::string& root)> change;
  bool follow = false;
  std::vector<std::string> files;     // text files found, below the root
  std::uint64_t errors = 0;           // as every walk counts them
  std::vector<std::string> failures;  // "path below the root: reason"
};

TEST_F(WalkTree, EntriesGoneWhenTheWalkReachesThemAreNotInTheTree) {
  const auto rm = [](const std::string& path) {
    // The path is captured by value because the returned function is stored in a row and called
    // long after the argument of rm has gone.
    return [path](const std::string& root) { fs::remove_all(root + "/" + path); };
  };
  const std::string denied = "Permission denied (os error 13)";
  // The rows with a change expect no error and no failure; those with nullptr hold something that
  // stays unreadable and expect one error. The loop row counts its error but lists no failure,
  // since loops are kept apart. In the ignore file row the rule "x" would hide sub/x, but the file
  // is gone before it can be read, so sub/x is listed.
  const ChangingTreeCase cases[] = {
      {"directory removed between listing and opening",
       {{"keep/a.txt", "x"}, {"gone/b.txt", "x"}},
       {},
       WalkStep::Listed,
       "gone",
       rm("gone"),
       false,
       {"keep/a.txt"},
       0,
       {}},
      {"open directory removed before it is read",
       {{"keep/a.txt", "x"}, {"gone/b.txt", "x"}, {"gone/sub/c.txt", "x"}},
       {},
       WalkStep::Opened,
       "gone",
       rm("gone"),
       false,
       {"keep/a.txt"},
       0,
       {}},
      {"file removed before its metadata is read",
       {{"keep/a.txt", "x"}, {"gone.txt", "x"}},
       {},
       WalkStep::Listed,
       "gone.txt",
       rm("gone.txt"),
       false,
       {"keep/a.txt"},
       0,
       {}},
      {"directory replaced by a file before it is opened",
       {{"keep/a.txt", "x"}, {"sub/b.txt", "x"}},
       {},
       WalkStep::Listed,
       "sub",
       [](const std::string& root) {
         // The entry was listed as a directory and is a plain file when it is opened. It must not
         // turn up as a text file either: the expected list holds keep/a.txt alone.
         fs::remove_all(root + "/sub");
         std::ofstream(root + "/sub") << "x";
       },
       false,
       {"keep/a.txt"},
       0,
       {}},
      {"directory replaced by a link before it is opened",
       {{"keep/a.txt", "x"}, {"sub/b.txt", "x"}},
       {},
       WalkStep::Listed,
       "sub",
       [](const std::string& root) {
         // If the walk opened the new link, the content of keep would be listed a second time as
         // sub/a.txt although links are not followed.
         fs::remove_all(root + "/sub");
         fs::create_directory_symlink("keep", root + "/sub");
       },
       false,
       {"keep/a.txt"},
       0,
       {}},
      {"ignore file removed after its directory is read",
       {{"sub/.ignore", "x\n"}, {"sub/x", "x"}, {"sub/y.txt", "x"}},
       {},
       WalkStep::Read,
       "sub",
       rm("sub/.ignore"),
       false,
       {"sub/x", "sub/y.txt"},
       0,
       {}},
      {"followed link removed before its target is looked up",
       {{"keep/a.txt", "x"}, {"link", "->keep"}},
       {},
       WalkStep::Listed,
       "link",
       rm("link"),
       true,
       {"keep/a.txt"},
       0,
       {}},
      {"unreadable directory still counts",
       {{"open/a.txt", "x"}, {"closed/b.txt", "x"}},
       {"closed"},
       WalkStep::Listed,
       "",
       nullptr,
       false,
       {"open/a.txt"},
       1,
       {"closed: " + denied}},
      {"followed link that leads nowhere still counts",
       {{"keep/a.txt", "x"}, {"broken", "->missing"}},
       {},
       WalkStep::Listed,
       "",
       nullptr,
       true,
       {"keep/a.txt"},
       1,
       {"broken: No such file or directory (os error 2)"}},
      {"followed link loop still counts",
       {{"a/f.txt", "x"}, {"a/up", "->.."}},
       {},
       WalkStep::Listed,
       "",
       nullptr,
       true,
       {"a/f.txt"},
       1,
       {}},
  };

  // Builds the tree anew before each walk, since the change made during the one before has used it
  // up.
  const auto make_tree = [&](const ChangingTreeCase& c) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& [path, content] : c.tree) {
      if (path.back() == '/') {
        mkdir(path);
      } else if (content.starts_with("->")) {
        fs::create_directories(fs::path(p(path)).parent_path());
        fs::create_symlink(content.substr(2), p(path));
      } else {
        write(path, content);
      }
    }
    // Closing comes last: an ordinary user could not create the files inside a directory that is
    // already closed.
    for (const auto& dir : c.closed) fs::permissions(p(dir), fs::perms::none);
  };
  const auto arm = [&](const ChangingTreeCase& c) {
    if (!c.change) return;
    // The hook can run on several worker threads and can see the same step again, so the exchange
    // lets only the first call make the change. The flag is held by shared pointer so that copies
    // of the hook share it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    set_walk_hook_for_tests(
        [&c, done, at = p(c.at), root = root_](WalkStep step, std::string_view path) {
          // The hook is given the path as walked, so `at` is compared with the root in front. The
          // row itself is captured by reference, which is fine as long as the hook is removed
          // before the row goes.
          if (step == c.step && path == at && !done->exchange(true)) c.change(root);
        });
  };
  const auto below = [&](const std::vector<std::string>& paths) {
    std::string out;
    for (const std::string& path : rel(paths)) out += path + " ";
    return out;
  };
  const auto listed = [](const std::vector<UnreadableEntry>& failures, const std::string& root) {
    // Keeps the order of the list as it came, so the comparison also checks that failures arrive
    // in path order.
    std::string out;
    for (const auto& f : failures) out += f.path.substr(root.size() + 1) + ": " + f.reason + " ";
    return out;
  };
  // One walk of a fresh tree, as nobody for a row with closed directories: what it found and
  // what it printed.
  const auto walked = [&](const ChangingTreeCase& c, const std::function<std::string()>& walk) {
    // The tree is built before the hook is armed, and the hook is armed before any fork, so that a
    // child inherits it. Standard error is redirected at the descriptor, so messages printed by a
    // child are captured as well.
    make_tree(c);
    arm(c);
    ::testing::internal::CaptureStderr();
    const std::string found = c.closed.empty() ? walk() : walked_as_nobody(walk);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // Removed at once, because the hook is global: left in place it would fire in later walks with
    // references to a row that no longer exists.
    set_walk_hook_for_tests(nullptr);
    for (const auto& dir : c.closed) fs::permissions(p(dir), fs::perms::owner_all);
    return found + "messages: " + printed;
  };

  for (const ChangingTreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A row that cannot run as nobody is reported as a failure, and the loop goes on with the next
    // one; skipping here would end the whole test and lose the remaining rows.
    if (!c.closed.empty()) {
      if (auto why = nobody_cannot_walk()) {
        ADD_FAILURE() << "cannot walk as nobody: " << *why;
        continue;
      }
    }
    std::vector<std::string> files;
    // The expected names get the root in front because `below` cuts it off again; both sides thus
    // go through the same sorting and formatting.
    for (const auto& f : c.files) files.push_back(p(f));
    std::string failures;
    for (const auto& f : c.failures) failures += f + " ";
    const std::string errors = "errors: " + std::to_string(c.errors) + " ";

    WalkOptions o;
    o.max_filesize = 1 << 20;  // so that each file's metadata is read
    o.follow = c.follow;
    o.threads = 2;
    // All results of a walk are compared as one text. For the first row it is "files: keep/a.txt
    // errors: 0 failures: messages: ", and the empty part after "messages: " means that nothing
    // was printed about the vanished entry.
    EXPECT_EQ(walked(c,
                     [&] {
                       const WalkResult r = walk_dir(root_, o);
                       return "files: " + below(r.files) + "errors: " + std::to_string(r.errors) +
                              " failures: " + listed(r.failures, root_);
                     }),
              "files: " + below(files) + errors + "failures: " + failures + "messages: ")
        << "walk_dir";
    // The counting walk keeps no lists, so the number of files stands in for their names; its
    // errors must agree with those of walk_dir.
    EXPECT_EQ(walked(c,
                     [&] {
                       const WalkCounts n = count_dir(root_, o);
                       return "files: " + std::to_string(n.text_files) +
                              " errors: " + std::to_string(n.errors) + " ";
                     }),
              "files: " + std::to_string(files.size()) + " " + errors + "messages: ")
        << "count_dir";
    if (c.follow) continue;  // the metadata walk never follows links
    EXPECT_EQ(walked(c,
                     [&] {
                       const MetaWalkResult r = walk_file_metadata(root_, MetaWalkOptions{});
                       std::vector<std::string> paths;
                       // The metadata walk gives paths relative to the root, so the root is put
                       // back before `below`, which expects it.
                       for (const FileMeta& f : r.files) paths.push_back(p(f.path));
                       return "files: " + below(paths) + "errors: " + std::to_string(r.errors) +
                              " failures: " + listed(r.failures, root_);
                     }),
              "files: " + below(files) + errors + "failures: " + failures + "messages: ")
        << "walk_file_metadata";
  }
}

// A directory left out by name is never opened: one that the walk cannot read is no failure
// and nothing below it is listed, in every walk that takes the names, a link of that name
// followed included. The same walks without the names fail on each, which shows that the
// directories are closed to the walk.
TEST_F(WalkTree, ExcludedUnreadableDirectoryIsNeverOpened) {
  if (auto why = nobody_cannot_walk()) GTEST_SKIP() << *why;
  write("src/a.txt", "x");
  write("db/data.txt", "x");
  write("src/db/b.txt", "x");
  write("src/db_old/c.txt", "x");
  mkdir("lib");
  // The target starts from lib, so lib/db leads to the closed db. It gives a third way to reach a
  // closed directory, used only when links are followed.
  fs::create_directory_symlink("../db", p("lib/db"));
  const char* const closed[] = {"db", "src/db"};
  for (const char* dir : closed) fs::permissions(p(dir), fs::perms::none);

  // A walk's errors, the entries it could not read and its text files, relative to the root.
  const auto summary = [&](std::uint64_t errors, const std::vector<UnreadableEntry>& failures,
                           std::vector<std::string> files) {
    // Each entry is followed by a comma, the last one too, for example "errors=0 unreadable=[]
    // files=[src/a.txt,src/db_old/c.txt,]". The expected texts below are put together in the same
    // form.
    std::string text = "errors=" + std::to_string(errors) + " unreadable=[";
    for (const UnreadableEntry& f : failures) {
      text += f.path.substr(root_.size() + 1) + ": " + f.reason + ",";
    }
    text += "] files=[";
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) text += f + ",";
    return text + "]";
  };
  const auto walk_paths = [&](const std::vector<std::string>& exclude, bool follow) {
    WalkOptions o;
    o.exclude_dir_names = exclude;
    o.follow = follow;
    o.threads = 4;
    const WalkResult r = walk_dir(root_, o);
    return summary(r.errors, r.failures, rel(r.files));
  };
  const auto walk_metadata = [&](const std::vector<std::string>& exclude) {
    // This walk has no switch for following links, so lib/db never adds an error here: without the
    // names it reports two closed directories, as the file walk that does not follow links does.
    MetaWalkOptions o;
    o.exclude_dir_names = exclude;
    const MetaWalkResult r = walk_file_metadata(root_, o);
    std::vector<std::string> files;
    for (const FileMeta& f : r.files) files.push_back(f.path);
    return summary(r.errors, r.failures, files);
  };
  const auto count = [&](const std::vector<std::string>& exclude) {
    WalkOptions o;
    o.exclude_dir_names = exclude;
    const WalkCounts c = count_dir(root_, o);
    return "errors=" + std::to_string(c.errors) + " files=" + std::to_string(c.text_files);
  };
  struct Row {
    const char* name;
    std::vector<std::string> exclude;
    std::function<std::string(const std::vector<std::string>&)> walk;
    std::string walked;
  };
  const std::string denied = "Permission denied (os error 13),";
  const std::string found = "files=[src/a.txt,src/db_old/c.txt,]";
  // Each walk appears twice, with and without the name "db". The file list is the same both times,
  // so the difference lies in the errors alone: two for db and src/db, and three when the link
  // lib/db is followed. src/db_old is found throughout, because names must match exactly.
  const Row rows[] = {
      {"file walk",
       {"db"},
       [&](const auto& exclude) { return walk_paths(exclude, false); },
       "errors=0 unreadable=[] " + found},
      {"file walk, no names",
       {},
       [&](const auto& exclude) { return walk_paths(exclude, false); },
       "errors=2 unreadable=[db: " + denied + "src/db: " + denied + "] " + found},
      {"file walk following links",
       {"db"},
       [&](const auto& exclude) { return walk_paths(exclude, true); },
       "errors=0 unreadable=[] " + found},
      {"file walk following links, no names",
       {},
       [&](const auto& exclude) { return walk_paths(exclude, true); },
       "errors=3 unreadable=[db: " + denied + "lib/db: " + denied + "src/db: " + denied + "] " +
           found},
      {"counting walk", {"db"}, count, "errors=0 files=2"},
      {"counting walk, no names", {}, count, "errors=2 files=2"},
      {"metadata walk", {"db"}, walk_metadata, "errors=0 unreadable=[] " + found},
      {"metadata walk, no names",
       {},
       walk_metadata,
       "errors=2 unreadable=[db: " + denied + "src/db: " + denied + "] " + found},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The names are passed in as an argument, so one walk function serves both of its rows, and as
    // root each row gets a child process of its own.
    EXPECT_EQ(walked_as_nobody([&] { return row.walk(row.exclude); }), row.walked);
  }
  for (const char* dir : closed) fs::permissions(p(dir), fs::perms::owner_all);
}

TEST_F(WalkTree, OneFileSystemDoesNotDescendIntoOtherDevices) {
  struct stat tmp {
  }, shm{};
  if (::stat(root_.c_str(), &tmp) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      tmp.st_dev == shm.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on another file system than the temporary directory";
  }
  // This directory lies outside the root, so it needs a name of its own, made from the process id,
  // and has to be removed by hand at the end of the test.
  fs::path other = fs::path("/dev/shm") / ("zorvid-walker-" + std::to_string(::getpid()));
  fs::create_directories(other);
  std::ofstream(other / "far.txt") << "x";
  write("near.txt", "x");
  fs::create_directory_symlink(other, p("mnt"));
  WalkOptions o;
  // The other file system is reached through a link, so links must be followed; without that the
  // limit would have nothing to stop.
  o.follow = true;
  EXPECT_THAT(rel(walk_dir(root_, o).files), ElementsAre("mnt/far.txt", "near.txt"));
  o.one_file_system = true;
  EXPECT_THAT(rel(walk_dir(root_, o).files), ElementsAre("near.txt"));
  fs::remove_all(other);
}

TEST_F(WalkTree, ThreadCountsGiveTheSameFiles) {
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 5; ++f) {
      write("d" + std::to_string(d) + "/s/f" + std::to_string(f) + ".txt", "x");
    }
  }
  WalkOptions o;
  o.threads = 0;
  // A count of 0 runs one worker, which gives the reference list of 20 times 5 paths. The lists
  // are sorted before they are compared, since eight workers finish in varying order.
  auto one = rel(walk_dir(root_, o).files);
  EXPECT_EQ(one.size(), 100u);
  o.threads = 8;
  EXPECT_EQ(rel(walk_dir(root_, o).files), one);
}

// With a file sink the text files come in batches while the walk runs, each once, and
// nothing is listed; a sink that refuses ends the walk before it has seen the tree.
TEST_F(WalkTree, FileSinkTakesTheFilesAndCanEndTheWalk) {
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 40; ++f) {
      write("d" + std::to_string(d) + "/s/f" + std::to_string(f) + ".txt", "x");
    }
  }
  // One binary file among the 1600 text files shows that the counters are still filled when the
  // files go to a sink.
  write("d0/image.png", "x");
  WalkOptions o;
  o.threads = 4;
  const auto listed = rel(walk_dir(root_, o).files);
  ASSERT_EQ(listed.size(), 1600u);

  std::mutex mutex;
  std::vector<std::string> taken;
  std::size_t batches = 0;
  o.file_sink = [&](std::vector<std::string>& batch) {
    // The sink runs on several worker threads at once, so the shared list and the counter need a
    // lock. Moving the strings out is allowed, as the batch is cleared after the call.
    std::lock_guard lock(mutex);
    EXPECT_FALSE(batch.empty());
    ++batches;
    for (std::string& path : batch) taken.push_back(std::move(path));
    return true;
  };
  const WalkResult streamed = walk_dir(root_, o);
  EXPECT_TRUE(streamed.files.empty());
  EXPECT_TRUE(streamed.all_files.empty());
  EXPECT_EQ(streamed.binary_skipped, 1u);
  EXPECT_EQ(rel(taken), listed);
  // Four threads that handed over everything at their end would make at most four batches, so a
  // fifth proves that files arrive during the walk.
  EXPECT_GT(batches, 4u) << "handed over as found, not once at the end of each thread";

  std::size_t offered = 0;
  o.file_sink = [&](std::vector<std::string>& batch) {
    std::lock_guard lock(mutex);
    offered += batch.size();
    return false;
  };
  walk_dir(root_, o);
  // Other workers may hold files found before the refusal and still offer them, so no exact number
  // is expected, only one clearly below the 1600 files of the tree.
  EXPECT_LT(offered, 1000u);
}

TEST_F(WalkTree, MetadataWalk) {
  write(".env", "abc");
  write("src/main.rs", "fn main() {}");
  write("img.png", std::string(30, 'x'));
  write("big.txt", std::string(30, 'x'));
  write("node_modules/x.js", "x");
  // The name holds a byte that is not valid UTF-8. The metadata walk gives paths as text, so the
  // expected path has U+FFFD in its place.
  write("sub/\xFF.txt", "x");
  MetaWalkOptions o;
  // The two 30-byte files are above this limit and the others are below it. Both are missing from
  // all_paths as well, which therefore equals the list of files.
  o.max_filesize = 20;
  o.exclude_dir_names = {"node_modules"};
  MetaWalkResult r = walk_file_metadata(root_, o);
  std::vector<std::string> paths;
  for (const auto& f : r.files) paths.push_back(f.path);
  EXPECT_THAT(paths, UnorderedElementsAre(".env", "src/main.rs", "sub/\xEF\xBF\xBD.txt"))
      << "hidden files are walked; binary and oversized files carry no metadata";
  EXPECT_THAT(r.all_paths, UnorderedElementsAre(".env", "src/main.rs", "sub/\xEF\xBF\xBD.txt"))
      << "an oversized binary file is left out without being counted";
  EXPECT_EQ(r.errors, 0u);
  EXPECT_EQ(r.visibility.hidden(), (PathVisibility::Map{{".env", false}}));
  for (const auto& f : r.files) {
    if (f.path != "src/main.rs") continue;
    // The content "fn main() {}" is 12 bytes long. The stamp must equal the time and size of the
    // version, and the version must be the one got by reading the file's metadata directly, so
    // that values from the two sources can be compared with each other.
    EXPECT_EQ(f.stamp.size, 12u);
    EXPECT_EQ(f.stamp, (FileStamp{f.version.mtime, f.version.size}));
    EXPECT_TRUE(f.version.is_trusted());
    auto direct = read_file_metadata(p("src/main.rs"), false);
    ASSERT_TRUE(direct);
    EXPECT_EQ(f.version, file_version(*direct));
  }
  // Without a limit all_paths holds five files, img.png and big.txt now among them. `files` has
  // four, since img.png stays out by its extension; node_modules is still excluded in both.
  o.max_filesize.reset();
  r = walk_file_metadata(root_, o);
  EXPECT_EQ(r.all_paths.size(), 5u) << "without a limit every regular file is in all_paths";
  EXPECT_EQ(r.files.size(), 4u);
}

// Each row builds a small tree and walks it with count-files-like options plus the row's
// switches; `files` are the text files found, relative to the root.
struct IgnoreCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> tree;  // path -> content ("/" ending: dir)
  std::function<void(WalkOptions&)> options;
  // Must be written in byte order, with dots before letters, because it is compared directly with
  // a sorted list.
  std::vector<std::string> files;
};

// Covers which source of rules counts and which one wins. A deeper .gitignore beats a higher one,
// but .ignore beats .gitignore even from further up. In the build/ row the negation "!*" has no
// effect because its directory is never entered, whereas p4ignore.ini can bring build/keep back
// from an excluded build.
TEST_F(WalkTree, IgnoreSources) {
  const IgnoreCase cases[] = {
      {"gitignore applies inside a repository",
       {{".git/", ""}, {".gitignore", "*.log\n"}, {"a.txt", ""}, {"b.log", ""}},
       [](WalkOptions&) {},
       {"a.txt"}},
      {"gitignore needs a repository",
       {{".gitignore", "*.log\n"}, {"a.txt", ""}, {"b.log", ""}},
       [](WalkOptions&) {},
       {"a.txt", "b.log"}},
      {"no_require_git applies it anyway",
       {{".gitignore", "*.log\n"}, {"a.txt", ""}, {"b.log", ""}},
       [](WalkOptions& o) { o.no_require_git = true; },
       {"a.txt"}},
      {".ignore needs no repository",
       {{".ignore", "*.log\n"}, {"a.txt", ""}, {"b.log", ""}},
       [](WalkOptions&) {},
       {"a.txt"}},
      {"no_ignore_dot turns .ignore off",
       {{".ignore", "*.log\n"}, {"a.txt", ""}, {"b.log", ""}},
       [](WalkOptions& o) { o.no_ignore_dot = true; },
       {"a.txt", "b.log"}},
      {"no_ignore_vcs turns .gitignore off",
       {{".git/", ""}, {".gitignore", "*.log\n"}, {"a.txt", ""}, {"b.log", ""}},
       [](WalkOptions& o) { o.no_ignore_vcs = true; },
       {"a.txt", "b.log"}},
      {"no_ignore turns everything off",
       {{".git/", ""},
        {".gitignore", "*.log\n"},
        {".ignore", "*.txt\n"},
        {"a.txt", ""},
        {"b.log", ""}},
       [](WalkOptions& o) { o.no_ignore = true; },
       {"a.txt", "b.log"}},
      {"a deeper gitignore wins",
       {{".git/", ""},
        {".gitignore", "*.log\n"},
        {"sub/.gitignore", "!keep.log\n"},
        {"sub/keep.log", ""},
        {"sub/other.log", ""}},
       [](WalkOptions&) {},
       {"sub/keep.log"}},
      {".ignore beats .gitignore",
       {{".git/", ""}, {".ignore", "!x.log\n"}, {"sub/.gitignore", "*.log\n"}, {"sub/x.log", ""}},
       [](WalkOptions&) {},
       {"sub/x.log"}},
      {"anchored rule is relative to its file's directory",
       {{".git/", ""},
        {"sub/.gitignore", "/gen\n"},
        {"sub/gen/a.c", ""},
        {"gen/b.c", ""},
        {"sub/x/gen/c.c", ""}},
       [](WalkOptions&) {},
       {"gen/b.c", "sub/x/gen/c.c"}},
      {"an ignored directory is not descended, a negation below cannot revive it",
       {{".git/", ""}, {".gitignore", "build/\n"}, {"build/.gitignore", "!*\n"}, {"build/a.c", ""}},
       [](WalkOptions& o) { o.hidden = true; },
       {".gitignore"}},
      {"a nested repository is not reached by the outer gitignore",
       {{".git/", ""},
        {".gitignore", "*.log\n"},
        {"inner/.git/", ""},
        {"inner/a.log", ""},
        {"b.log", ""}},
       [](WalkOptions&) {},
       {"inner/a.log"}},
      {"the repository's exclude file",
       {{".git/info/exclude", "*.tmp\n"}, {"a.tmp", ""}, {"b.txt", ""}},
       [](WalkOptions&) {},
       {"b.txt"}},
      {"no_ignore_exclude turns it off",
       {{".git/info/exclude", "*.tmp\n"}, {"a.tmp", ""}, {"b.txt", ""}},
       [](WalkOptions& o) { o.no_ignore_exclude = true; },
       {"a.tmp", "b.txt"}},
      {"case-insensitive ignore files",
       {{".ignore", "*.LOG\n"}, {"a.log", ""}, {"b.txt", ""}},
       [](WalkOptions& o) { o.ignore_file_case_insensitive = true; },
       {"b.txt"}},
      {"rules match case by default",
       {{".ignore", "*.LOG\n"}, {"a.log", ""}, {"b.txt", ""}},
       [](WalkOptions&) {},
       {"a.log", "b.txt"}},
      {"a negated rule shows a hidden file",
       {{".ignore", "!.env\n"}, {".env", ""}, {".other", ""}, {"a.txt", ""}},
       [](WalkOptions&) {},
       {".env", "a.txt"}},
      {"p4ignore.ini in the root",
       {{"p4ignore.ini", "build/\n!build/keep/\n"},
        {"build/x.o.txt", ""},
        {"build/keep/a.c", ""},
        {"top.c", ""}},
       [](WalkOptions&) {},
       {"build/keep/a.c", "p4ignore.ini", "top.c"}},
      {"p4ignore never drops .gitignore",
       {{"p4ignore.ini", ".gitignore\n"}, {".gitignore", ""}, {"a.c", ""}},
       [](WalkOptions& o) { o.hidden = true; },
       {".gitignore", "a.c", "p4ignore.ini"}},
      {"no_ignore turns p4ignore off",
       {{"p4ignore.ini", "*.c\n"}, {"a.c", ""}},
       [](WalkOptions& o) { o.no_ignore = true; },
       {"a.c", "p4ignore.ini"}},
  };
  for (const IgnoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& [path, text] : c.tree) {
      // Rows name ".git/" this way: an empty directory of that name is enough for the walk to take
      // its parent for a repository.
      if (path.back() == '/') {
        mkdir(path);
      } else {
        write(path, text);
      }
    }
    WalkOptions o;
    c.options(o);
    // The tree is built once for each row and walked twice, with one worker and with four, as
    // rules of parent directories must reach the entries whichever thread handles them.
    for (std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
      o.threads = threads;
      EXPECT_EQ(rel(walk_dir(root_, o).files), c.files) << threads << " threads";
    }
  }
}

TEST_F(WalkTree, AncestorIgnoreFiles) {
  write(".git/HEAD", "");
  write(".gitignore", "*.log\n");
  write(".ignore", "*.tmp\n");
  write("sub/a.log", "");
  write("sub/b.tmp", "");
  write("sub/c.txt", "");
  const std::string sub = p("sub");
  WalkOptions o;
  // The walk starts at sub, but rules from above it still apply: *.log from the repository's
  // .gitignore and *.tmp from .ignore. Turning parent files off brings back both files.
  EXPECT_THAT(rel(walk_dir(sub, o).files), ElementsAre("sub/c.txt"));
  o.no_ignore_parent = true;
  EXPECT_THAT(rel(walk_dir(sub, o).files), ElementsAre("sub/a.log", "sub/b.tmp", "sub/c.txt"));
}

TEST_F(WalkTree, RepositoryAboveTheRootStillCounts) {
  mkdir(".git");
  write("sub/.gitignore", "*.log\n");
  write("sub/a.log", "");
  write("sub/c.txt", "");
  WalkOptions o;
  // Only the reading of ignore files above the root is turned off. The .git above must still be
  // noticed, or sub/.gitignore would not count and a.log would be listed.
  o.no_ignore_parent = true;
  EXPECT_THAT(rel(walk_dir(p("sub"), o).files), ElementsAre("sub/c.txt"))
      << "the root lies in a repository whether or not ancestor files are read";
}

TEST_F(WalkTree, ExtraIgnoreFiles) {
  write("ig1", "*.log\n!keep.log\n");
  write("ig2", "keep.log\n");
  write("t/a.log", "");
  write("t/keep.log", "");
  write("t/b.txt", "");
  write("t/.gitignore", "!a.log\n");
  WalkOptions o;
  // For keep.log, ig1 negates and the later ig2 ignores, so it is dropped. For a.log, ig1 ignores
  // and t/.gitignore negates, so it is listed; that needs no_require_git, as no repository is
  // here.
  o.extra_ignore_files = {p("ig1"), p("ig2")};
  o.no_require_git = true;
  EXPECT_THAT(rel(walk_dir(p("t"), o).files), ElementsAre("t/a.log", "t/b.txt"))
      << "later extra files win over earlier ones; every ignore file wins over them";

  o.extra_ignore_files = {p("missing")};
  ::testing::internal::CaptureStderr();
  WalkResult r = walk_dir(p("t"), o);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zorvid: " + p("missing") + ": No such file or directory (os error 2)\n");
  // With no extra rules left, a.log, keep.log and b.txt are all found: an extra file that cannot
  // be read costs a message and not the walk.
  EXPECT_EQ(r.files.size(), 3u) << "the walk goes on";
  o.quiet = true;
  ::testing::internal::CaptureStderr();
  (void)walk_dir(p("t"), o);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(WalkTree, UnparseableIgnoreFileIsReportedRelative) {
  write(".ignore", "*.log\n");
  write("sub/.ignore", "ok.txt\n[bad\n");
  write("sub/ok.txt", "");
  write("sub/x.c", "");
  WalkOptions o;
  ::testing::internal::CaptureStderr();
  WalkResult r = walk_dir(root_, o);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zorvid: sub/.ignore: line 2: invalid glob `[bad`: unclosed character class\n");
  EXPECT_THAT(rel(r.files), ElementsAre("sub/x.c")) << "the valid line still counts";
  o.quiet = true;
  ::testing::internal::CaptureStderr();
  (void)walk_dir(root_, o);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(WalkTree, Overrides) {
  write(".env", "");
  write("src/main.rs", "");
  write("src/lib.rs", "");
  write("README.md", "");
  write("target/x.rs", "");
  write("p4ignore.ini", "src/lib.rs\n");
  // The options hold overrides by shared pointer to const, so the built set is moved into one. A
  // glob that cannot be parsed shows up here as a failed expectation with its error text.
  auto build = [](std::vector<OverrideSet::OverrideGlob> globs) {
    auto set = OverrideSet::build(globs);
    EXPECT_TRUE(set) << set.error().display();
    return std::make_shared<const OverrideSet>(std::move(*set));
  };
  struct Case {
    const char* name;
    std::vector<OverrideSet::OverrideGlob> globs;
    std::vector<std::string> files;
  };
  // As soon as one glob selects, files that match none are left out; with only excluding globs the
  // rest stays. For main.rs both "*.rs" and "!main.rs" match, and the later one wins. Selecting
  // also outranks the hidden rule for .env and p4ignore.ini for src/lib.rs. The optional second
  // value makes a glob ignore case.
  const Case cases[] = {
      {"selecting glob lists matches only; it overrides p4ignore",
       {{"*.rs"}},
       {"src/lib.rs", "src/main.rs", "target/x.rs"}},
      {"excluding glob", {{"!*.rs"}}, {"README.md", "p4ignore.ini"}},
      {"excluded directory", {{"*.rs"}, {"!target/"}}, {"src/lib.rs", "src/main.rs"}},
      {"a selected hidden file is listed", {{".env"}}, {".env"}},
      {"last glob decides", {{"*.rs"}, {"!main.rs"}}, {"src/lib.rs", "target/x.rs"}},
      {"case-insensitive glob", {{"*.MD", true}}, {"README.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalkOptions o;
    o.overrides = build(c.globs);
    EXPECT_EQ(rel(walk_dir(root_, o).files), c.files);
  }
}

TEST_F(WalkTree, FinishVisibilityReincludesNegatedDotNames) {
  write(".gitignore", "!.keep\n");
  write(".keep", "");
  write(".env", "");
  write("d/.ignore", "!.cache/\n");
  mkdir("d/.cache");
  WalkOptions o;
  o.hidden = true;
  o.collect_visibility = true;
  o.no_require_git = true;
  WalkResult r = walk_dir(root_, o);
  // Five dot names are met. "!.keep" and "!.cache/" take two of them out of the record, which
  // leaves these three; with no_ignore below, all five stay.
  EXPECT_EQ(r.visibility.hidden(),
            (PathVisibility::Map{{".env", false}, {".gitignore", false}, {"d/.ignore", false}}));
  o.no_ignore = true;
  r = walk_dir(root_, o);
  EXPECT_EQ(r.visibility.size(), 5u) << "with no_ignore nothing is re-included";
}

// The whitelist pass at the end of a walk goes by repository, as the walk itself does: in a
// folder of clones a repository's "!.github/" shows its own .github/, and a superproject's
// never reaches into its submodule's.
TEST_F(WalkTree, VisibilityWhitelistsGoByRepository) {
  write("ws/.cache/x", "");
  write("ws/app/.git/HEAD", "");
  // The first rule hides all dot names and the following ones bring three back. .idea and .git
  // match ".*" alone, so the walk never takes them in and they are missing from the record, like
  // the re-included names.
  write("ws/app/.gitignore", ".*\n!.gitignore\n!.github/\n!.editorconfig\n");
  write("ws/app/.github/ci.yml", "");
  write("ws/app/.editorconfig", "");
  write("ws/app/.idea/ws.xml", "");
  write("super/.git/HEAD", "");
  write("super/.gitignore", ".*\n!.github/\n");
  write("super/.github/ci.yml", "");
  // A submodule has a file named .git instead of a directory. It must still mark super/lib as a
  // repository of its own, which ends the reach of the rules in super/.gitignore; so lib/.github
  // stays recorded as hidden.
  write("super/lib/.git", "gitdir: ../.git/modules/lib\n");
  write("super/lib/.github/ci.yml", "");
  WalkOptions o;
  o.hidden = true;
  o.collect_visibility = true;
  for (const bool meta : {false, true}) {
    SCOPED_TRACE(meta ? "metadata walk" : "path walk");
    auto walk = [&](const std::string& dir) {
      if (!meta) {
        WalkResult r = walk_dir(p(dir), o);
        // Repository roots come as walked and are cut at the fixture's root, giving "ws/app",
        // while the visibility record is relative to the directory walked, giving ".cache".
        return std::make_pair(rel(r.repo_roots), r.visibility);
      }
      MetaWalkResult r = walk_file_metadata(p(dir), MetaWalkOptions{});
      return std::make_pair(rel(r.repo_roots), r.visibility);
    };
    const auto [ws_repos, ws] = walk("ws");
    EXPECT_THAT(ws_repos, ElementsAre("ws/app"));
    EXPECT_EQ(ws.hidden(), (PathVisibility::Map{{".cache", true}}));
    const auto [super_repos, super] = walk("super");
    EXPECT_THAT(super_repos, ElementsAre("super", "super/lib"));
    EXPECT_EQ(super.hidden(), (PathVisibility::Map{{"lib/.git", false}, {"lib/.github", true}}));
  }
}

TEST_F(WalkTree, MetadataWalkIgnoreRules) {
  mkdir(".git");
  // The file ignores itself. It is then missing from the listed files but still collected among
  // the ignore files, as its rules were applied and the caller needs it to build the same matcher.
  write(".gitignore", "*.log\n.gitignore\n");
  write("p4ignore.ini", "skip/\n");
  write("a.log", "");
  write("b.txt", "");
  write("skip/c.txt", "");
  MetaWalkOptions o;
  MetaWalkResult r = walk_file_metadata(root_, o);
  std::vector<std::string> paths;
  for (const auto& f : r.files) paths.push_back(f.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_THAT(paths, ElementsAre("b.txt", "p4ignore.ini"))
      << "the metadata walk may drop .gitignore itself";
  EXPECT_THAT(rel(r.gitignore_files), ElementsAre(".gitignore"));
  o.no_ignore = true;
  r = walk_file_metadata(root_, o);
  // With no_ignore neither .gitignore nor p4ignore.ini hides anything, so all five files written
  // above are listed.
  EXPECT_EQ(r.files.size(), 5u);
}

// A walk tree that is a git repository ignoring case, with `rules` as its .gitignore, `files`
// (empty) and `tracked` added to its index.
class CaseIgnoringRepo : public WalkTree {
 protected:
  void SetUp() override {
    WalkTree::SetUp();
    // The base SetUp has already run at this point, so TearDown finds a directory to remove even
    // when the test is skipped for want of git.
    if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  }
  // A failed assertion returns from this function alone, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test. `tracked` goes into a shell command as it is, and so
  // may hold several paths separated by spaces.
  void make(std::string_view rules, const std::vector<std::string>& files,
            const std::string& tracked) {
    write(".gitignore", rules);
    for (const std::string& file : files) write(file, "");
    const std::string git = "git -C '" + root_ + "' ";
    // The add is forced because git refuses to add an ignored path otherwise, and a tracked file
    // that matches an ignore rule is just what the tests need.
    ASSERT_EQ(std::system((git + "init -q && " + git + "config core.ignorecase true && " + git +
                           "add -f " + tracked)
                              .c_str()),
              0);
  }
};

TEST_F(CaseIgnoringRepo, LayerKeepsTrackedFiles) {
  ASSERT_NO_FATAL_FAILURE(make(
      "*.LOG\nlogs/\n", {"debug.log", "build.log", "logs/old.txt", "a.txt"}, "debug.log a.txt"));
  WalkOptions o;
  // "*.LOG" matches both debug.log and build.log only when case is ignored. The index then decides
  // between them: debug.log is tracked and stays.
  EXPECT_THAT(rel(walk_dir(root_, o).files), ElementsAre("a.txt", "debug.log"))
      << "untracked build.log and logs/ are excluded, tracked debug.log is not";
  o.no_ignore_vcs = true;
  o.no_ignore_exclude = true;
  EXPECT_THAT(rel(walk_dir(root_, o).files),
              ElementsAre("a.txt", "build.log", "debug.log", "logs/old.txt"))
      << "without .gitignore and exclude there is no layer";
}

// A directory the user names is walked whatever the case-insensitive layer says of it: the
// rule BUILD/ keeps ci/build out of a walk of the repository, not out of a walk of ci/build.
TEST_F(CaseIgnoringRepo, NamedDirectoryIsWalkedWhateverTheLayerSaysOfIt) {
  ASSERT_NO_FATAL_FAILURE(make(
      "BUILD/\n", {"ci/build/f.txt", "ci/build/deeper/build/g.txt", "src/a.txt"}, "src/a.txt"));
  // The rule BUILD/ meets ci/build when the walk starts above it. When ci/build is itself the
  // root, f.txt is listed, but deeper/build lies below the root and is left out again, so g.txt is
  // missing in all three walks.
  WalkOptions o;
  EXPECT_THAT(rel(walk_dir(root_, o).files), ElementsAre("src/a.txt"));
  EXPECT_THAT(walk_dir(p("ci"), o).files, IsEmpty()) << "ci/build lies below the named ci";
  EXPECT_THAT(rel(walk_dir(p("ci/build"), o).files), ElementsAre("ci/build/f.txt"))
      << "the rule still excludes the build directory below the named one";
}

TEST_F(WalkTree, CountDirAgreesWithWalkDir) {
  mkdir(".git");
  write(".gitignore", "*.log\n");
  write("a.txt", "a");
  write("b.png", "b");
  write("c.log", "c");
  write(".env", "e");
  write("big.txt", std::string(100, 'x'));
  write("big.zip", std::string(100, 'x'));
  write("node_modules/x.js", "x");
  // The link leads to its own directory. It is passed over in the cases that do not follow links
  // and adds one error in the case that does.
  fs::create_directory_symlink(".", p("loop"));
  struct Case {
    const char* name;
    std::function<void(WalkOptions&)> set;
  };
  const Case cases[] = {
      {"defaults", [](WalkOptions&) {}},
      {"size limit", [](WalkOptions& o) { o.max_filesize = 50; }},
      {"hidden, no ignore", [](WalkOptions& o) { o.hidden = o.no_ignore = true; }},
      {"binary included, excluded dir",
       [](WalkOptions& o) {
         o.include_binary = true;
         o.exclude_dir_names = {"node_modules"};
       }},
      {"links followed: the loop is an error", [](WalkOptions& o) { o.follow = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalkOptions o;
    c.set(o);
    const WalkResult r = walk_dir(root_, o);
    // The expected counts come from the lists and counters of walk_dir with the same options, so
    // the test fails whenever the two walks drift apart in any filter.
    EXPECT_EQ(count_dir(root_, o),
              (WalkCounts{r.files.size(), r.binary_skipped, r.too_large, r.errors}));
  }
}

// An independent, single-threaded walk: std::filesystem recursion with the nearest
// ".gitignore" deciding first, as git does for a single repository without other sources.
std::set<std::string> reference_walk(const std::string& root) {
  std::set<std::string> out;
  // The list of rules is passed by value, so each directory adds its own .gitignore to a private
  // copy and its siblings never see it. Rules are stored from the top down, each with the
  // directory it belongs to.
  std::function<void(const fs::path&, std::vector<std::pair<std::string, Gitignore>>)> walk =
      [&](const fs::path& dir, std::vector<std::pair<std::string, Gitignore>> rules) {
        const std::string dir_rel =
            dir == fs::path(root) ? "" : dir.string().substr(root.size() + 1);
        if (fs::exists(dir / ".gitignore")) {
          GitignoreBuilder b{std::filesystem::path()};
          (void)b.add(dir / ".gitignore");
          rules.emplace_back(dir_rel, b.build());
        }
        for (const auto& entry : fs::directory_iterator(dir)) {
          const std::string name = entry.path().filename().string();
          // Dot names are left out before any rule is asked, as the walk under test does by
          // default; the tree it is used on has no rule that would bring one back.
          if (name.front() == '.') continue;
          const std::string rel = dir_rel.empty() ? name : dir_rel + "/" + name;
          const bool is_dir = entry.is_directory();
          RuleMatch::Kind decision = RuleMatch::Kind::None;
          // Goes from the nearest file upwards and stops at the first one with an opinion, a
          // negation included; a file without a matching rule leaves the decision to the next one
          // up.
          for (auto it = rules.rbegin(); it != rules.rend() && decision == RuleMatch::Kind::None;
               ++it) {
            // Rules are matched relative to the directory of their file: for rules in d1, the path
            // "d1/x1/n1" is tested as "x1/n1", so the anchored rule "/x1/" fits.
            const std::string sub = it->first.empty() ? rel : rel.substr(it->first.size() + 1);
            decision = it->second.matched(sub, is_dir).kind;
          }
          // An ignored directory is not entered, so .gitignore files below it are never read and
          // cannot bring anything back.
          if (decision == RuleMatch::Kind::Ignore) continue;
          if (is_dir) {
            walk(entry.path(), rules);
          } else if (!is_binary_extension(name)) {
            out.insert(rel);
          }
        }
      };
  walk(root, {});
  return out;
}

TEST_F(WalkTree, ParallelWalkEqualsReferenceOn20000Files) {
  // The fixed seed makes the tree repeatable with the same standard library, so a failure can be
  // run again on the same files.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> ext(0, 7);
  static const char* kExt[] = {"rs", "c", "txt", "log", "png", "o", "md", "tmp"};
  mkdir(".git");
  write(".gitignore", "*.log\ntmp*/\n");
  int files = 0;
  for (int a = 0; a < 40 && files < 20000; ++a) {
    for (int b = 0; b < 25 && files < 20000; ++b) {
      const std::string dir = "d" + std::to_string(a) + (b % 5 == 4 ? "/tmp" : "/x") +
                              std::to_string(b) + "/n" + std::to_string(b % 3);
      mkdir(dir);
      // In these directories the nearer "!keep*.log" overrules the "*.log" of the root, so a
      // keep9.log is listed while an f1.log is not. Below a hidden tmp directory the file has no
      // effect.
      if (b % 4 == 0) write(dir + "/.gitignore", "*.tmp\n!keep*.log\n");
      if (b % 6 == 1) write("d" + std::to_string(a) + "/.gitignore", "/x1/\n*.md\n");
      for (int f = 0; f < 20; ++f, ++files) {
        const std::string name =
            (f % 9 == 0 ? "keep" : "f") + std::to_string(f) + "." + kExt[ext(rng)];
        std::ofstream(p(dir + "/" + name));
      }
    }
  }
  const std::set<std::string> expected = reference_walk(root_);
  // Guards against a comparison of two nearly empty sets, which would pass without showing
  // anything.
  ASSERT_GT(expected.size(), 5000u);
  WalkOptions o;
  o.threads = 8;
  // The order in which threads take directories differs from run to run, so the walk is repeated.
  // The set finds missing or extra files, and the size finds duplicates, which a set would
  // swallow.
  for (int round = 0; round < 3; ++round) {
    auto got = rel(walk_dir(root_, o).files);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
    EXPECT_EQ(got.size(), expected.size()) << "no file is listed twice";
  }
}

}  // namespace
}  // namespace zorvid_core
