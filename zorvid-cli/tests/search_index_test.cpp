// End-to-end tests of the search over a built index: results identical to the scan, the plan
// statistics, visibility of hidden paths, the coverage checks that send a search back to the
// scan, and the fall-back from an announced server that is gone.
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "index/meta.h"
#include "index/path_index.h"
#include "testing/fake_server.h"

namespace zorvid_test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

using zorvid_testing::read_text;
using zorvid_testing::write_text;

using IndexSearch = RepoTree;

// Runs `args` in `cwd` as they are (the index answers) and with --no-index: the index prints
// what the scan prints, ends with the same status and writes nothing to standard error.
void expect_index_prints_what_the_scan_prints(const fs::path& cwd,
                                              const std::vector<std::string>& args) {
  SCOPED_TRACE(testing::PrintToString(args));
  RunResult indexed = run_zorvid(cwd, args);
  std::vector<std::string> scan_args = {"--no-index"};
  scan_args.insert(scan_args.end(), args.begin(), args.end());
  RunResult scanned = run_zorvid(cwd, scan_args);
  EXPECT_EQ(indexed.out, scanned.out);
  EXPECT_EQ(indexed.status, scanned.status);
  EXPECT_EQ(indexed.err, "");
}

TEST_F(IndexSearch, PrintsWhatTheScanPrints) {
  index();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-n", "--sort", "path", "hello", "t"},
        std::vector<std::string>{"-n", "--sort", "path", "--hidden", "hello", "t"},
        std::vector<std::string>{"-c", "--sort", "path", "-v", "zzz", "t"},
        std::vector<std::string>{"--sort", "path", "--files-without-match", "hello", "t"},
        std::vector<std::string>{"--index-path", "t/.zorvid", "-n", "main", "t/sub"}}) {
    expect_index_prints_what_the_scan_prints(root_, args);
  }
  RunResult run = run_zorvid(root_, {"-n", "--sort", "path", "hello", "t"});
  EXPECT_EQ(run.out, "t/a.txt:1:hello world\n");
}

// Names the index cannot keep as they are (bytes that are not UTF-8, a backslash) are found
// under their own names, as the scan finds them, in the tree and below a target directory;
// names that convert alike are each found once.
TEST_F(IndexSearch, NamesKeptConvertedAreFoundAsTheScanFindsThem) {
  write("t/back\\slash.txt", "needle 1\n");
  write("t/back/slash.txt", "needle 2\n");
  write("t/odd\xFF.txt", "needle 3\n");
  write("t/odd\xFE.txt", "needle 4\n");
  write("t/dir\xFF/sub/deep.txt", "needle 5\n");
  write("t/dir\xFF/plain.txt", "no match\n");
  index();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--sort", "path", "needle", "t"},
        std::vector<std::string>{"--sort", "path", "-l", "needle", "t"},
        std::vector<std::string>{"--files", "--sort", "path", "t"},
        std::vector<std::string>{"--index-path", "t/.zorvid", "--sort", "path", "-c", "needle",
                                 "t/back"}}) {
    expect_index_prints_what_the_scan_prints(root_, args);
  }
  // Names are shown converted, by the scan and the index alike.
  RunResult run = run_zorvid(root_, {"--sort", "path", "needle", "t"});
  EXPECT_EQ(run.out,
            "t/back/slash.txt:needle 2\nt/back/slash.txt:needle 1\n"
            "t/dir\uFFFD/sub/deep.txt:needle 5\nt/odd\uFFFD.txt:needle 4\n"
            "t/odd\uFFFD.txt:needle 3\n");
}

TEST_F(IndexSearch, StatsNameThePlanAndTheCandidatesAfterTheResults) {
  index();
  // Four files are indexed: .env, .gitignore, a.txt and sub/d.rs (b.png is binary, c.log
  // ignored); the hidden .env is no candidate without --hidden.
  RunResult run = run_zorvid(root_, {"--stats", "hello", "t"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "t/a.txt:hello world\n");
  EXPECT_THAT(run.err, MatchesRegex("Query plan: AND\\(3 trigrams\\) \\(candidates: 1/4\\)\n"
                                    "Search completed in [0-9]+\\.[0-9]ms: 1 matches "
                                    "\\(1 matched lines\\)\n"));

  run = run_zorvid(root_, {"--stats", "--hidden", "-e", "hello", "-e", "fn", "t"});
  EXPECT_THAT(run.err, StartsWith("Query plan: MatchAll (full scan) (candidates: 4/4)\n"));
  run = run_zorvid(root_, {"--stats", "-e", "hello", "-e", "main", "t"});
  EXPECT_THAT(run.err, StartsWith("Query plan: OR(AND(3 trigrams), AND(2 trigrams)) "
                                  "(candidates: 2/4)\n"));
}

// A literal under three bytes holds no trigram: the plan is a full scan of the indexed files,
// which finds every file the scan finds: the pair at the start, in the middle or at the very
// end of a file, a file of just the pair, in either case, and two-byte characters.
TEST_F(IndexSearch, PatternsUnderThreeBytesSearchEveryIndexedFile) {
  write("t/two.txt", "xa");
  write("t/one.txt", "x");
  write("t/end.txt", "zz xa");
  write("t/start.txt", "xa zz\n");
  write("t/mid.txt", "zzxazz\n");
  write("t/upper.txt", "ZZ XA");
  write("t/accent.txt", "caf\u00E9");
  write("t/plus.txt", "\u00B1");
  write("t/none.txt", "zz zz\n");
  index();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-n", "--sort", "path", "xa", "t"},
        std::vector<std::string>{"-n", "--sort", "path", "-w", "xa", "t"},
        std::vector<std::string>{"-n", "--sort", "path", "-i", "xa", "t"},
        std::vector<std::string>{"-l", "--sort", "path", "-F", "xa", "t"},
        std::vector<std::string>{"-n", "--sort", "path", "\u00E9|\u00B1", "t"},
        std::vector<std::string>{"-c", "--sort", "path", "-i", "-e", "XA", "-e", "\u00C9", "t"},
        std::vector<std::string>{"-n", "--sort", "path", "-e", "hello", "-e", "xa", "t"},
        std::vector<std::string>{"-n", "--sort", "path", "x[a-z]", "t"}}) {
    expect_index_prints_what_the_scan_prints(root_, args);
  }
  // Thirteen files are indexed, eleven of them visible without --hidden.
  const std::string full_scan = "Query plan: MatchAll (full scan) (candidates: 11/13)\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"xa"}, std::vector<std::string>{"-F", "xa"},
        std::vector<std::string>{"-i", "xa"}, std::vector<std::string>{"-P", "xa"},
        std::vector<std::string>{"-e", "hello", "-e", "xa"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    std::vector<std::string> stats = {"--stats", "-l", "--sort", "path"};
    stats.insert(stats.end(), args.begin(), args.end());
    stats.push_back("t");
    RunResult run = run_zorvid(root_, stats);
    EXPECT_THAT(run.err, StartsWith(full_scan));
    if (args.front() != "-e") {
      EXPECT_EQ(run.out, args.front() == "-i"
                             ? "t/end.txt\nt/mid.txt\nt/start.txt\nt/two.txt\nt/upper.txt\n"
                             : "t/end.txt\nt/mid.txt\nt/start.txt\nt/two.txt\n");
    }
  }
}

// Whole words (-w) and whole lines (-x) of two bytes search every indexed file in scope too,
// and print what the scan prints: the pair inside words (hex literals, names), a word at the
// very end of a file that holds the pair inside a word before, upper case, CRLF lines, a file
// of just the pair, and a pair after an accented letter (which -w turns down).
TEST_F(IndexSearch, TwoByteWholeWordsAndLinesSearchEveryIndexedFile) {
  const std::string header = "// a header shared by the files of this tree\n";
  write("t/w/hex.c", header + "mask = 0xa1 | 0xaf;\n");
  write("t/w/names.c", header + "int x_xa1 = x_xa_b;\n");
  write("t/w/word.c", header + "call(xa, 1);\n");
  write("t/w/line.txt", header + "xa\nnext\n");
  write("t/w/end.txt", header + "x_xa1 then xa");
  write("t/w/upper.txt", header + "the XA flag\n");
  write("t/w/crlf.txt", header + "xa\r\nnext\r\n");
  write("t/w/accent.txt", header + "caf\u00E9xa\n");
  write("t/w/two.txt", "xa");
  index();
  // The search of t/w under the index of t.
  const auto in_w = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"--index-path", "t/.zorvid"});
    args.push_back("t/w");
    return args;
  };
  for (const std::vector<std::string>& args :
       {in_w({"-n", "--sort", "path", "-w", "xa"}), in_w({"-n", "--sort", "path", "-x", "xa"}),
        in_w({"-n", "--sort", "path", "-i", "-w", "xa"}),
        in_w({"-n", "--sort", "path", "--crlf", "-i", "-x", "-F", "XA"}),
        in_w({"-n", "--sort", "path", "-w", "-e", "xa", "-e", "io"}),
        in_w({"-n", "--sort", "path", "\\bxa\\b"}),
        in_w({"-c", "--sort", "path", "-P", "(?<=x)a"})}) {
    expect_index_prints_what_the_scan_prints(root_, args);
  }
  RunResult run = run_zorvid(root_, in_w({"-l", "--sort", "path", "-i", "-w", "xa"}));
  EXPECT_EQ(run.out,
            "t/w/crlf.txt\nt/w/end.txt\nt/w/line.txt\nt/w/two.txt\nt/w/upper.txt\nt/w/word.c\n");
  // The nine files of t/w are the candidates, whatever bounds the pair.
  for (const char* bound : {"-s", "-w", "-x"}) {
    run = run_zorvid(root_, in_w({"--stats", "-c", bound, "xa"}));
    EXPECT_THAT(run.err, StartsWith("Query plan: MatchAll (full scan) (candidates: 9/"))
        << bound;
  }
  run = run_zorvid(root_, in_w({"--stats", "-c", "-i", "-w", "-e", "xa", "-e", "foo"}));
  EXPECT_THAT(run.err, StartsWith("Query plan: MatchAll (full scan) (candidates: 9/"));
}

// Case-insensitive words spelt with the variants the index keeps as they are (LONG S for s,
// KELVIN SIGN for k, an upper-case accented letter): the indexed search finds every file the
// scan finds, and the plan spells the variants, so files holding only the pieces between
// them are no candidates.
TEST_F(IndexSearch, CaseInsensitiveWordsWithNonAsciiVariantsMatchAsTheScanDoes) {
  write("t/v1.txt", "the \u017Fubsystem starts\n");
  write("t/v2.txt", "SUB\u017FYSTEM\n");
  write("t/v3.txt", "\u212Aernel_\u017Fock and \u00C9cole\n");
  write("t/v4.txt", "kernel_sock, \u00E9cole\n");
  write("t/decoy.txt", "ub y tem ernel_ ock cole\n");
  index();
  struct Case {
    const char* pattern;
    const char* candidates;  // the --stats count: the matching files alone
  };
  const Case cases[] = {
      {"subsystem", "candidates: 2/9"},
      {"kernel_sock", "candidates: 2/9"},
      {"\u00C9COLE", "candidates: 2/9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    RunResult indexed = run_zorvid(root_, {"-i", "-n", "--sort", "path", c.pattern, "t"});
    RunResult scanned =
        run_zorvid(root_, {"--no-index", "-i", "-n", "--sort", "path", c.pattern, "t"});
    EXPECT_EQ(indexed.status, 0);
    EXPECT_EQ(indexed.out, scanned.out);
    EXPECT_EQ(std::count(indexed.out.begin(), indexed.out.end(), '\n'), 2) << indexed.out;
    RunResult stats = run_zorvid(root_, {"--stats", "-i", c.pattern, "t"});
    EXPECT_THAT(stats.err, HasSubstr(c.candidates)) << stats.err;
  }
}

TEST_F(IndexSearch, HiddenPathsNeedHiddenUnlessNamedAsTheTarget) {
  write("t/.hid/e.txt", "hello hidden\n");
  index();
  RunResult run = run_zorvid(root_, {"-n", "--sort", "path", "hello", "t"});
  EXPECT_EQ(run.out, "t/a.txt:1:hello world\n");
  run = run_zorvid(root_, {"-n", "--sort", "path", "--hidden", "hello", "t"});
  EXPECT_EQ(run.out,
            "t/.env:1:GREETING=hello there\nt/.hid/e.txt:1:hello hidden\nt/a.txt:1:hello world\n");
  EXPECT_EQ(run.err, "");

  run = run_zorvid(root_, {"--index-path", "t/.zorvid", "--stats", "-n", "hello", "t/.hid"});
  EXPECT_EQ(run.out, "t/.hid/e.txt:1:hello hidden\n");
  EXPECT_THAT(run.err, StartsWith("Query plan: AND(3 trigrams) (candidates: 1/5)\n"));
}

TEST_F(IndexSearch, DepthAndScopeFilterTheCandidates) {
  write("t/sub/deeper/f.rs", "fn main() { deeper }\n");
  index();
  RunResult run =
      run_zorvid(root_, {"--index-path", "t/.zorvid", "--sort", "path", "-n", "main", "t/sub"});
  EXPECT_EQ(run.out, "t/sub/d.rs:1:fn main() {}\nt/sub/deeper/f.rs:1:fn main() { deeper }\n");
  run = run_zorvid(root_, {"--index-path", "t/.zorvid", "--max-depth", "1", "-n", "main", "t/sub"});
  EXPECT_EQ(run.out, "t/sub/d.rs:1:fn main() {}\n");
  EXPECT_EQ(run.err, "");
}

// A limit below the build's is applied by the index search itself, from each opened file's
// size.
TEST_F(IndexSearch, ALowerSizeLimitPassesOverLargerFiles) {
  write("t/big.txt", "hello " + std::string(2000, 'x') + "\n");
  index();
  struct Case {
    std::vector<std::string> args;
    bool finds_big;
  };
  const Case cases[] = {
      {{"--max-filesize", "1K", "--sort", "path", "-n", "hello", "t"}, false},
      {{"--max-filesize", "1K", "-c", "hello", "t"}, false},
      {{"--max-filesize", "4K", "--sort", "path", "-n", "hello", "t"}, true},
  };
  for (const Case& c : cases) {
    expect_index_prints_what_the_scan_prints(root_, c.args);
    std::vector<std::string> stats = c.args;
    stats.insert(stats.begin(), "--stats");
    const RunResult run = run_zorvid(root_, stats);
    EXPECT_THAT(run.err, HasSubstr("Query plan")) << "the index answers";
    EXPECT_EQ(run.out.find("big.txt") != std::string::npos, c.finds_big) << run.out;
  }
}

TEST_F(IndexSearch, UntrustedIndexWarnsAndScans) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string warning;  // a regular expression
  };
  const Case cases[] = {
      {"corrupt meta.json", [](const fs::path& dir) { write_text(dir / "meta.json", "{"); },
       "warning: index coverage metadata unavailable \\(JSON error: .*\\) - scanning "
       "filesystem\n"},
      {"hidden coverage incomplete",
       [](const fs::path& dir) {
         std::string meta = read_text(dir / "meta.json");
         const std::string on = "\"hidden_complete\": true";
         ASSERT_NE(meta.find(on), std::string::npos) << meta;
         meta.replace(meta.find(on), on.size(), "\"hidden_complete\": false");
         write_text(dir / "meta.json", meta);
       },
       "warning: index lacks complete hidden-file coverage - scanning filesystem; rebuild with "
       "`zorvid index` or upgrade with `zorvid serve`\n"},
      {"files-extra.bin deleted", [](const fs::path& dir) { fs::remove(dir / "files-extra.bin"); },
       "warning: atomic index visibility unavailable - scanning filesystem\n"},
      {"another file table",
       [](const fs::path& dir) {
         auto index = zorvid_core::read_filename_index(dir);
         ASSERT_TRUE(index.has_value() && index->has_value() && (*index)->visibility);
         zorvid_core::FilenameVisibility header = *(*index)->visibility;
         header.file_table_id[0] ^= 1;
         ASSERT_TRUE(zorvid_core::write_paths(dir, (*index)->extra_paths, header).has_value());
       },
       "warning: index visibility, coverage, and path table differ - scanning filesystem\n"},
      {"index.bin touched",
       [](const fs::path& dir) {
         fs::last_write_time(dir / "index.bin",
                             fs::last_write_time(dir / "index.bin") + std::chrono::seconds(1));
       },
       "warning: index.bin changed since the index was written - scanning filesystem; rebuild "
       "with `zorvid index`\n"},
      // A publication cut short: its journal stays until a build or a server undoes it.
      {"a publication's journal left",
       [](const fs::path& dir) {
         fs::create_directories(dir / ".retired");
         write_text(dir / ".retired/publishing-999999999-0", "new meta.json\nstaging /nowhere");
       },
       "warning: an index publication is unfinished - scanning filesystem; rebuild with "
       "`zorvid index`\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(index_dir());
    index();
    c.damage(index_dir());
    // The scan finds c.log's match only if it ignored the ignore rules; it must not.
    RunResult run = run_zorvid(root_, {"-n", "--sort", "path", "hello", "t"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "t/a.txt:1:hello world\n");
    EXPECT_THAT(run.err, MatchesRegex(c.warning));
    run = run_zorvid(root_, {"--stats", "hello", "t"});
    EXPECT_THAT(run.err, HasSubstr("Brute-force search completed in"));
    for (const char* quiet : {"-q", "--no-messages"}) {
      run = run_zorvid(root_, {quiet, "hello", "t"});
      EXPECT_EQ(run.status, 0) << quiet;
      EXPECT_EQ(run.err, "") << quiet;
    }
  }
}

// The index is used again when the tree comes back from a copy or an archive that keeps the
// files' times to the nanosecond (a CI cache, a backup), whatever the inodes; an archive that
// keeps whole seconds only leaves postings that are not the stamped ones, which the warning says
// along with the remedy. An index whose meta.json has only the members of the format (as an
// earlier version or another writer leaves it, with no stamp of its postings) is used too.
TEST_F(IndexSearch, CopiesThatKeepTimesAndIndexesWithoutAStampAreUsed) {
  const auto replace_by = [&](const std::vector<std::vector<std::string>>& commands) {
    for (const std::vector<std::string>& command : commands) {
      const RunResult ran = run_program(root_, command);
      ASSERT_EQ(ran.status, 0) << testing::PrintToString(command) << ": " << ran.err;
    }
  };
  // As the format writes meta.json: the same members, less the stamp of the postings.
  const auto drop_stamp = [](const fs::path& dir) {
    auto meta = zorvid_core::IndexMeta::load(dir);
    ASSERT_TRUE(meta.has_value() && meta->postings_stamp);
    meta->postings_stamp.reset();
    auto text = meta->render();
    ASSERT_TRUE(text.has_value());
    write_text(dir / "meta.json", *text);
  };
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> commands;
    std::function<void(const fs::path&)> edit;  // of the index directory, after the commands
    std::string err;  // a regular expression of what precedes the statistics lines
  };
  const Case cases[] = {
      {"cp -a", {{"cp", "-a", "t", "copy"}, {"rm", "-rf", "t"}, {"mv", "copy", "t"}}, {}, ""},
      {"a POSIX tar archive",
       {{"tar", "--format=posix", "-cf", "t.tar", "t"},
        {"rm", "-rf", "t"},
        {"tar", "-xf", "t.tar"}},
       {},
       ""},
      {"an archive of whole seconds",
       {{"tar", "--format=ustar", "-cf", "t.tar", "t"},
        {"rm", "-rf", "t"},
        {"tar", "-xf", "t.tar"}},
       {},
       // Both files, unless one was written at a whole second.
       "warning: (lookup\\.bin|index\\.bin|lookup\\.bin and index\\.bin) changed since the "
       "index was written - scanning filesystem; rebuild with `zorvid index`\n"},
      {"meta.json without the stamp", {}, drop_stamp, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "t.tar");
    fs::remove_all(index_dir());
    index();
    ASSERT_NO_FATAL_FAILURE(replace_by(c.commands));
    if (c.edit) {
      ASSERT_NO_FATAL_FAILURE(c.edit(index_dir()));
    }
    const RunResult run = run_zorvid(root_, {"--stats", "-n", "hello", "t"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "t/a.txt:1:hello world\n");
    EXPECT_THAT(run.err,
                MatchesRegex(c.err + (c.err.empty() ? "Query plan: .*" : "Brute-force .*")));
  }
}

// A record left by a server that is gone (its process holds no serve.lock of the directory)
// is passed over without a word: the index answers.
TEST_F(IndexSearch, AGoneServersRecordIsPassedOverSilently) {
  index();
  write_text(index_dir() / "serve.json",
             "{\"pid\":1,\"port\":" + std::to_string(unused_loopback_port()) + "}");
  RunResult run = run_zorvid(root_, {"-n", "--stats", "hello", "t"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "t/a.txt:1:hello world\n");
  EXPECT_THAT(run.err, StartsWith("Query plan: AND(3 trigrams)"));
  run = run_zorvid(root_, {"-q", "hello", "t"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The options that need the walk skip the server as well as the index.
  run = run_zorvid(root_, {"--follow", "-n", "hello", "t"});
  EXPECT_EQ(run.out, "t/a.txt:1:hello world\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(IndexSearch, OptionsTheIndexCannotHonourScan) {
  index();
  // The build used the default size limit, so a larger one must see files the index never took.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--follow"}, std::vector<std::string>{"--one-file-system"},
        std::vector<std::string>{"--no-require-git"},
        std::vector<std::string>{"--ignore-file", "t/.gitignore"},
        std::vector<std::string>{"--no-max-filesize"},
        std::vector<std::string>{"--max-filesize", "1G"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    std::vector<std::string> full = args;
    for (const char* a : {"--stats", "hello", "t"}) full.emplace_back(a);
    RunResult run = run_zorvid(root_, full);
    EXPECT_THAT(run.err, HasSubstr("Brute-force search completed in"));
    EXPECT_THAT(run.err, Not(HasSubstr("Query plan")));
  }
  RunResult run = run_zorvid(root_, {"--max-filesize", "1K", "--stats", "hello", "t"});
  EXPECT_THAT(run.err, StartsWith("Query plan: AND(3 trigrams)"));
}

// ---- A generated tree: indexed and scanned results must be the same for every query ----

class GeneratedTree : public TempTree {
 protected:
  void generate(std::size_t files) {
    std::mt19937 rng(20240611);
    const std::vector<std::string> common = {"alpha", "beta", "gamma", "delta", "omega", "foo",
                                             "bar",   "baz",  "hello", "world", "Alpha", "the",
                                             "fn",    "let",  "x = 1", "{",     "}",     "//"};
    const std::vector<std::string> rare = {
        "needle",  "haystack", "Quux",       "quux",   "zeta_42",    "ünïcode",
        "ÜNÏCODE", "123-4567", "n..dle",     "a.b",    "foobar",     "foobaz",
        "NEEDLE",  "needlex",  "alpha beta", "Straße", "needle_in_a"};
    const std::vector<std::string> dirs = {
        "",         "src/",    "src/core/", "docs/",  "lib/a/",
        "lib/b/c/", ".cache/", "build/",    "tests/", "tests/.fixtures/"};
    const std::vector<std::string> exts = {".txt", ".rs", ".md", ".py", ".log"};
    fs::create_directories(root_ / "g/.git");
    write("g/.gitignore", "*.log\nbuild/\n");
    write("g/lib/.ignore", "*.py\n");
    for (std::size_t i = 0; i < files; ++i) {
      std::string rel = dirs[rng() % dirs.size()];
      if (rng() % 40 == 0) rel += ".";
      rel += "f" + std::to_string(i) + exts[rng() % exts.size()];
      std::string text;
      const std::size_t lines = 1 + rng() % 25;
      const bool crlf = rng() % 10 == 0;
      for (std::size_t l = 0; l < lines; ++l) {
        const std::size_t words = rng() % 8;
        for (std::size_t w = 0; w < words; ++w) {
          if (w > 0) text += ' ';
          text += rng() % 30 == 0 ? rare[rng() % rare.size()] : common[rng() % common.size()];
        }
        text += crlf ? "\r\n" : "\n";
      }
      if (rng() % 200 == 0) text.insert(text.size() / 2, std::string(1, '\0'));
      write("g/" + rel, text);
    }
    // UTF-16 with a byte-order mark: both sides decode it.
    write("g/utf16.txt", std::string("\xFF\xFEn\0e\0e\0d\0l\0e\0\n\0", 16));
  }
};

// Statistics that differ by design (time, files read) leave the JSON lines.
std::string without_timings(const std::string& json) {
  static const std::regex elapsed("\"elapsed(_total)?\":\\{[^}]*\\},?");
  static const std::regex searched("\"(bytes_searched|searches)\":[0-9]+,?");
  // The summary's printed bytes count its own time text.
  static const std::regex printed("\"bytes_printed\":[0-9]+,(?=.*\"type\":\"summary\")");
  return std::regex_replace(std::regex_replace(std::regex_replace(json, elapsed, ""), searched, ""),
                            printed, "");
}

// The first line where two outputs differ, both versions, or "" when they are equal.
std::string first_difference(const std::string& a, const std::string& b) {
  std::istringstream sa(a), sb(b);
  std::string la, lb;
  for (std::size_t n = 1;; ++n) {
    const bool ha = static_cast<bool>(std::getline(sa, la));
    const bool hb = static_cast<bool>(std::getline(sb, lb));
    if (!ha && !hb) return "";
    if (ha != hb || la != lb) {
      return "line " + std::to_string(n) + ": " + (ha ? la : "<end>") + " | " + (hb ? lb : "<end>");
    }
  }
}

TEST_F(GeneratedTree, IndexedResultsEqualScannedResults) {
  generate(3000);
  ASSERT_NO_FATAL_FAILURE(build_index(root_, "g"));
  const std::vector<std::vector<std::string>> queries = {
      {"needle"},
      {"haystack"},
      {"Quux"},
      {"zeta_42"},
      {"ünïcode"},
      {"Straße"},
      {"alpha beta"},
      {"-i", "needle"},
      {"-i", "QUUX"},
      {"-i", "ünïcode"},
      {"-i", "STRASSE"},
      {"-w", "needle"},
      {"-w", "alpha"},
      {"-w", "foo"},
      {"-x", "alpha beta"},
      {"needle|haystack|zeta_42"},
      {"foo(bar|baz)"},
      {"Quux|quux"},
      {"[a-c]lpha [b]eta"},
      {"\\d{3}-\\d{4}"},
      {"qu+x"},
      {"n[ei]+dle"},
      {"needle.in"},
      {"^needle"},
      {"haystack$"},
      {"-F", "n..dle"},
      {"-F", "a.b"},
      {"-F", "-i", "NEEDLE"},
      {"-e", "needle", "-e", "zeta_42"},
      {"-e", "zz", "-e", "quux"},
      {"ab"},
      {"-v", "alpha"},
      {"-v", "-c", "e"},
      {"-c", "needle"},
      {"--count-matches", "alpha"},
      {"-l", "needle"},
      {"-l", "-i", "quux"},
      {"--files-without-match", "needle"},
      {"--include-zero", "-c", "haystack"},
      {"--json", "needle"},
      {"--json", "-i", "quux"},
      {"-o", "n..dle"},
      {"-C", "1", "haystack"},
      {"--max-count", "1", "alpha"},
      {"--max-depth", "2", "needle"},
      {"--hidden", "needle"},
      {"--hidden", "-i", "quux"},
      {"-g", "!*.md", "needle"},
      {"-t", "rust", "needle"},
      {"-T", "md", "haystack"},
      {"--max-filesize", "100", "alpha"},
      {"-P", "needle(?=x)"},
      {"-P", "(?<=foo)baz"},
      {"-U", "needle\\n.*alpha"},
      {"--passthru", "zeta_42"},
      {"-b", "--column", "quux"},
      {"--replace", "<$0>", "needle"},
  };
  for (const std::vector<std::string>& query : queries) {
    SCOPED_TRACE(testing::PrintToString(query));
    std::vector<std::string> args = {"--sort", "path", "-n"};
    args.insert(args.end(), query.begin(), query.end());
    args.emplace_back("g");
    RunResult indexed = run_zorvid(root_, args);
    args.insert(args.begin(), "--no-index");
    RunResult scanned = run_zorvid(root_, args);
    EXPECT_EQ(indexed.err, "");
    EXPECT_EQ(indexed.status, scanned.status);
    EXPECT_EQ(first_difference(without_timings(indexed.out), without_timings(scanned.out)), "");
  }
}

// The files of a search cut into their blocks of output, sorted: a file's rows, context and
// separators (--heading: up to the blank line between files; --json: its begin to its end
// record, the summary on its own), or single lines. Two outputs with the same blocks differ
// only in the order of their files, never in what one file prints.
std::vector<std::string> file_blocks(const std::string& out, bool json) {
  std::vector<std::string> blocks;
  std::string block;
  std::istringstream lines(out);
  const bool heading = !json && out.find("\n\n") != std::string::npos;
  for (std::string line; std::getline(lines, line);) {
    if (heading && line.empty()) {
      blocks.push_back(std::move(block));
      block.clear();
      continue;
    }
    block += without_timings(line) + "\n";
    const bool ends = json ? line.find("\"type\":\"end\"") != std::string::npos ||
                                 line.find("\"type\":\"summary\"") != std::string::npos
                           : !heading;
    if (ends) {
      blocks.push_back(std::move(block));
      block.clear();
    }
  }
  if (!block.empty()) blocks.push_back(std::move(block));
  std::sort(blocks.begin(), blocks.end());
  return blocks;
}

// Output order does not depend on how the search runs: with a sort, the index search, the
// scan on many threads (which searches while it walks) and the scan on one thread print the
// same bytes; without one, each file's output stays whole and the same.
TEST_F(GeneratedTree, OrderingOptionsPrintAlikeIndexedScannedAndOnOneThread) {
  generate(1500);
  ASSERT_NO_FATAL_FAILURE(build_index(root_, "g"));
  const std::vector<std::vector<std::string>> sorted = {
      {"--sort", "path", "-n", "needle"},
      {"--sortr", "path", "-n", "-i", "quux"},
      {"--sort", "path", "--heading", "-n", "alpha"},
      {"--sort", "path", "--heading", "-C", "1", "haystack"},
      {"--sort", "path", "--json", "needle"},
      {"--sort", "path", "-c", "foo"},
      {"--sortr", "path", "-l", "beta"},
      {"--sort", "path", "--no-heading", "--vimgrep", "zeta_42"},
  };
  for (const std::vector<std::string>& query : sorted) {
    SCOPED_TRACE(testing::PrintToString(query));
    std::vector<std::string> args = query;
    args.emplace_back("g");
    const RunResult indexed = run_zorvid(root_, args);
    args.insert(args.begin(), {"--no-index", "-j", "8"});
    const RunResult scanned = run_zorvid(root_, args);
    args[2] = "1";
    const RunResult single = run_zorvid(root_, args);
    EXPECT_EQ(indexed.status, 0);
    EXPECT_EQ(scanned.status, 0);
    EXPECT_EQ(single.status, 0);
    EXPECT_EQ(first_difference(without_timings(indexed.out), without_timings(single.out)), "");
    EXPECT_EQ(first_difference(without_timings(scanned.out), without_timings(single.out)), "");
  }
  const std::vector<std::vector<std::string>> unsorted = {
      {"--heading", "-n", "alpha"},
      {"--heading", "-C", "2", "needle"},
      {"--json", "-i", "quux"},
      {"--no-heading", "-n", "beta"},
      {"-c", "foo"},
  };
  for (const std::vector<std::string>& query : unsorted) {
    SCOPED_TRACE(testing::PrintToString(query));
    const bool json = query.front() == "--json";
    std::vector<std::string> args = query;
    args.emplace_back("g");
    const RunResult indexed = run_zorvid(root_, args);
    args.insert(args.begin(), {"--no-index", "-j", "8"});
    const RunResult scanned = run_zorvid(root_, args);
    args[2] = "1";
    const RunResult single = run_zorvid(root_, args);
    const std::vector<std::string> blocks = file_blocks(single.out, json);
    EXPECT_GT(blocks.size(), 20u);
    EXPECT_EQ(file_blocks(scanned.out, json), blocks);
    EXPECT_EQ(file_blocks(indexed.out, json), blocks);
  }
  // --stats counts every file the walk lists, also when --quiet ends the search early.
  const std::regex files(R"(\(([0-9]+) files\))");
  std::smatch one, many;
  const RunResult single = run_zorvid(root_, {"--no-index", "-j", "1", "--stats", "-q", "a", "g"});
  const RunResult scanned = run_zorvid(root_, {"--no-index", "-j", "8", "--stats", "-q", "a", "g"});
  EXPECT_EQ(single.status, 0);
  EXPECT_EQ(scanned.status, 0);
  ASSERT_TRUE(std::regex_search(single.err, one, files)) << single.err;
  ASSERT_TRUE(std::regex_search(scanned.err, many, files)) << scanned.err;
  EXPECT_EQ(many[1], one[1]);
  EXPECT_GT(std::stoul(one[1]), 500u) << "most of the 1500 files are walked";
}

// A run of large files among many small ones (a directory of generated headers): the index
// search shares their chunk out among its threads, and still prints what one thread prints,
// in every output mode; one of them holds more rows than a file's recording keeps.
TEST_F(GeneratedTree, LargeFilesAmongSmallOnesPrintAsOnOneThread) {
  generate(1500);
  for (int f = 0; f < 6; ++f) {
    std::string text;
    const int lines = f == 3 ? 150000 : 40000;
    for (int l = 0; l < lines; ++l) {
      if (f == 3 || l % 37 == 0) {
        text += "needle " + std::to_string(l) + " of big" + std::to_string(f) + "\n";
      } else {
        text += l % 5 == 0 ? "alpha beta gamma\n" : "nothing of note on this line\n";
      }
    }
    write("g/src/gen/big" + std::to_string(f) + ".h", text);
  }
  ASSERT_NO_FATAL_FAILURE(build_index(root_, "g"));
  const std::vector<std::vector<std::string>> queries = {
      {"-n", "needle"},          {"--heading", "-n", "alpha"}, {"--json", "needle"},
      {"-c", "needle"},          {"-l", "alpha"},              {"-C", "1", "-n", "needle"},
      {"--sort", "path", "-n", "-w", "needle"},
  };
  for (const std::vector<std::string>& query : queries) {
    SCOPED_TRACE(testing::PrintToString(query));
    std::vector<std::string> args = {"-j", "8"};
    args.insert(args.end(), query.begin(), query.end());
    args.emplace_back("g");
    const RunResult many = run_zorvid(root_, args);
    args[1] = "1";
    const RunResult one = run_zorvid(root_, args);
    EXPECT_EQ(many.status, 0);
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(many.err, one.err);
    EXPECT_THAT(one.out, HasSubstr("src/gen/big"));
    EXPECT_EQ(first_difference(without_timings(many.out), without_timings(one.out)), "");
  }
}

// A tree of needles in src/ and lib/, under the temporary directory's canonical name, for the
// moves and copies of an indexed tree.
class MovedTree : public TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    root_ = fs::canonical(root_);
  }
  // The tree at `dir` (relative to the root).
  void make_tree(const std::string& dir) {
    for (int i = 1; i <= 3; ++i) {
      write(dir + "/src/f" + std::to_string(i) + ".c", "needle " + std::to_string(i) + "\n");
      write(dir + "/lib/g" + std::to_string(i) + ".c", "needle " + std::to_string(i) + "\n");
    }
  }
};

// The warning of an index passed over because the root it records cannot be the searched tree.
std::string foreign_warning(const std::string& index_dir, const std::string& recorded,
                            const std::string& target, const char* action) {
  return "warning: the index at " + index_dir + " was built for " + recorded + ", not for " +
         target + " - " + action + " filesystem; rebuild with `zorvid index`\n";
}

// Indexed paths are joined only to the directory they were recorded under, which an index
// answers for only where a recorded fact says it is that tree: a tree moved (below its old path
// too) with its own index, a subdirectory of a tree renamed away from its --index-path index, a
// tree whose path is not UTF-8 (recorded with U+FFFD) and an index kept inside the tree it
// covers answer from the index what the scan prints, and so does a moved tree whose file system
// keeps no birth time, once the index's paths are found there. A copy of a tree, or of its
// index alone, found in another directory's .zorvid is passed over without a message while the
// tree it came from is still there: a copy beside the tree with a file added since, below the
// old root, the index copied into another tree, into the parent's .zorvid or moved into a
// subdirectory's. An index is never taken for a tree it was not built for: the empty index of a
// tree that is gone, a tree whose path differs from the indexed one only in a byte that is not
// UTF-8, and a directory given the root's inode number back where no birth time tells it apart
// are scanned after a warning that names the index, the recorded root and the target. A record
// without the root's identity (an earlier version's) keeps the text rules: a renamed tree's
// subdirectory is scanned after that warning.
TEST_F(MovedTree, AnIndexAnswersOnlyForTheTreeItWasBuiltFor) {
  const std::string r = root_.string();
  const std::string latin1 = std::string("caf") + '\xE9';
  const std::string other_latin1 = std::string("caf") + '\xE8';
  const std::string replaced = "caf\xEF\xBF\xBD";
  const std::string idx = r + "/idx";
  const std::vector<std::string> forget_identity = {
      "python3", "-c",
      "import json,sys; p=sys.argv[1]; m=json.load(open(p)); m.pop('root_identity'); "
      "open(p,'w').write(json.dumps(m))",
      idx + "/meta.json"};
  // Another tree that holds one of app's six files and one of its own.
  const std::vector<std::vector<std::string>> make_other = {
      {"mkdir", "-p", "other/src"},
      {"cp", "app/src/f1.c", "other/src/f1.c"},
      {"sh", "-c", "echo 'needle o' > other/o.c"}};
  const auto with = [](std::vector<std::vector<std::string>> first,
                       const std::vector<std::vector<std::string>>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> commands;  // build the index, then copy or move
    std::string cwd;                                 // relative to the root
    std::vector<std::string> index_args;
    std::string target;
    // The warning's index directory, recorded root and target; empty when the index answers
    // (index_answers) or the scan runs without a message.
    std::vector<std::string> foreign = {};
    bool index_answers = false;
  };
  const Case cases[] = {
      {"a tree moved below its old path",
       {{"zorvid", "index", "app"},
        {"mv", "app", "app.old"},
        {"mkdir", "app"},
        {"mv", "app.old", "app/legacy"}},
       "app/legacy",
       {},
       ".",
       {},
       true},
      {"a renamed tree's subdirectory through --index-path",
       {{"zorvid", "index", "--index-path", idx, "app"}, {"mv", "app", "app2"}},
       "",
       {"--index-path", idx},
       "app2/src",
       {},
       true},
      {"a renamed tree's top through --index-path",
       {{"zorvid", "index", "--index-path", idx, "app"}, {"mv", "app", "app2"}},
       "",
       {"--index-path", idx},
       "app2",
       {},
       true},
      {"a subdirectory of a tree whose path is not UTF-8",
       {{"zorvid", "index", "--index-path", idx, latin1 + "/app"}},
       latin1 + "/app",
       {"--index-path", idx},
       "src",
       {},
       true},
      {"the top of a tree whose path is not UTF-8",
       {{"zorvid", "index", "--index-path", idx, latin1 + "/app"}},
       latin1 + "/app",
       {"--index-path", idx},
       ".",
       {},
       true},
      {"an index kept inside the tree it covers, found from the directory that holds it",
       {{"zorvid", "index", "--index-path", "app/src/.zorvid", "app"}},
       "",
       {},
       "app/src",
       {},
       true},
      {"a renamed tree's subdirectory where no birth time is kept",
       {{"zorvid", "index", "--index-path", idx, "app"},
        record_identity_without_birth_time(idx),
        {"mv", "app", "app2"}},
       "",
       {"--index-path", idx},
       "app2/src",
       {},
       true},
      {"a tree moved with its own index where no birth time is kept",
       {{"zorvid", "index", "app"},
        record_identity_without_birth_time("app/.zorvid"),
        {"mv", "app", "app2"}},
       "app2",
       {},
       ".",
       {},
       true},
      {"a copy beside its original, with a file added to the copy",
       {{"zorvid", "index", "app"},
        {"cp", "-a", "app", "copy"},
        {"sh", "-c", "echo 'needle new' > copy/src/new.c"}},
       "copy",
       {},
       "."},
      {"a copy below its old root", copy_below_old_root(), "app/vendor/app", {}, "."},
      {"the tree's index copied into another tree",
       with(make_other, {{"zorvid", "index", "app"}, {"cp", "-a", "app/.zorvid", "other/.zorvid"}}),
       "other",
       {},
       "."},
      {"the tree's index copied into the parent's .zorvid",
       {{"zorvid", "index", "app"}, {"cp", "-a", "app/.zorvid", ".zorvid"}},
       "",
       {},
       "."},
      {"the tree's index moved into a subdirectory's .zorvid",
       {{"zorvid", "index", "app"}, {"mv", "app/.zorvid", "app/src/.zorvid"}},
       "app/src",
       {},
       "."},
      {"the empty index of a tree that is gone",
       {{"mkdir", "empty"}, {"zorvid", "index", "--index-path", idx, "empty"}, {"rmdir", "empty"}},
       "",
       {"--index-path", idx},
       "app",
       {idx, r + "/empty", r + "/app"}},
      {"another tree whose path differs in a byte that is not UTF-8",
       {{"zorvid", "index", "--index-path", idx, latin1 + "/app"},
        {"cp", "-r", latin1, other_latin1},
        {"rm", other_latin1 + "/app/lib/g1.c"}},
       other_latin1 + "/app",
       {"--index-path", idx},
       ".",
       {idx, r + "/" + replaced + "/app", r + "/" + replaced + "/app"}},
      {"a directory given a gone root's inode number where no birth time is kept",
       with(make_other, {{"zorvid", "index", "--index-path", idx, "app"},
                         record_identity_without_birth_time(idx, "other"),
                         {"rm", "-r", "app"}}),
       "",
       {"--index-path", idx},
       "other",
       {idx, r + "/app", r + "/other"}},
      {"a renamed tree's subdirectory, recorded without the root's identity",
       {{"zorvid", "index", "--index-path", idx, "app"}, {"mv", "app", "app2"}, forget_identity},
       "",
       {"--index-path", idx},
       "app2/src",
       {idx, r + "/app", r + "/app2/src"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* top :
         {"app", "app2", "copy", "other", "idx", "empty", ".zorvid", "caf\xE9", "caf\xE8"}) {
      fs::remove_all(root_ / top);
    }
    make_tree(c.cwd.starts_with("caf") ? latin1 + "/app" : "app");
    ASSERT_NO_FATAL_FAILURE(run_commands(root_, c.commands));
    const fs::path cwd = root_ / c.cwd;
    const auto with_index = [&](std::vector<std::string> args) {
      args.insert(args.begin(), c.index_args.begin(), c.index_args.end());
      args.push_back(c.target);
      return args;
    };
    const auto expected_err = [&](const char* action) {
      if (c.foreign.empty()) return std::string();
      return foreign_warning(c.foreign[0], c.foreign[1], c.foreign[2], action);
    };

    const RunResult searched = run_zorvid(cwd, with_index({"--sort", "path", "-l", "needle"}));
    const RunResult scanned =
        run_zorvid(cwd, {"--no-index", "--sort", "path", "-l", "needle", c.target});
    EXPECT_EQ(searched.status, 0);
    EXPECT_EQ(searched.out, scanned.out);
    EXPECT_THAT(scanned.out, HasSubstr("f1.c"));
    EXPECT_EQ(searched.err, expected_err("scanning"));

    const RunResult listed = run_zorvid(cwd, with_index({"--files", "--sort", "path"}));
    const RunResult walked = run_zorvid(cwd, {"--no-index", "--files", "--sort", "path", c.target});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, walked.out);
    EXPECT_EQ(listed.err, expected_err("walking"));

    // Which road answered.
    const RunResult stats = run_zorvid(cwd, with_index({"--stats", "-l", "needle"}));
    EXPECT_THAT(stats.err, HasSubstr(c.index_answers ? "Query plan: " : "Brute-force"));
    const RunResult listing_stats = run_zorvid(cwd, with_index({"--files", "--stats"}));
    EXPECT_THAT(listing_stats.err,
                HasSubstr(c.index_answers ? "(via local index)" : "(via filesystem walk)"));
    // The warning is a message: --no-messages and -q leave it out of a search.
    EXPECT_EQ(run_zorvid(cwd, with_index({"--no-messages", "-l", "needle"})).err, "");
  }
}

TEST_F(GeneratedTree, SubdirectoryTargetsEqualScannedResults) {
  generate(600);
  ASSERT_NO_FATAL_FAILURE(build_index(root_, "g"));
  for (const char* target : {"g/src", "g/lib/", "g/tests/.fixtures"}) {
    SCOPED_TRACE(target);
    RunResult indexed = run_zorvid(
        root_, {"--index-path", "g/.zorvid", "--sort", "path", "-n", "-i", "needle", target});
    RunResult scanned =
        run_zorvid(root_, {"--no-index", "--sort", "path", "-n", "-i", "needle", target});
    EXPECT_EQ(indexed.out, scanned.out);
    EXPECT_EQ(indexed.err, "");
  }
}

}  // namespace
}  // namespace zorvid_test
