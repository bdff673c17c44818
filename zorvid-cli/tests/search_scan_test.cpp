// End-to-end tests of the search mode without an index: targets, the scan of a tree and of a
// named file, output modes, messages and exit statuses.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace zorvid_test {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace std::string_literals;

// The second line of the missing-index message, compared as exact bytes after the warning line, so
// wording, backticks and the final newline all count. It applies when no --index-path was given; a
// run with that option expects a different note.
constexpr const char* kServerNote =
    "note: if a server is running with `--index-path <dir>`, pass the same --index-path here; "
    "otherwise build an index with `zorvid index`\n";


// A small tree under t/ with one match of "hello" in each of three files of different types.
class Scan : public TempTree {
 protected:
  // Many tests compare the whole output of a search over t, so another file with "hello" here
  // changes their expected text. t/sub/d.txt is the file without a match, which gives
  // --files-without-match and --include-zero something to print.
  void SetUp() override {
    TempTree::SetUp();
    write("t/a.txt", "hello world\nsecond line\n");
    write("t/b.rs", "fn hello() {}\n");
    write("t/c.foo", "say hello\n");
    write("t/sub/d.txt", "nothing here\n");
  }
  // The missing-index warning names the index directory by its resolved path. Expected texts are
  // built from this, so that a temporary directory reached through a symbolic link does not make
  // them differ.
  std::string canonical_root() const { return fs::canonical(root_).string(); }
};

// Two targets or a directory make the search print file names; -n adds the line number between the
// name and the text.
TEST_F(Scan, LinesWithPathsAndLineNumbers) {
  // Unsorted, but only t/a.txt matches, so the exact comparison does not depend on the order of
  // the walk.
  RunResult run = run_zorvid(root_, {"--no-index", "-n", "hello", "t/a.txt", "t/sub"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "t/a.txt:1:hello world\n");
  EXPECT_EQ(run.err, "");

  // Three files match here, so --sort path is needed for a fixed order.
  run = run_zorvid(root_, {"--no-index", "-n", "--sort", "path", "hello", "t"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "t/a.txt:1:hello world\nt/b.rs:1:fn hello() {}\nt/c.foo:1:say hello\n");

  // No match is status 1 with nothing on stderr, which keeps it apart from status 2 for errors.
  run = run_zorvid(root_, {"--no-index", "-n", "absent", "t"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// --null ends file names with NUL in the file lists only (-l, --files-without-match, --files):
// match lines, counts, quickfix lines and headings print the name with its ':' as without it,
// as the README says (a file named a:b.c shows why an editor cannot parse these).
TEST_F(Scan, NullEndsTheNamesOfFileListsOnly) {
  // The colon is legal in a file name and makes "a:b.c:1:hello" ambiguous to split, yet the output
  // must stay as it is.
  write("u/a:b.c", "hello\n");
  write("u/z.c", "bye\n");
  // The expected output is a std::string because some cases hold a NUL, at which a comparison
  // through a plain char pointer would stop.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The s suffix keeps the NUL and what follows it: "a:b.c\0z.c\0"s is 10 bytes long, where
  // conversion from the plain literal would give only "a:b.c".
  const Case cases[] = {
      {{"-l", "hello"}, "a:b.c\0"s},
      {{"--files-without-match", "hello"}, "z.c\0"s},
      {{"--files", "--sort", "path"}, "a:b.c\0z.c\0"s},
      {{"-n", "--no-heading", "hello"}, "a:b.c:1:hello\n"},
      {{"-c", "hello"}, "a:b.c:1\n"},
      {{"--vimgrep", "hello"}, "a:b.c:1:1:hello\n"},
      {{"--heading", "-n", "hello"}, "a:b.c\n1:hello\n"},
  };
  for (const Case& c : cases) {
    // These four arguments come first in each run. Changing their number also moves the index used
    // for the trace below.
    std::vector<std::string> args = {"--no-index", "--null", "--color", "never"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Index 4 is the first argument of the case, such as "-l", since the fixed ones fill 0 to 3.
    SCOPED_TRACE(args[4]);
    // The program runs inside u without a target, so the names carry no directory in front.
    const RunResult run = run_zorvid(root_ / "u", args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
}

// With one named file the name is left out, and -H or --vimgrep brings it back; with two files it
// is printed by default.
TEST_F(Scan, SingleFileTargetOmitsTheNameUnlessAsked) {
  struct Case {
    std::vector<std::string> args;
    const char* out;
  };
  // In the fourth case --no-filename wins although -H comes after it and two files are named, so
  // the later option does not simply override the earlier one.
  const Case cases[] = {
      {{"--no-index", "-n", "hello", "t/a.txt"}, "1:hello world\n"},
      {{"--no-index", "-n", "-H", "hello", "t/a.txt"}, "t/a.txt:1:hello world\n"},
      {{"--no-index", "--vimgrep", "hello", "t/a.txt"}, "t/a.txt:1:1:hello world\n"},
      {{"--no-index", "-n", "--no-filename", "-H", "hello", "t/a.txt", "t/b.rs"},
       "1:hello world\n1:fn hello() {}\n"},
      {{"--no-index", "-n", "hello", "t/a.txt", "t/b.rs"},
       "t/a.txt:1:hello world\nt/b.rs:1:fn hello() {}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult run = run_zorvid(root_, c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out);
  }
}

// A slash at the end of the target is not doubled in the results: "t/" gives "t/a.txt".
TEST_F(Scan, DirectoryTargetWithSlashAndDefaultTarget) {
  RunResult run = run_zorvid(root_, {"--no-index", "-n", "-g", "*.txt", "hello", "t/"});
  EXPECT_EQ(run.out, "t/a.txt:1:hello world\n");
  // Without a target the current directory is searched, and the names come without a leading "./".
  run = run_zorvid(root_ / "t", {"--no-index", "-n", "-g", "*.txt", "hello"});
  EXPECT_EQ(run.out, "a.txt:1:hello world\n") << "the default target shows paths as walked";
}

// The warning and its note go to stderr only and leave the status to the matches: 0 with one, 1
// without.
TEST_F(Scan, MissingIndexWarningAndNote) {
  const std::string index_dir = canonical_root() + "/t/.zorvid";
  const std::string warning =
      "warning: no index at " + index_dir + " - scanning every file (slow on large trees)\n";
  // Globs that only exclude files still leave the index wanted, so the warning appears; an
  // including glob suppresses it, as a later test shows. The two exclusions leave t/a.txt as the
  // one match, so no sorting is needed.
  RunResult run = run_zorvid(root_, {"-n", "-g", "!*.rs", "-g", "!*.foo", "hello", "t"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "t/a.txt:1:hello world\n");
  EXPECT_EQ(run.err, warning + kServerNote);

  run = run_zorvid(root_, {"-q", "hello", "t"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "") << "--quiet silences both lines";

  // The option hides error messages about files, but this warning and its note are printed all the
  // same.
  run = run_zorvid(root_, {"--no-messages", "absent", "t"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, warning + kServerNote) << "--no-messages does not";

  // An index path given by the user is shown as typed, not resolved, and the note repeats it in
  // the command to run.
  run = run_zorvid(root_, {"--index-path", "idx", "absent", "t"});
  EXPECT_EQ(run.err,
            "warning: no index at idx - scanning every file (slow on large trees)\n"
            "note: build one with `zorvid index --index-path idx`\n");
}

// A link followed back to a directory above it is not entered again: the loop is named, both
// paths as the results name files, and ends the run with status 2 as every entry the walk
// cannot handle does, on each road of -L (the index cannot follow links, so its road walks
// too), sorted or not. --files names it too, and lists what it found.
TEST_F(Scan, FollowedLinkLoopIsNamed) {
  // The link's target is resolved from the directory that holds the link, so ".." seen from t/sub
  // is t itself: following t/sub/up would enter t again.
  fs::create_directory_symlink("..", root_ / "t/sub/up");
  // With an index in place, the cases without --no-index print no missing-index warning, and
  // stderr can be compared with the loop message alone. The macro is needed because a fatal
  // failure inside a helper ends only that helper, not the test.
  ASSERT_NO_FATAL_FAILURE(build_index(root_, "t"));
  const std::string loop = "zorvid: File system loop found: t/sub/up points to an ancestor t\n";
  struct Case {
    std::string cwd;
    std::vector<std::string> args;
    std::string err;
  };
  // "world" stands only in t/a.txt, so the output is one line in any order, and a second visit
  // through the link would show as an extra line. The "t/" target is still named "t" in the
  // message, the default target is named ".", and --no-messages hides the text but not status 2.
  const Case cases[] = {
      {"", {"--no-index", "-L", "-l", "world", "t"}, loop},
      {"", {"-L", "-l", "world", "t"}, loop},
      {"", {"--no-index", "-L", "-j1", "-l", "world", "t"}, loop},
      {"", {"--no-index", "-L", "--sort", "path", "-l", "world", "t/"}, loop},
      {"t",
       {"--no-index", "-L", "-l", "world"},
       "zorvid: File system loop found: sub/up points to an ancestor .\n"},
      {"", {"--no-index", "-L", "--no-messages", "-l", "world", "t"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Joining the root with an empty cwd gives the root directory again, so "" in a case means to
    // run there.
    const RunResult run = run_zorvid(root_ / c.cwd, c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, c.cwd.empty() ? "t/a.txt\n" : "a.txt\n");
    EXPECT_EQ(run.err, c.err);
  }
  // Each file is listed once: had the link been entered, names below t/sub/up would follow.
  const RunResult listed = run_zorvid(root_, {"--files", "-L", "--sort", "path", "t"});
  EXPECT_EQ(listed.out, "t/a.txt\nt/b.rs\nt/c.foo\nt/sub/d.txt\n");
  EXPECT_EQ(listed.err, loop);
  // Without -L the link is not followed: no loop.
  for (const char* road : {"--no-index", "-n"}) {
    // "-n" does not change what -l prints; it fills the place of --no-index so that this pass may
    // use the index.
    const RunResult plain = run_zorvid(root_, {road, "-l", "world", "t"});
    EXPECT_EQ(plain.status, 0) << road;
    EXPECT_EQ(plain.err, "") << road;
  }
}

// Each case leaves t without an index and still expects an empty stderr, because the arguments
// themselves lead to a scan. The output is left unchecked, as several cases match more than one
// unsorted file.
TEST_F(Scan, NoWarningWhenTheIndexExistsOrIsNotWanted) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // A new case must match at least one file, since the loop expects status 0 for each.
  const Case cases[] = {
      {"--no-index", {"--no-index", "hello", "t"}},
      {"a file target", {"hello", "t/a.txt"}},
      {"an including glob", {"-g", "*.txt", "hello", "t"}},
      {"-u", {"-u", "hello", "t"}},
      {"--no-ignore-vcs", {"--no-ignore-vcs", "hello", "t"}},
      {"an encoding", {"-E", "latin1", "hello", "t"}},
      {"--text", {"-a", "hello", "t"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = run_zorvid(root_, c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
  }
  // A lookup.bin without the rest of an index: not missing, so the local index search has
  // its say (and scans after its own warning).
  write("t/.zorvid/lookup.bin", "");
  // This has to come after the loop: once lookup.bin exists the index no longer counts as missing,
  // and the cases above would not test what they name.
  RunResult run = run_zorvid(root_, {"hello", "t"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.err, Not(HasSubstr("warning: no index at")));
  EXPECT_THAT(run.err, Not(HasSubstr("note:")));
  EXPECT_THAT(run.err, HasSubstr("warning: index coverage metadata unavailable"));
  EXPECT_THAT(run.out, HasSubstr("t/a.txt:hello world\n"));
}

// A record whose process holds no serve.lock of the directory names no server: nothing is
// asked, so no fall-back line is printed, not even for the modes that would scan beside a
// running server.
TEST_F(Scan, AnnouncedServerThatIsGoneIsPassedOverSilently) {
  // The record names a process, but no serve.lock is made beside it, so it counts as stale. The
  // directory then holds no index either, which is why the ordinary warning and note are expected.
  write("t/.zorvid/serve.json", "{\"pid\":1,\"port\":1}");
  fs::permissions(root_ / "t/.zorvid/serve.json", fs::perms::owner_read | fs::perms::owner_write);
  const std::string warning = "warning: no index at " + canonical_root() +
                              "/t/.zorvid - scanning every file (slow on large trees)\n";
  RunResult run = run_zorvid(root_, {"-g", "!*.rs", "-g", "!*.foo", "hello", "t"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "t/a.txt:hello world\n");
  EXPECT_EQ(run.err, warning + kServerNote);

  run = run_zorvid(root_, {"-q", "hello", "t"});
  EXPECT_EQ(run.err, "");
  // One of the modes that would scan beside a running server; here it must print the same two
  // lines as a plain search and nothing about a server.
  run = run_zorvid(root_, {"--files-without-match", "hello", "t"});
  EXPECT_EQ(run.err, warning + kServerNote);
  run = run_zorvid(root_, {"--no-index", "hello", "t"});
  EXPECT_EQ(run.err, "");
}

TEST_F(Scan, MissingTargetIsReportedAndTheOthersSearched) {
  // A missing target does not stop the run: t is still searched and its match printed, but the
  // status becomes 2 even though something matched.
  RunResult run = run_zorvid(root_, {"--no-index", "-g", "*.txt", "hello", "nope", "t"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "t/a.txt:hello world\n");
  EXPECT_EQ(run.err,
            "zorvid: nope: IO error for operation on nope: No such file or directory (os error "
            "2)\n");

  // Here the missing target comes first and the match in t still gives 0, without a message: under
  // -q a match outweighs the error.
  run = run_zorvid(root_, {"--no-index", "-q", "hello", "nope", "t"});
  EXPECT_EQ(run.status, 0) << "quiet mode ends at the first match";
  EXPECT_EQ(run.out, "");

  // Only the text is suppressed; the status still tells the caller that a target could not be
  // searched.
  run = run_zorvid(root_, {"--no-index", "--no-messages", "absent", "nope", "t"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "");

  // An empty argument is a target of its own and is not replaced by the default one. Its name is
  // empty, hence the two colons with only a space between them.
  run = run_zorvid(root_, {"--no-index", "hello", ""});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "zorvid: : IO error for operation on : No such file or directory (os error 2)\n");
}

TEST_F(Scan, QuotedAndPaddedPathArguments) {
  // The argument is a space, a double quote, a single quote, the path, the two quotes again and a
  // space. The padding and both layers of quotes are taken off before the file is opened, and as a
  // single file target it prints no name.
  RunResult run = run_zorvid(root_, {"--no-index", "hello", " \"'t/a.txt'\" "});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "hello world\n");
}

TEST_F(Scan, PatternsFromOptionsMakeThePositionalAPath) {
  // With -e or -f the first positional argument is no longer the pattern, so t/a.txt is the file
  // to search.
  RunResult run = run_zorvid(root_, {"--no-index", "-e", "second", "t/a.txt"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "second line\n");
  // The second line ends in CR LF. The CR must not become part of the pattern, or "world" at the
  // end of a line would not be found.
  write("pats", "second\nworld\r\n");
  run = run_zorvid(root_, {"--no-index", "-f", "pats", "-o", "t/a.txt"});
  EXPECT_EQ(run.out, "world\nsecond\n");
}

// The lines of a pattern file are trimmed of white space at both ends, and blank ones hold no
// pattern: a pattern padded with a space or a tab still finds its word at the end of a line, and
// a blank line between two patterns does not select every line.
TEST_F(Scan, PatternFileLinesAreTrimmedAndBlankOnesSkipped) {
  write("s.txt", "xx  one\nxxone\nno_space_here\nother\n");
  struct Case {
    const char* file;
    const char* out;
  };
  // The first case leaves no pattern at all and must select nothing, not every line. In the last
  // two a blank or all-space line that was kept as an empty pattern would also print "other".
  const Case cases[] = {
      {" \n", ""},
      {"  one\n", "1:xx  one\n2:xxone\n"},
      {"one \t\r\n", "1:xx  one\n2:xxone\n"},
      {"\txxone\n", "2:xxone\n"},
      {"xxone\n\nno_space\n", "2:xxone\n3:no_space_here\n"},
      {"xxone\n   \n", "2:xxone\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.file)));
    write("pats", c.file);
    RunResult run = run_zorvid(root_, {"--no-index", "-n", "-f", "pats", "s.txt"});
    EXPECT_EQ(run.out, c.out);
    // The expected status follows from the expected text: an empty string means no match and
    // therefore 1.
    EXPECT_EQ(run.status, *c.out ? 0 : 1);
  }
}

TEST_F(Scan, StatsLineAfterTheResults) {
  // Without c.foo three files remain: a.txt and b.rs with one match each and d.txt with none, so
  // the line reads 3 files, 2 matches, 2 matched lines.
  RunResult run = run_zorvid(root_, {"--no-index", "--stats", "-g", "!*.foo", "hello", "t"});
  EXPECT_EQ(run.status, 0);
  // The elapsed time differs from run to run, so it is matched as digits; MatchesRegex must cover
  // the whole of stderr, which also rules out extra lines.
  EXPECT_THAT(run.err, MatchesRegex("Brute-force search completed in [0-9]+\\.[0-9]ms \\(3 "
                                    "files\\): 2 matches \\(2 matched lines\\)\n"));
  // The file is still counted in "1 file" although the type filter keeps it from being searched,
  // so the count is of targets considered rather than of files read.
  run = run_zorvid(root_, {"--no-index", "--stats", "-t", "rust", "hello", "t/a.txt"});
  EXPECT_EQ(run.status, 1) << "a named file that fails --type is not searched";
  EXPECT_THAT(run.err, MatchesRegex("Brute-force search completed in [0-9]+\\.[0-9]ms \\(1 "
                                    "file\\): 0 matches \\(0 matched lines\\)\n"));
}

TEST_F(Scan, GlobsAndTypesSelectFiles) {
  struct Case {
    std::vector<std::string> args;
    const char* out;
  };
  // The last case brings its own pattern, "here", which stands only in t/sub/d.txt. The exclusion
  // of sub/ must win over the including *.txt glob for the output to be empty.
  const Case cases[] = {
      {{"-g", "*.rs"}, "t/b.rs\n"},
      {{"-g", "!*.rs"}, "t/a.txt\nt/c.foo\n"},
      {{"--iglob", "*.RS"}, "t/b.rs\n"},
      {{"-t", "rust"}, "t/b.rs\n"},
      {{"-T", "rust"}, "t/a.txt\nt/c.foo\n"},
      {{"--type-add", "foo:*.foo", "-t", "foo"}, "t/c.foo\n"},
      {{"-g", "!sub/", "-g", "*.txt", "-l", "here"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = {"--no-index", "-l", "--sort", "path"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // An empty expected output marks a case that holds its own pattern, and only the target is
    // added. A new case that expects nothing must do the same, or "t" would be taken as the
    // pattern.
    if (std::string(c.out).empty()) {
      args.emplace_back("t");
    } else {
      args.insert(args.end(), {"hello", "t"});
    }
    RunResult run = run_zorvid(root_, args);
    EXPECT_EQ(run.out, c.out);
  }
  // A type or a glob that cannot be understood ends the run with 2, so a typing error is not
  // mistaken for "no match".
  RunResult bad = run_zorvid(root_, {"--no-index", "-t", "nosuchtype", "hello", "t"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "zorvid: unrecognized file type: nosuchtype\n");
  bad = run_zorvid(root_, {"--no-index", "-g", "[a", "hello", "t"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("[a"));
}

TEST_F(Scan, SortOrders) {
  // These names separate an order by path components from one by bytes. "." (0x2E) sorts before
  // "/" (0x2F), so comparing whole strings would put s/a.b.txt first; by components "a" comes
  // before "a.b.txt", and s/a/b.txt leads.
  write("s/a/b.txt", "hello\n");
  write("s/a.b.txt", "hello\n");
  write("s/c.txt", "hello\n");
  RunResult run = run_zorvid(root_, {"--no-index", "-l", "--sort", "path", "hello", "s"});
  EXPECT_EQ(run.out, "s/a/b.txt\ns/a.b.txt\ns/c.txt\n");
  run = run_zorvid(root_, {"--no-index", "-l", "--sortr", "path", "hello", "s"});
  EXPECT_EQ(run.out, "s/c.txt\ns/a.b.txt\ns/a/b.txt\n");
  // --sort-files gives the same order as --sort path.
  run = run_zorvid(root_, {"--no-index", "-l", "--sort-files", "hello", "s"});
  EXPECT_EQ(run.out, "s/a/b.txt\ns/a.b.txt\ns/c.txt\n");
}

TEST_F(Scan, ListAndCountModes) {
  // Three matches on two lines, so that -c (2) and --count-matches (3) give different numbers for
  // this file.
  write("t/two.txt", "hello hello\nhello\n");
  struct Case {
    std::vector<std::string> args;
    const char* out;
    int status;
  };
  const Case cases[] = {
      {{"-c", "hello"}, "t/a.txt:1\nt/b.rs:1\nt/c.foo:1\nt/two.txt:2\n", 0},
      {{"--count-matches", "hello"}, "t/a.txt:1\nt/b.rs:1\nt/c.foo:1\nt/two.txt:3\n", 0},
      {{"-c", "--include-zero", "hello", "-g", "*.txt"},
       "t/a.txt:1\nt/sub/d.txt:0\nt/two.txt:2\n",
       0},
      {{"--files-without-match", "hello"}, "t/sub/d.txt\n", 0},
      {{"-m", "1", "-n", "hello", "-g", "two.txt"}, "t/two.txt:1:hello hello\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = {"--no-index", "--sort", "path"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The target comes last, after the case's pattern and globs, so the options may also stand
    // behind the pattern.
    args.emplace_back("t");
    RunResult run = run_zorvid(root_, args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
  }
  // -0 is the short form of --null: the NUL takes the place of the newline after the name.
  RunResult nul = run_zorvid(root_, {"--no-index", "-l", "-0", "second", "t"});
  EXPECT_EQ(nul.out, "t/a.txt\0"s);
}

TEST_F(Scan, JsonLines) {
  RunResult run = run_zorvid(root_, {"--no-index", "--json", "world", "t/a.txt"});
  EXPECT_EQ(run.status, 0);
  // The record is compared as text, so the order of its keys is fixed too: "data" before "type".
  EXPECT_THAT(run.out,
              HasSubstr("{\"data\":{\"path\":{\"text\":\"t/a.txt\"}},\"type\":\"begin\"}\n"));
  EXPECT_THAT(run.out, HasSubstr("\"type\":\"match\""));
  EXPECT_THAT(run.out, HasSubstr("\"type\":\"end\""));
  // The pattern is tied to the end of the output, so the summary must be the last record and
  // "type" its last key.
  EXPECT_THAT(run.out, ContainsRegex("\"type\":\"summary\"\\}\n$"));
}

TEST_F(Scan, ContextLinesAndSeparators) {
  write("ctx.txt", "one\nhello\ntwo\nthree\nfour\nhello\nfive\n");
  // Matching lines have ":" after the number and context lines "-", so the two can be told apart.
  RunResult run = run_zorvid(root_, {"--no-index", "-n", "-C", "1", "hello", "ctx.txt"});
  EXPECT_EQ(run.out, "1-one\n2:hello\n3-two\n--\n5-four\n6:hello\n7-five\n");
  // Without the separator the two groups follow each other directly, and only the line numbers
  // show the gap.
  run = run_zorvid(root_,
                   {"--no-index", "-n", "-A", "1", "--no-context-separator", "hello", "ctx.txt"});
  EXPECT_EQ(run.out, "2:hello\n3-two\n6:hello\n7-five\n");
  run = run_zorvid(
      root_, {"--no-index", "-n", "-B", "1", "--context-separator", "@@", "hello", "ctx.txt"});
  EXPECT_EQ(run.out, "1-one\n2:hello\n@@\n5-four\n6:hello\n");
}

TEST_F(Scan, OffsetsOfRepairedTextPointIntoTheFile) {
  // The bytes are "a", an invalid 0xFF, "b", a space and "hello", so the match begins at byte 4 of
  // the file. In the repaired text, where 0xFF becomes the three bytes of U+FFFD, it would begin
  // at 6.
  write("bad.txt", "\x61\xFF\x62\x20\x68\x65\x6C\x6C\x6F");
  RunResult run = run_zorvid(root_, {"--no-index", "-o", "-b", "hello", "bad.txt"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "4:hello\n");
  // The column counts from 1, so offset 4 is shown as 5, while the line itself is printed in its
  // repaired form.
  run = run_zorvid(root_, {"--no-index", "--column", "hello", "bad.txt"});
  // The literal is split before "b" because "b" is a hexadecimal digit and would otherwise be read
  // as part of the \xBD escape.
  EXPECT_EQ(run.out,
            "1:5:a\xEF\xBF\xBD"
            "b hello\n")
      << "the column counts the file's bytes";
}

TEST_F(Scan, BinaryFileNamedOrWalked) {
  // "hello\n" takes bytes 0 to 5, which puts the NUL at offset 6, the number in the messages
  // below. The s suffix keeps the text behind the NUL.
  write("bin/data.txt", "hello\n\0more\n"s);
  // A file the user names is searched even when binary, and the match is reported without printing
  // its line.
  RunResult run = run_zorvid(root_, {"--no-index", "hello", "bin/data.txt"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "binary file matches (found \"\\0\" byte around offset 6)\n");

  run = run_zorvid(root_, {"--no-index", "hello", "bin"});
  EXPECT_EQ(run.status, 1) << "skipped silently in a walk";
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");

  // --binary gives walked files the treatment of a named one, with the name in front because a
  // directory was searched.
  run = run_zorvid(root_, {"--no-index", "--binary", "hello", "bin"});
  EXPECT_EQ(run.out, "bin/data.txt: binary file matches (found \"\\0\" byte around offset 6)\n");
  // -a treats the file as text, so the NUL is written out as it is and the expected text needs the
  // s suffix as well.
  run = run_zorvid(root_, {"--no-index", "-a", "more", "bin"});
  EXPECT_EQ(run.out, "bin/data.txt:\0more\n"s);
}

// Files that cannot hold a match are passed over without being decoded; what every mode
// prints must not change: a NUL far into a file still makes it binary, invalid UTF-8 is still
// repaired, a byte-order mark still decodes the file, and the files without a match are
// still listed, counted and printed where the mode asks for them.
TEST_F(Scan, FilesWithoutAMatchPrintAsDecodedFilesDo) {
  // 11 bytes of "needle one\n", 9000 of "x" and a newline put the NUL at offset 9012. The match
  // lies far ahead of it, and still the walk must leave the file out unless --binary or -a is
  // given.
  write("m/a_late_nul.txt", "needle one\n" + std::string(9000, 'x') + "\n\0tail needle\n"s);
  write("m/b_nul_only.txt", "hay\n\0hay\n"s);
  write("m/c_bad.txt", "caf\xE9 needle\nplain\n");
  write("m/d_bad_nomatch.txt", "x\xFFy\n");
  // UTF-16 little-endian with its byte-order mark. The many NULs do not make the file binary,
  // since the mark has it decoded first.
  write("m/e_utf16.txt", "\xFF\xFEn\0e\0e\0d\0l\0e\0\n\0"s);
  write("m/f_plain.txt", "nothing\n");
  // The output of the plain search, shared by the cases that find the same lines by different
  // patterns. The two files with a NUL are absent: as binary files they are skipped in a walk.
  const std::string matched = "m/c_bad.txt:1:caf\xEF\xBF\xBD needle\nm/e_utf16.txt:1:needle\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // With --max-filesize 20 the output must stay the same, as c_bad.txt has 18 bytes and
  // e_utf16.txt 16. Under -v b_nul_only.txt stays out although its lines lack the pattern, because
  // it is binary.
  const std::vector<Case> cases = {
      {{"needle"}, matched},
      {{"-i", "NEEDLE"}, matched},
      {{"-w", "needle"}, matched},
      {{"needle|zzz"}, matched},
      {{"ne+dle"}, matched},
      {{"-c", "needle"}, "m/c_bad.txt:1\nm/e_utf16.txt:1\n"},
      {{"-l", "needle"}, "m/c_bad.txt\nm/e_utf16.txt\n"},
      {{"--files-without-match", "needle"}, "m/d_bad_nomatch.txt\nm/f_plain.txt\n"},
      {{"-c", "--include-zero", "needle"},
       "m/c_bad.txt:1\nm/d_bad_nomatch.txt:0\nm/e_utf16.txt:1\nm/f_plain.txt:0\n"},
      {{"-v", "needle"},
       "m/c_bad.txt:2:plain\nm/d_bad_nomatch.txt:1:x\xEF\xBF\xBDy\nm/f_plain.txt:1:nothing\n"},
      {{"-C1", "needle"},
       "m/c_bad.txt:1:caf\xEF\xBF\xBD needle\nm/c_bad.txt-2-plain\n--\nm/e_utf16.txt:1:needle\n"},
      {{"--binary", "needle"},
       "m/a_late_nul.txt: binary file matches (found \"\\0\" byte around offset 9012)\n" + matched},
      {{"-a", "tail"}, "m/a_late_nul.txt:3:\0tail needle\n"s},
      {{"--max-filesize", "20", "needle"}, matched},
      // Only the repaired text holds U+FFFD.
      {{"x\xEF\xBF\xBDy"}, "m/d_bad_nomatch.txt:1:x\xEF\xBF\xBDy\n"},
      {{"-F", "\xEF\xBF\xBD"},
       "m/c_bad.txt:1:caf\xEF\xBF\xBD needle\nm/d_bad_nomatch.txt:1:x\xEF\xBF\xBDy\n"},
      {{"nothing|absent"}, "m/f_plain.txt:1:nothing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // One thread and four must print the same, so each case runs with both.
    for (const char* threads : {"1", "4"}) {
      std::vector<std::string> args = {"--no-index", "--sort", "path", "-n", "-j", threads};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.emplace_back("m");
      RunResult run = run_zorvid(root_, args);
      EXPECT_EQ(run.out, c.out);
      EXPECT_EQ(run.err, "");
      // Without --sort the files come in the walk's order.
      args.erase(args.begin() + 1, args.begin() + 3);
      // The erase removed elements 1 and 2, "--sort" and "path", and relies on their standing
      // right behind "--no-index". Both sides are then compared as sorted lines.
      run = run_zorvid(root_, args);
      EXPECT_EQ(sorted_lines(run.out), sorted_lines(c.out));
    }
  }
}

TEST_F(Scan, EncodingOption) {
  // 0xE9 is an e with an acute accent in Latin-1 but not valid UTF-8 by itself. The pattern and
  // the output are UTF-8, so a match needs the file to be decoded.
  write("f", "\x63\x61\x66\xE9\x0A");
  RunResult run = run_zorvid(root_, {"--no-index", "-E", "latin1", "caf\xC3\xA9", "f"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "caf\xC3\xA9\n");
  // Without the option the lone byte is repaired to U+FFFD instead, which the pattern does not
  // match.
  run = run_zorvid(root_, {"--no-index", "caf\xC3\xA9", "f"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
}

TEST_F(Scan, IndexDirectoryIsNeverWalked) {
  // The file holds a match and --hidden lets the walk enter dot directories, so only the rule
  // about the index directory's name can keep it out.
  write("t/.zorvid/meta.txt", "hello\n");
  RunResult run =
      run_zorvid(root_, {"--no-index", "--hidden", "-l", "--sort", "path", "hello", "t"});
  EXPECT_EQ(run.out, "t/a.txt\nt/b.rs\nt/c.foo\n");
  // The rule is for the exact name: a directory whose name merely begins the same way is searched.
  write("t/.zorvidx/x.txt", "hello\n");
  run = run_zorvid(root_, {"--no-index", "--hidden", "-l", "-g", "*.txt", "hello", "t/.zorvidx"});
  EXPECT_EQ(run.out, "t/.zorvidx/x.txt\n");
}

TEST_F(Scan, ManyFilesPrintTheSameInEveryThreadCount) {
  for (int i = 0; i < 400; ++i) {
    write("many/d" + std::to_string(i % 13) + "/f" + std::to_string(i) + ".txt",
          "x\nhello " + std::to_string(i) + "\ny\nz\nhello\n");
  }
  // --sort path is what makes the outputs comparable byte for byte; headings and context would
  // also reveal the blocks of two files being mixed.
  const std::vector<std::string> base = {"--no-index", "-n",   "-C",       "1",
                                         "--sort",     "path", "--heading"};
  std::vector<std::string> one = base;
  one.insert(one.end(), {"-j", "1", "hello", "many"});
  std::vector<std::string> eight = base;
  eight.insert(eight.end(), {"-j", "8", "hello", "many"});
  RunResult sequential = run_zorvid(root_, one);
  RunResult parallel = run_zorvid(root_, eight);
  EXPECT_EQ(sequential.status, 0);
  EXPECT_EQ(parallel.out, sequential.out);
  // Checks one known block, since two runs that both printed nothing would also be equal. File 0
  // lies in d0 because 0 % 13 is 0.
  EXPECT_THAT(sequential.out, HasSubstr("many/d0/f0.txt\n1-x\n2:hello 0\n"));
}

// A directory and a file removed while the scan walks the tree (a build cleaning up) are not in
// the tree: the search names neither, and its status is that of its matches, whichever way it
// walks (one thread then the search, or searching as it walks) and when it lists the files.
TEST_F(Scan, EntriesRemovedDuringTheWalkAreNotReported) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;  // sorted lines
  };
  const Case cases[] = {
      {"walked, then searched",
       {"--sort", "path", "-l", "hello", "t"},
       "t/a.txt\nt/b.rs\nt/c.foo\n"},
      {"searched as walked", {"--threads", "4", "-l", "hello", "t"}, "t/a.txt\nt/b.rs\nt/c.foo\n"},
      {"listed", {"--files", "t"}, "t/a.txt\nt/b.rs\nt/c.foo\nt/sub/d.txt\n"},
  };
  // The paths handed to the program for removal are absolute and resolved.
  const std::string tree = fs::canonical(root_ / "t").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, because the run before removed them. All three files hold "hello",
    // so any that was still searched would show in the output.
    write("t/obj/x.txt", "hello from a scratch file\n");
    write("t/obj/deep/y.txt", "hello from a scratch file\n");
    write("t/gone.txt", "hello from a scratch file\n");
    RunOptions removing;
    // The variable takes a list separated by colons: a whole directory, with another below it, and
    // a single file.
    removing.env = {"ZORVID_TEST_REMOVE_WHEN_WALKED=" + tree + "/obj:" + tree + "/gone.txt"};
    // A separate binary is run here, the one these tests use with the removal variable, so
    // run_zorvid() does not serve.
    std::vector<std::string> argv = {ZORVID_HOOKED_BINARY, "--no-index"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult run = run_program(root_, argv, removing);
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> lines;
    // Cuts the output into lines that keep their newline, so that they can be sorted and joined
    // again. Two of the cases run without --sort and may print in any order.
    for (std::size_t start = 0, nl; (nl = run.out.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      lines.push_back(run.out.substr(start, nl - start + 1));
    }
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string& line : lines) sorted += line;
    EXPECT_EQ(sorted, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(fs::exists(root_ / "t/obj")) << "the walk met the entries it was to remove";
  }
}

TEST_F(Scan, BrokenPipeEndsQuietly) {
  // Each file holds about 800 KB of matching lines, far more than a pipe usually buffers, so the
  // program is still writing when the reader has gone.
  std::string many;
  for (int i = 0; i < 50000; ++i) many += "hello line " + std::to_string(i) + "\n";
  write("big/a.txt", many);
  write("big/b.txt", many);
  // Bash puts the first argument after the script into $0, here the program's path. PIPESTATUS[0]
  // is the status of the search itself, while $? would be that of "true"; death by SIGPIPE would
  // show as 141.
  const std::string script = "\"$0\" --no-index hello big | true; echo \"${PIPESTATUS[0]}\"";
  RunResult run = run_program(root_, {"bash", "-c", script, ZORVID_BINARY});
  EXPECT_EQ(run.out, "0\n") << "no death by SIGPIPE, and something matched";
  EXPECT_EQ(run.err, "");
}

TEST_F(Scan, FullOutputDeviceIsAnError) {
  // Each write to this device fails with ENOSPC, which stands for a full disk without filling one.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not available here";
  RunOptions options;
  options.stdout_path = "/dev/full";
  // The search finds matches, but results that could not be written must not end in status 0.
  RunResult run = run_zorvid(root_, {"--no-index", "hello", "t"}, options);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "zorvid: No space left on device (os error 28)\n");
}

TEST_F(Scan, SearchErrorsEndTheRun) {
  // The pattern is bad for the run as a whole, so nothing is searched and nothing printed, unlike
  // a bad target, which leaves the others to be searched.
  RunResult run = run_zorvid(root_, {"--no-index", "(", "t", "t/a.txt"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, ::testing::StartsWith("zorvid: regex error"));
  EXPECT_EQ(run.out, "");
  // --no-messages hides even this error, and the status is then the only sign of it.
  run = run_zorvid(root_, {"--no-index", "--no-messages", "(", "t"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "");
}

// Files and directories the search cannot read: root reads everything, so the program runs as
// "nobody" through setpriv.
class Unreadable : public Scan {
 protected:
  // A skip here also keeps the test's body from running. The steps go from cheap to specific:
  // being root, having setpriv, then starting the real program as the other user.
  void SetUp() override {
    Scan::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    if (run_program(root_, {"setpriv", "--version"}).status != 0) {
      GTEST_SKIP() << "setpriv is not available";
    }
    // The tree and the program must be reachable for "nobody".
    fs::permissions(root_, fs::perms::all);
    // The directories above the program may be closed to other users, which only a trial run can
    // show; without it each test would fail for a reason of its surroundings.
    if (run_program(root_, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            ZORVID_BINARY, "--version"})
            .status != 0) {
      GTEST_SKIP() << "the built program cannot run as nobody";
    }
  }
  // User and group both become 65534, and --clear-groups drops root's supplementary groups,
  // through which a file could still be readable. The arguments go behind the program's path, so
  // setpriv does not take them for its own.
  RunResult run_as_nobody(std::vector<std::string> args) {
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     ZORVID_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(root_, argv);
  }
};

TEST_F(Unreadable, FileIsReportedAndNoMatchBecomesAnError) {
  write("u/secret.txt", "hello\n");
  write("u/open.txt", "nothing\n");
  // Root owns the file and only the owner may read it, so "nobody" is refused.
  fs::permissions(root_ / "u/secret.txt", fs::perms::owner_read | fs::perms::owner_write);
  // The readable file is searched without a match, and the unreadable one turns what would be
  // status 1 into 2.
  RunResult run = run_as_nobody({"--no-index", "hello", "u"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "zorvid: u/secret.txt: Permission denied (os error 13)\n");
  run = run_as_nobody({"--no-index", "--no-messages", "hello", "u"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "");
  write("u/other.txt", "hello\n");
  run = run_as_nobody({"--no-index", "hello", "u"});
  EXPECT_EQ(run.status, 2) << "an error was reported, even though something matched";
  EXPECT_EQ(run.out, "u/other.txt:hello\n");
  // The same tree as above, but under -q the match decides: 0 instead of 2.
  run = run_as_nobody({"--no-index", "-q", "hello", "u"});
  EXPECT_EQ(run.status, 0) << "quiet mode found a match";
  run = run_as_nobody({"--no-index", "hello", "u/secret.txt"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "zorvid: u/secret.txt: Permission denied (os error 13)\n");
}

TEST_F(Unreadable, DirectoryMakesNoMatchAnError) {
  write("v/closed/x.txt", "hello\n");
  write("v/open.txt", "nothing\n");
  // Mode 0700 with root as the owner: the walk cannot list the directory, so the message names the
  // directory and not the file inside.
  fs::permissions(root_ / "v/closed", fs::perms::owner_all);
  RunResult run = run_as_nobody({"--no-index", "hello", "v"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "zorvid: v/closed: Permission denied (os error 13)\n");
  run = run_as_nobody({"--no-index", "--no-messages", "hello", "v"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "");
}

// A directory target the user may not enter (a colleague's 0700 directory) is named as given,
// with why it cannot be read, on every road and whether or not the index is wanted: never by
// the index directory inside it, which the user never named.
TEST_F(Unreadable, TargetThatCannotBeEnteredIsNamedAsGiven) {
  write("locked/l.txt", "hello\n");
  // Without the right to enter, the program cannot even look for an index in there.
  fs::permissions(root_ / "locked", fs::perms::owner_all);
  const std::string denied = ": Permission denied (os error 13)\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The name keeps its leading "./" but loses the slash at the end. The cases without --no-index
  // expect the denial alone, with no missing-index warning beside it.
  const Case cases[] = {
      {{"--no-index", "-l", "hello", "locked"}, "zorvid: locked" + denied},
      {{"-l", "hello", "locked"}, "zorvid: locked" + denied},
      {{"-l", "hello", "./locked/"}, "zorvid: ./locked" + denied},
      {{"--files", "locked"}, "zorvid: locked" + denied},
      {{"--no-messages", "-l", "hello", "locked"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult run = run_as_nobody(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

// A file or directory the walk cannot read is named as the results name files: below the
// target as the user gave it, in every form of the target, sorted or not, and the target
// itself as given when it cannot be read.
TEST_F(Unreadable, NamedAsTheResultsNameFiles) {
  write("w/secret.txt", "hello\n");
  write("w/closed/x.txt", "hello\n");
  write("w/open.txt", "hello\n");
  write("shut/y.txt", "hello\n");
  fs::permissions(root_ / "w/secret.txt", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(root_ / "w/closed", fs::perms::owner_all);
  // Can be entered, not read: the target itself cannot be walked.
  fs::permissions(root_ / "shut", fs::perms::owner_all | fs::perms::others_exec);
  const std::string denied = ": Permission denied (os error 13)";
  // The errors are a sorted list because the walk may meet closed and secret.txt in either order;
  // the output can be compared directly, as open.txt is the only readable match.
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
    std::vector<std::string> err;  // sorted
    std::string out;
  };
  const Case cases[] = {
      {{"w"}, "", {"zorvid: w/closed" + denied, "zorvid: w/secret.txt" + denied}, "w/open.txt\n"},
      {{"./w/"}, "", {"zorvid: ./w/closed" + denied, "zorvid: ./w/secret.txt" + denied},
       "./w/open.txt\n"},
      {{"--sort", "path", "w"}, "", {"zorvid: w/closed" + denied, "zorvid: w/secret.txt" + denied},
       "w/open.txt\n"},
      {{"-j1", "w"}, "", {"zorvid: w/closed" + denied, "zorvid: w/secret.txt" + denied},
       "w/open.txt\n"},
      {{}, "w", {"zorvid: closed" + denied, "zorvid: secret.txt" + denied}, "open.txt\n"},
      {{"shut"}, "", {"zorvid: shut" + denied}, ""},
      {{"./shut/"}, "", {"zorvid: ./shut" + denied}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Built by hand because run_as_nobody() starts in the root of the tree, while one case must
    // run inside w with no target.
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups", ZORVID_BINARY, "--no-index", "-l",
                                     "hello"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult run = run_program(root_ / c.cwd, argv);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(sorted_lines(run.err), c.err);
    EXPECT_EQ(run.out, c.out);
  }

  // The index road: root's index holds the files below the closed directory, which this user
  // then fails to open.
  fs::permissions(root_ / "w/closed", fs::perms::all);
  fs::permissions(root_ / "w/secret.txt", fs::perms::all);
  // Root builds the index while the files are open to all, so both files that are closed later get
  // into it.
  ASSERT_NO_FATAL_FAILURE(build_index(root_, "w"));
  // Hands w and all below it, the index included, to the user who will search it.
  ASSERT_EQ(run_program(root_, {"chown", "-R", "65534:65534", "w"}).status, 0);
  // Since "nobody" now owns the tree, the owner's bits apply to it, and only a mode without any
  // rights still refuses.
  fs::permissions(root_ / "w/closed", fs::perms::none);
  fs::permissions(root_ / "w/secret.txt", fs::perms::none);
  RunResult run = run_as_nobody({"-l", "hello", "./w"});
  EXPECT_EQ(run.status, 2);
  // On this road the file below the closed directory is named, not the directory: the index lists
  // files, and opening x.txt is what fails. The extra parentheses keep the commas of the braces
  // from splitting the macro's arguments.
  EXPECT_EQ(sorted_lines(run.err), (std::vector<std::string>{"zorvid: ./w/closed/x.txt" + denied,
                                                             "zorvid: ./w/secret.txt" + denied}));
  EXPECT_EQ(run.out, "./w/open.txt\n");
}

// A file larger than the address space the program may use is searched in pieces: named,
// and walked with --no-max-filesize. The file is sparse (it takes a few MiB of disk): lines
// of a MiB of NUL bytes, then a match.
TEST_F(Scan, FileLargerThanTheAddressSpaceIsSearched) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
  // prlimit sets the address-space limit for the program alone and leaves the test process without
  // one.
  if (run_program(root_, {"prlimit", "--version"}).status != 0) {
    GTEST_SKIP() << "prlimit is not available";
  }
  constexpr std::uint64_t kMiB = 1u << 20;
  constexpr std::uint64_t kLines = 640;  // 640 MiB, above the 512 MiB limit below
  fs::create_directories(root_ / "huge");
  const fs::path big = root_ / "huge/big.txt";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Only the last byte of each MiB is written, the first at offset 1048575. The gaps take no
    // disk space and read as NULs, so each MiB is one line.
    for (std::uint64_t k = 1; k <= kLines; ++k) {
      ASSERT_EQ(::pwrite(fd, "\n", 1, static_cast<off_t>(k * kMiB - 1)), 1);
    }
    const std::string tail = "needle at the end\n";
    // The text begins right behind the last newline, at 640 MiB, and so forms a line of its own.
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(kLines * kMiB)),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  const std::string line = std::to_string(kLines + 1) + ":" + std::to_string(kLines * kMiB);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Without -a the very first byte, a NUL, makes the file binary, hence offset 0. The last case
  // walks the directory, so it prints the name and lifts the size limit.
  const Case cases[] = {
      {{"-a", "-n", "-b", "needle", "huge/big.txt"}, line + ":needle at the end\n"},
      {{"-c", "-a", "needle", "huge/big.txt"}, "1\n"},
      {{"needle", "huge/big.txt"}, "binary file matches (found \"\\0\" byte around offset 0)\n"},
      {{"-j", "2", "--no-max-filesize", "-a", "-n", "-b", "needle", "huge"},
       "huge/big.txt:" + line + ":needle at the end\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = {"--no-index"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // 536870912 bytes are 512 MiB, less than the file, so mapping or reading it in one go cannot
    // succeed.
    std::vector<std::string> limited = {"prlimit", "--as=536870912", "--", ZORVID_BINARY};
    limited.insert(limited.end(), args.begin(), args.end());
    const RunResult bounded = run_program(root_, limited);
    EXPECT_EQ(bounded.err, "");
    EXPECT_EQ(bounded.status, 0);
    EXPECT_EQ(bounded.out, c.out);
    // Only the first case, found by its address, is run a second time without the limit, to show
    // that searching in pieces does not change the line number or offset.
    if (&c == &cases[0]) {
      EXPECT_EQ(run_zorvid(root_, args).out, c.out) << "as without the limit";
    }
  }
}

TEST_F(Scan, LinkedTargets) {
  // Both targets are relative to the directory of the link, which is the root of the tree.
  // t/gone.txt does not exist, and a link may still be made to it.
  fs::create_symlink("t/a.txt", root_ / "link");
  fs::create_symlink("t/gone.txt", root_ / "dangling");
  RunResult run = run_zorvid(root_, {"--no-index", "hello", "link"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "hello world\n") << "a link to a file is a file target";
  // The message names the link as the user gave it, not the missing file it points to.
  run = run_zorvid(root_, {"--no-index", "hello", "dangling"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "zorvid: dangling: IO error for operation on dangling: No such file or directory (os "
            "error 2)\n");
}

}  // namespace
}  // namespace zorvid_test
