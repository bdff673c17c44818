// End-to-end tests of --files: the listing from a walk, from a built index and from a running
// server, which must agree on what they list, and the fall-backs between them.
#include <gmock/gmock.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "testing/fake_server.h"
#include "e2e_util.h"

namespace zorvid_test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::string stats_line(const char* source) {
  return std::string("Filename search completed in [0-9]+\\.[0-9]ms \\(via ") + source + "\\)\n";
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

using Files = RepoTree;

TEST_F(Files, WalkWithoutAnIndex) {
  RunResult run = run_zorvid(root_, {"--files", "--sort", "path", "--stats", "t"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "t/a.txt\nt/b.png\nt/sub/d.rs\n");
  EXPECT_THAT(run.err, MatchesRegex(stats_line("filesystem walk")));
  run = run_zorvid(root_ / "t", {"--files", "--sort", "path"});
  EXPECT_EQ(run.out, "a.txt\nb.png\nsub/d.rs\n");
}

TEST_F(Files, ListingFromTheIndex) {
  index();
  RunResult run = run_zorvid(root_, {"--files", "--sort", "path", "--stats", "t"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "t/a.txt\nt/b.png\nt/sub/d.rs\n");
  EXPECT_THAT(run.err, MatchesRegex(stats_line("local index")));

  run = run_zorvid(root_, {"--files", "--stats", "-g", "*.rs", "t"});
  EXPECT_EQ(run.out, "t/sub/d.rs\n");
  EXPECT_THAT(run.err, MatchesRegex(stats_line("filesystem walk")));
  run = run_zorvid(root_, {"--files", "--stats", "--sort", "path", "-g", "!*.rs", "t"});
  EXPECT_EQ(run.out, "t/a.txt\nt/b.png\n");
  EXPECT_THAT(run.err, MatchesRegex(stats_line("local index")));

  run = run_zorvid(root_, {"--files", "--hidden", "--sort", "path", "t"});
  EXPECT_EQ(run.out, "t/.env\nt/.gitignore\nt/a.txt\nt/b.png\nt/sub/d.rs\n");
  run = run_zorvid(root_, {"--files", "--null", "--sortr", "path", "t"});
  EXPECT_EQ(run.out, std::string("t/sub/d.rs\0t/b.png\0t/a.txt\0", 27));
  run = run_zorvid(root_, {"--files", "--max-depth", "1", "--sort", "path", "t"});
  EXPECT_EQ(run.out, "t/a.txt\nt/b.png\n");
}

TEST_F(Files, IndexAndWalkAgreeOnTheFixture) {
  write("t/.hid/e.txt", "x\n");
  write("t/sub/.h.rs", "x\n");
  index();
  const std::vector<std::vector<std::string>> cases = {
      {"--sort", "path"},
      {"--hidden", "--sort", "path"},
      {"--null", "--sort", "path"},
      {"--sortr", "path"},
      {"--max-depth", "1", "--sort", "path"},
      {"--hidden", "--max-depth", "2", "--sortr", "path"},
      {"-t", "rust", "--hidden", "--sort", "path"},
      {"-g", "!sub", "--sort", "path"},
  };
  for (const std::vector<std::string>& options : cases) {
    for (const char* target : {"t", "t/sub", "t/.hid"}) {
      SCOPED_TRACE(testing::PrintToString(options) + " " + target);
      RunResult indexed = run_zorvid(
          root_, with(with({"--files", "--index-path", "t/.zorvid"}, options), {target}));
      RunResult walked =
          run_zorvid(root_, with(with({"--files", "--no-index"}, options), {target}));
      EXPECT_EQ(indexed.out, walked.out);
      EXPECT_EQ(indexed.err, "");
    }
  }
}

TEST_F(Files, IndexAndWalkAgreeOnAGeneratedTree) {
  std::mt19937 rng(7);
  const std::vector<std::string> dirs = {"",     "src/",    "src/deep/x/", ".cache/", "build/",
                                         "lib/", "lib/.h/", "docs/",       "a-b/",    "a/"};
  const std::vector<std::string> exts = {".txt", ".rs", ".md", ".py", ".log", ".png"};
  fs::create_directories(root_ / "g/.git");
  write("g/.gitignore", "*.log\nbuild/\n");
  write("g/lib/.ignore", "*.py\n!keep.py\n");
  write("g/lib/keep.py", "kept\n");
  for (int i = 0; i < 1500; ++i) {
    std::string rel = dirs[rng() % dirs.size()];
    if (rng() % 20 == 0) rel += ".";
    rel += "f" + std::to_string(i) + exts[rng() % exts.size()];
    write("g/" + rel, rng() % 15 == 0 ? std::string("bin\0ary", 7) : std::string("text\n"));
  }
  ASSERT_NO_FATAL_FAILURE(build_index(root_, "g"));
  const std::vector<std::vector<std::string>> cases = {
      {"--sort", "path"},
      {"--hidden", "--sort", "path"},
      {"--null", "--sort", "path"},
      {"--sortr", "path"},
      {"--max-depth", "1", "--sort", "path"},
      {"--hidden", "--max-depth", "2", "--sort", "path"},
      {"-T", "py", "--sort", "path"},
  };
  for (const std::vector<std::string>& options : cases) {
    for (const char* target : {"g", "g/lib", "g/src/"}) {
      SCOPED_TRACE(testing::PrintToString(options) + " " + target);
      RunResult indexed = run_zorvid(
          root_,
          with(with({"--files", "--stats", "--index-path", "g/.zorvid"}, options), {target}));
      RunResult walked =
          run_zorvid(root_, with(with({"--files", "--no-index"}, options), {target}));
      EXPECT_EQ(indexed.out, walked.out);
      EXPECT_THAT(indexed.err, MatchesRegex(stats_line("local index")));
    }
  }
}

TEST_F(Files, UnreadableIndexWarnsUnlessNoMessages) {
  index();
  std::ofstream(root_ / "t/.zorvid/meta.json", std::ios::trunc) << "{";
  RunResult run = run_zorvid(root_, {"--files", "--sort", "path", "--stats", "t"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "t/a.txt\nt/b.png\nt/sub/d.rs\n");
  EXPECT_THAT(run.err, MatchesRegex("warning: filename index unavailable \\(JSON error: .*\\) - "
                                    "walking filesystem\n" +
                                    stats_line("filesystem walk")));
  run = run_zorvid(root_, {"--files", "-q", "t"});
  EXPECT_THAT(run.err, HasSubstr("warning: filename index unavailable"));
  run = run_zorvid(root_, {"--files", "--no-messages", "t"});
  EXPECT_EQ(run.err, "");
}

// The listing and the search check an index in one order, metadata first: a broken meta.json
// is reported even when files-extra.bin is missing as well (which alone walks quietly).
TEST_F(Files, BrokenMetadataIsReportedBeforeMissingExtraPaths) {
  index();
  fs::remove(root_ / "t/.zorvid/files-extra.bin");
  std::ofstream(root_ / "t/.zorvid/meta.json", std::ios::trunc) << "{";
  RunResult run = run_zorvid(root_, {"--files", "--sort", "path", "t"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "t/a.txt\nt/b.png\nt/sub/d.rs\n");
  EXPECT_THAT(run.err, MatchesRegex("warning: filename index unavailable \\(JSON error: .*\\) - "
                                    "walking filesystem\n"));
  run = run_zorvid(root_, {"hello", "t"});
  EXPECT_THAT(run.err, HasSubstr("warning: index coverage metadata unavailable (JSON error: "));
}

TEST_F(Files, IndexWithoutExtraPathsWalksQuietly) {
  index();
  fs::remove(root_ / "t/.zorvid/files-extra.bin");
  RunResult run = run_zorvid(root_, {"--files", "--sort", "path", "--stats", "t"});
  EXPECT_EQ(run.out, "t/a.txt\nt/b.png\nt/sub/d.rs\n");
  EXPECT_THAT(run.err, MatchesRegex(stats_line("filesystem walk")));
}

TEST_F(Files, ListingFromAServer) {
  index();
  FakeServer server(
      {{"{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"complete\":true,"
        "\"hidden_complete\":true,\"files\":[\"sub/z.rs\",\"a.txt\",\"sub/d.rs\","
        "\"a.txt\",\"other/x.rs\"]}}\n"}});
  server.write_record(root_ / "t/.zorvid");
  RunResult run = run_zorvid(
      root_, {"--files", "--index-path", "t/.zorvid", "--stats", "--sort", "path", "t/sub"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "t/sub/d.rs\nt/sub/z.rs\n");
  EXPECT_THAT(run.err, MatchesRegex(stats_line("server")));
  const std::vector<std::string> requests = server.finish();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0],
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"files\",\"params\":{\"hidden\":false,"
            "\"scope\":\"sub/\"}}");
}

// Without --sort a server's listing prints in the server's order, each path once, whether or
// not the server sent it sorted.
TEST_F(Files, ServerOrderWithoutSort) {
  index();
  struct Case {
    const char* name;
    const char* files;
    const char* out;
  };
  const Case cases[] = {
      {"sorted", R"(["a.txt","b.png","sub/d.rs"])", "t/a.txt\nt/b.png\nt/sub/d.rs\n"},
      {"unsorted with repeats", R"(["sub/z.rs","a.txt","sub/d.rs","a.txt","sub/z.rs","b.png"])",
       "t/sub/z.rs\nt/a.txt\nt/sub/d.rs\nt/b.png\n"},
      {"a repeat right after its first", R"(["a.txt","a.txt","b.png"])", "t/a.txt\nt/b.png\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server({{std::string("{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"complete\":true,"
                                    "\"hidden_complete\":true,\"files\":") +
                        c.files + "}}\n"}});
    server.write_record(root_ / "t/.zorvid");
    RunResult run = run_zorvid(root_, {"--files", "--stats", "t"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_THAT(run.err, MatchesRegex(stats_line("server")));
    server.finish();
  }
}

TEST_F(Files, ABadServerReplyFallsThroughToTheIndex) {
  index();
  FakeServer server(
      {{"{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"complete\":true,"
        "\"hidden_complete\":true,\"files\":[\"a.txt\",7]}}\n"}});
  server.write_record(root_ / "t/.zorvid");
  RunResult run = run_zorvid(root_, {"--files", "--stats", "--sort", "path", "t"});
  EXPECT_EQ(run.out, "t/a.txt\nt/b.png\nt/sub/d.rs\n");
  EXPECT_THAT(run.err, MatchesRegex(stats_line("local index")));
}

// The index keeps a name that holds a backslash converted ("a\b" as "a/b"), so such a name
// beside a directory "a" reads as a path into it. A listing of the directory holds only what is
// really below it, from the index and from a server alike, as the walk finds it; a name with a
// backslash that is below the target is listed under its converted text.
TEST_F(Files, BackslashNamesBesideADirectoryAreNotListedBelowIt) {
  write("u/a\\b", "root file\n");
  write("u/a/o.txt", "other\n");
  write("u/a/c\\d", "below a\n");
  write("u/x\\y/f.txt", "in a directory with a backslash\n");
  write("u/x/y/g.txt", "in x/y\n");
  ASSERT_NO_FATAL_FAILURE(build_index(root_, "u"));
  struct Case {
    const char* target;
    const char* served;  // the files a server lists for the target's scope
    std::string out;
  };
  const Case cases[] = {
      {"u/a", R"(["a/b","a/o.txt","a/c/d"])", "u/a/c/d\nu/a/o.txt\n"},
      {"u/x/y", R"(["x/y/f.txt","x/y/g.txt"])", "u/x/y/g.txt\n"},
      {"u/x", R"(["x/y/f.txt","x/y/g.txt"])", "u/x/y/g.txt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const RunResult walked =
        run_zorvid(root_, {"--files", "--no-index", "--sort", "path", c.target});
    EXPECT_EQ(walked.out, c.out);
    const RunResult indexed = run_zorvid(
        root_, {"--files", "--stats", "--sort", "path", "--index-path", "u/.zorvid", c.target});
    EXPECT_EQ(indexed.out, c.out);
    EXPECT_THAT(indexed.err, MatchesRegex(stats_line("local index")));

    FakeServer server({{std::string("{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"complete\":true,"
                                    "\"hidden_complete\":true,\"files\":") +
                        c.served + "}}\n"}});
    server.write_record(root_ / "u/.zorvid");
    const RunResult served = run_zorvid(
        root_, {"--files", "--stats", "--sort", "path", "--index-path", "u/.zorvid", c.target});
    EXPECT_EQ(served.out, c.out);
    EXPECT_THAT(served.err, MatchesRegex(stats_line("server")));
    server.finish();
    fs::remove(root_ / "u/.zorvid/serve.json");
  }
  // The root holds all of them, under their converted texts.
  const RunResult all = run_zorvid(root_, {"--files", "--sort", "path", "u"});
  EXPECT_EQ(all.out, "u/a/b\nu/a/c/d\nu/a/o.txt\nu/x/y/f.txt\nu/x/y/g.txt\n");
}

// A copy of a tree made without its files' times (cp -r) carries an index whose postings are
// not the ones meta.json stamped: a search of the copy warns and scans, and the listing gives
// the same warning and walks, whether the original is still there or gone.
TEST_F(Files, CopiedIndexWithNewTimesWarnsAsTheSearchDoes) {
  const std::string warning =
      "warning: lookup.bin and index.bin changed since the index was written - %s filesystem; "
      "rebuild with `zorvid index`\n";
  const auto with_verb = [&](const std::string& verb) {
    std::string text = warning;
    return text.replace(text.find("%s"), 2, verb);
  };
  for (const bool original_kept : {true, false}) {
    SCOPED_TRACE(original_kept ? "original kept" : "original removed");
    std::error_code ignored;
    fs::remove_all(root_ / "copy", ignored);
    index();
    run_commands(root_, {{"cp", "-r", "t", "copy"}});
    if (!original_kept) fs::remove_all(root_ / "t");
    const RunResult search = run_zorvid(root_, {"-l", "hello", "copy"});
    EXPECT_EQ(search.err, with_verb("scanning"));
    const RunResult listed = run_zorvid(root_, {"--files", "--sort", "path", "--stats", "copy"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, "copy/a.txt\ncopy/b.png\ncopy/sub/d.rs\n");
    EXPECT_THAT(listed.err, ::testing::StartsWith(with_verb("walking")));
    EXPECT_THAT(listed.err.substr(std::min(listed.err.size(), with_verb("walking").size())),
                MatchesRegex(stats_line("filesystem walk")));
    EXPECT_EQ(run_zorvid(root_, {"--files", "--no-messages", "copy"}).err, "");
  }
}

TEST_F(Files, NamedFilesAndMissingTargets) {
  RunResult run = run_zorvid(root_, {"--files", "t/a.txt", "t/sub/d.rs"});
  EXPECT_EQ(run.out, "t/a.txt\nt/sub/d.rs\n");
  run = run_zorvid(root_, {"--files", "-t", "rust", "t/a.txt", "t/sub/d.rs"});
  EXPECT_EQ(run.out, "t/sub/d.rs\n");

}

// A missing target is reported (unless --no-messages) and the other targets are still listed,
// from the walk and from the index alike; the listing still ends with status 0.
TEST_F(Files, MissingTargetsAreReportedAndLeaveTheStatusAtZero) {
  const std::string reported = "zorvid: t/nope: IO error for operation on t/nope: "
                               "No such file or directory (os error 2)\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"missing first", {"--files", "--sort", "path", "t/nope", "t/sub"}, "t/sub/d.rs\n", reported},
      {"missing last", {"--files", "t/a.txt", "t/nope"}, "t/a.txt\n", reported},
      {"only missing", {"--files", "t/nope"}, "", reported},
      {"no messages", {"--files", "--no-messages", "t/nope", "t/a.txt"}, "t/a.txt\n", ""},
  };
  for (const bool indexed : {false, true}) {
    if (indexed) index();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (indexed ? " (index)" : " (walk)"));
      RunResult run = run_zorvid(root_, c.args);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out, c.out);
      EXPECT_EQ(run.err, c.err);
    }
  }
}

// A directory the listing's user cannot read: root reads everything, so the program runs as
// "nobody" through setpriv.
class UnreadableListing : public RepoTree {
 protected:
  void SetUp() override {
    RepoTree::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    fs::permissions(root_, fs::perms::all);
    if (run_as_nobody(root_, {"--version"}).status != 0) {
      GTEST_SKIP() << "the built program cannot run as nobody";
    }
    write("t/closed/x.txt", "hello\n");
    hand_over();
  }
  // Gives the tree (and an index root built in it) to nobody, all but the closed directory.
  void hand_over() {
    ASSERT_EQ(run_program(root_, {"chown", "-R", "65534:65534", "t"}).status, 0);
    fs::permissions(root_ / "t/closed", fs::perms::none);
  }
  RunResult run_as_nobody(const fs::path& cwd, const std::vector<std::string>& args) {
    return run_program(cwd, with({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  ZORVID_BINARY},
                                 args));
  }
  // The listing of t as nobody, with and without a target and with --no-messages: the closed
  // directory is named as the listing names files, nothing below it is listed, and the run
  // fails.
  void expect_reported(const char* source) {
    const std::string denied = ": Permission denied (os error 13)\n";
    RunResult run = run_as_nobody(root_, {"--files", "--sort", "path", "--stats", "t"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "t/a.txt\nt/b.png\nt/sub/d.rs\n");
    EXPECT_THAT(run.err, HasSubstr("zorvid: t/closed" + denied));
    EXPECT_THAT(run.err, HasSubstr(std::string("(via ") + source + ")\n"));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << "one message, one statistic";
    run = run_as_nobody(root_ / "t", {"--files", "--sort", "path"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "a.txt\nb.png\nsub/d.rs\n");
    EXPECT_EQ(run.err, "zorvid: closed" + denied);
    run = run_as_nobody(root_, {"--files", "--no-messages", "t/"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "");
    run = run_as_nobody(root_, {"--files", "--no-messages", "--sort", "path", "t/nope", "t"});
    EXPECT_EQ(run.status, 2) << "a missing target leaves the unreadable directory's status";
    EXPECT_EQ(run.out, "t/a.txt\nt/b.png\nt/sub/d.rs\n");
    run = run_as_nobody(root_, {"--files", "t/sub"});
    EXPECT_EQ(run.status, 0) << "nothing unreadable below the target";
    EXPECT_EQ(run.out, "t/sub/d.rs\n");
    EXPECT_EQ(run.err, "");
  }
};

TEST_F(UnreadableListing, WalkNamesTheDirectory) { expect_reported("filesystem walk"); }

// An index built by a user who could read the directory lists its files; this user's listing
// names the directory and leaves them out, as the walk does. A server's listing goes through
// the same filter; its record and socket are trusted only when they are this user's, which a
// stand-in server of the test's own user cannot be.
TEST_F(UnreadableListing, IndexListingNamesTheDirectory) {
  fs::permissions(root_ / "t/closed", fs::perms::owner_all);
  index();
  hand_over();
  expect_reported("local index");
}

}  // namespace
}  // namespace zorvid_test
