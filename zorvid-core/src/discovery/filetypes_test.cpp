/*
 * Pins down the built-in type table, the editing of that table, and the filter compiled from it.
 * The usual path is a fresh TypeDefs from builtin(), optional add() or clear() calls, then
 * build_filter() and matches() on a path. Edits come before build_filter(), because names are
 * resolved against the table as it stands at that call. Larger groups of inputs sit in case
 * tables, with SCOPED_TRACE naming the failing row. Expected error texts are mostly compared
 * whole, so rewording a message means changing the rows here as well.
 */
#include "discovery/filetypes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zorvid_core {
namespace {

// Returns a copy of the globs, or an empty vector for an unknown name. Since a type has at least
// one glob, empty can only mean that the type is absent, and the Add cases rely on this to show
// that a rejected definition created nothing.
std::vector<std::string> globs_of(const TypeDefs& defs, const std::string& name) {
  auto it = defs.table().find(name);
  return it == defs.table().end() ? std::vector<std::string>{} : it->second;
}

// The built-in table is typed in by hand; these totals catch a dropped or doubled record.
// Five records give their globs to two names each (bat/batch, markdown/md, proto/protobuf,
// py/python, ts/typescript: 1 + 7 + 1 + 2 + 4 globs), so the per-name total is 594 + 15.
TEST(TypeDefs, BuiltinTableIsComplete) {
  const TypeDefs defs = TypeDefs::builtin();
  EXPECT_EQ(defs.table().size(), 224u);
  // Sums per name, not per record, so a record with two names counts twice: 594 + 15 = 609.
  std::size_t globs = 0;
  for (const auto& [name, list] : defs.table()) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(list.empty());
    globs += list.size();
  }
  EXPECT_EQ(globs, 594u + 15u);
}

// Whole vectors are compared, so the order of the globs is fixed along with their text. That order
// is visible to users through list_text() and is carried over by "include:".
TEST(TypeDefs, BuiltinRecordsWithTheirGlobsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> globs;
  };
  const Case cases[] = {
      {"c", {"*.[chH]", "*.[chH].in", "*.cats"}},
      {"cpp",
       {"*.[ChH]", "*.cc", "*.[ch]pp", "*.[ch]xx", "*.hh", "*.inl", "*.[ChH].in", "*.cc.in",
        "*.[ch]pp.in", "*.[ch]xx.in", "*.hh.in"}},
      {"h", {"*.h", "*.hh", "*.hpp"}},
      {"cmake", {"*.cmake", "CMakeLists.txt"}},
      {"make",
       {"[Gg][Nn][Uu]makefile", "[Mm]akefile", "[Gg][Nn][Uu]makefile.am", "[Mm]akefile.am",
        "[Gg][Nn][Uu]makefile.in", "[Mm]akefile.in", "Makefile.*", "*.mk", "*.mak"}},
      {"man", {"*.[0-9lnpx]", "*.[0-9][cEFMmpSx]"}},
      {"readme", {"README*", "*README"}},
      {"docker", {"*Dockerfile*"}},
      {"py", {"*.py", "*.pyi"}},
      {"python", {"*.py", "*.pyi"}},
      {"markdown", {"*.markdown", "*.md", "*.mdown", "*.mdwn", "*.mkd", "*.mkdn", "*.mdx"}},
      {"md", {"*.markdown", "*.md", "*.mdown", "*.mdwn", "*.mkd", "*.mkdn", "*.mdx"}},
      {"ruby",
       {"config.ru", "Gemfile", ".irbrc", "Rakefile", "*.gemspec", "*.rb", "*.rbw", "*.rake"}},
      {"sh",
       {".env",       ".login",       ".logout",     ".profile",      "profile",      ".bash_login",
        "bash_login", ".bash_logout", "bash_logout", ".bash_profile", "bash_profile", ".bashrc",
        "bashrc",     "*.bashrc",     ".cshrc",      "*.cshrc",       ".kshrc",       "*.kshrc",
        ".tcshrc",    ".zshenv",      "zshenv",      ".zlogin",       "zlogin",       ".zlogout",
        "zlogout",    ".zprofile",    "zprofile",    ".zshrc",        "zshrc",        "*.bash",
        "*.csh",      "*.env",        "*.ksh",       "*.sh",          "*.tcsh",       "*.zsh"}},
      {"minified", {"*.min.html", "*.min.css", "*.min.js"}},
      {"lock", {"*.lock", "package-lock.json"}},
      {"bat", {"*.bat"}},
      {"batch", {"*.bat"}},
      {"cs", {"*.cs"}},
      {"csharp", {"*.cs"}},
  };
  const TypeDefs defs = TypeDefs::builtin();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(globs_of(defs, c.name), c.globs);
  }
  // These pairs are compared with each other instead of with a spelled-out list, so a glob added
  // to one name must also reach the other.
  EXPECT_EQ(globs_of(defs, "vim"), globs_of(defs, "vimscript"));
  EXPECT_EQ(globs_of(defs, "ts"), globs_of(defs, "typescript"));
  EXPECT_EQ(globs_of(defs, "proto"), globs_of(defs, "protobuf"));
}

// Selects every name in the table at once. compile() fails on the first glob the matcher rejects,
// so one malformed built-in pattern is enough to fail this test, and the streamed message shows
// the matcher's reason.
TEST(TypeDefs, EveryBuiltinGlobCompiles) {
  const TypeDefs defs = TypeDefs::builtin();
  std::vector<std::string> names;
  for (const auto& entry : defs.table()) names.push_back(entry.first);
  auto filter = defs.build_filter(names, {});
  ASSERT_TRUE(filter) << filter.error().display();
  EXPECT_TRUE(filter->has_types());
}

// Both a removal and an addition are made on the first copy; neither may show in the second, or
// one caller's --type-clear or --type-add would change the types of another.
TEST(TypeDefs, BuiltinReturnsAFreshCopy) {
  TypeDefs first = TypeDefs::builtin();
  first.clear("go");
  ASSERT_TRUE(first.add("rust:*.foo"));
  const TypeDefs second = TypeDefs::builtin();
  EXPECT_EQ(globs_of(second, "go"), std::vector<std::string>{"*.go"});
  EXPECT_EQ(globs_of(second, "rust"), std::vector<std::string>{"*.rs"});
}

TEST(TypeDefs, BuiltinIsSafeToBuildFromManyThreads) {
  std::vector<std::thread> threads;
  // Sized before any thread starts, so the elements never move and each thread writes a slot of
  // its own without a lock.
  std::vector<std::size_t> sizes(8);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&sizes, i] { sizes[i] = TypeDefs::builtin().table().size(); });
  }
  // Joining comes before the reads below, which makes the threads' writes visible here; a
  // std::thread destroyed while still joinable would also end the process.
  for (std::thread& t : threads) t.join();
  for (std::size_t size : sizes) EXPECT_EQ(size, 224u);
}

TEST(TypeDefs, Add) {
  struct Case {
    const char* name;
    std::vector<std::string> definitions;
    const char* type;
    std::vector<std::string> globs;  // of `type` afterwards
    const char* error;               // of the last definition; nullptr: all succeed
  };
  // Worked row: "html, css, ,js" gives html's three globs, css's two and js's five in the order
  // listed, and the blank part between the commas is skipped. In the Unicode row the bytes are
  // U+00A0 before the name and U+3000 after it; the literal is split because a hex escape would
  // otherwise swallow the "c" of "css" as another digit.
  const Case cases[] = {
      {"no colon", {"foo"}, "foo", {}, "invalid --type-add value `foo`: expected `name:glob`"},
      {"empty name",
       {":x"},
       "x",
       {},
       "invalid --type-add value `:x`: name and definition must be non-empty"},
      {"empty definition",
       {"foo:"},
       "foo",
       {},
       "invalid --type-add value `foo:`: name and definition must be non-empty"},
      {"new type", {"foo:*.foo"}, "foo", {"*.foo"}, nullptr},
      {"a second glob appends", {"foo:*.foo", "foo:*.bar"}, "foo", {"*.foo", "*.bar"}, nullptr},
      {"a glob appends to a built-in", {"rust:*.rs.in"}, "rust", {"*.rs", "*.rs.in"}, nullptr},
      {"the glob is everything after the first colon", {"x:a:b"}, "x", {"a:b"}, nullptr},
      {"include without a second colon is a glob", {"x:include"}, "x", {"include"}, nullptr},
      {"include is case-sensitive", {"x:Include:css"}, "x", {"Include:css"}, nullptr},
      {"include copies globs in order, trimming and skipping empty parts",
       {"web:include:html, css, ,js"},
       "web",
       {"*.htm", "*.html", "*.ejs", "*.css", "*.scss", "*.js", "*.jsx", "*.vue", "*.cjs", "*.mjs"},
       nullptr},
      {"include trims Unicode white space",
       {"web:include:\xc2\xa0"
        "css\xe3\x80\x80"},
       "web",
       {"*.css", "*.scss"},
       nullptr},
      {"include nothing",
       {"web:include:"},
       "web",
       {},
       "invalid --type-add value `web:include:`: `include:` needs at least one type"},
      {"include only separators",
       {"web:include: , ,"},
       "web",
       {},
       "invalid --type-add value `web:include: , ,`: `include:` needs at least one type"},
      {"include an unknown type",
       {"web:include:css,nosuch"},
       "web",
       {},
       "invalid --type-add value `web:include:css,nosuch`: unrecognized file type `nosuch`"},
      {"a failed include leaves an existing type unchanged",
       {"foo:*.foo", "foo:include:css,nosuch"},
       "foo",
       {"*.foo"},
       "invalid --type-add value `foo:include:css,nosuch`: unrecognized file type `nosuch`"},
      {"include copies the globs as they are now",
       {"mine:include:go", "go:*.go2"},
       "mine",
       {"*.go"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table per row keeps the definitions of one case from leaking into the next.
    TypeDefs defs = TypeDefs::builtin();
    Result<void> last;
    // Each result overwrites the one before, so the outcome checked below is that of the last
    // definition.
    for (const std::string& d : c.definitions) last = defs.add(d);
    if (c.error == nullptr) {
      EXPECT_TRUE(last) << last.error().display();
    } else {
      // ASSERT rather than EXPECT: it leaves the test before error() is read from a result that
      // holds none.
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error().display(), c.error);
    }
    // Checked after failures too. For "foo:include:css,nosuch" css resolves before nosuch fails,
    // yet foo must still hold just "*.foo".
    EXPECT_EQ(globs_of(defs, c.type), c.globs);
  }
}

TEST(TypeDefs, ClearRemovesTheType) {
  TypeDefs defs = TypeDefs::builtin();
  defs.clear("go");
  defs.clear("no-such-type");
  // One less than the 224 built-in types: "go" is gone and the unknown name removed nothing.
  EXPECT_EQ(defs.table().size(), 223u);
  const std::vector<std::string> go = {"go"};
  auto filter = defs.build_filter(go, {});
  ASSERT_FALSE(filter);
  EXPECT_EQ(filter.error().display(), "unrecognized file type: go");
  auto include = defs.add("x:include:go");
  ASSERT_FALSE(include);
  EXPECT_EQ(include.error().display(),
            "invalid --type-add value `x:include:go`: unrecognized file type `go`");
  // Adding after a clear starts from an empty list, so this is how a built-in type is replaced
  // rather than extended.
  ASSERT_TRUE(defs.add("go:*.go"));
  EXPECT_EQ(globs_of(defs, "go"), std::vector<std::string>{"*.go"});
}

TEST(TypeDefs, ListLines) {
  TypeDefs defs = TypeDefs::builtin();
  const std::string text = defs.list_text();
  // The leading newline anchors the match to the start of a line; without it, a longer type name
  // ending in "c" could satisfy the search.
  EXPECT_NE(text.find("\nc: *.[chH], *.[chH].in, *.cats\n"), std::string::npos);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "ada: *.adb, *.ads\n");
  // Clearing "py" leaves "python" alone: the two names share a built-in record but are separate
  // table entries.
  defs.clear("py");
  ASSERT_TRUE(defs.add("py:*.foo"));
  ASSERT_TRUE(defs.add("A:x"));  // upper case sorts before every lower-case name
  const std::string edited = defs.list_text();
  EXPECT_NE(edited.find("\npy: *.foo\npython: *.py, *.pyi\n"), std::string::npos);
  EXPECT_EQ(edited.substr(0, 5), "A: x\n");
}

TEST(TypeFilter, MatchesTheFileNameOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> add;
    std::vector<std::string> selected;
    std::vector<std::string> negated;
    const char* path;
    bool expected;
  };
  const Case cases[] = {
      {"no types accept everything", {}, {}, {}, "any/thing.bin", true},
      {"selected type", {}, {"python"}, {}, "src/a.py", true},
      {"not selected", {}, {"python"}, {}, "src/a.rs", false},
      {"negated type wins over selected",
       {"tests:test_*"},
       {"python"},
       {"tests"},
       "pkg/test_a.py",
       false},
      {"selected, not negated", {"tests:test_*"}, {"python"}, {"tests"}, "src/a.py", true},
      {"only negated types accept the rest", {}, {}, {"python"}, "a.rs", true},
      {"only negated types reject theirs", {}, {}, {"python"}, "a.py", false},
      {"name after the last backslash", {}, {"c"}, {}, "dir\\sub\\x.c", true},
      {"directories are never matched", {}, {"python"}, {}, "x.py/readme", false},
      {"a glob with a slash never matches", {"sub:*/x.c"}, {"sub"}, {}, "a/x.c", false},
      {"star does not cross into the name from a directory",
       {},
       {"docker"},
       {},
       "Dockerfile.d/run",
       false},
      {"character classes", {}, {"c"}, {}, "X.H", true},
      {"classes are case-sensitive", {}, {"c"}, {}, "x.C", false},
      {"cpp takes upper-case C", {}, {"cpp"}, {}, "x.C", true},
      {"make by name", {}, {"make"}, {}, "src/GNUmakefile", true},
      {"make by class", {}, {"make"}, {}, "makefile", true},
      {"make by extension", {}, {"make"}, {}, "rules.mk", true},
      {"cmake by name", {}, {"cmake"}, {}, "x/CMakeLists.txt", true},
      {"readme prefix", {}, {"readme"}, {}, "README.md", true},
      {"docker infix", {}, {"docker"}, {}, "prod.Dockerfile.in", true},
      {"man page section", {}, {"man"}, {}, "ls.1", true},
      {"man page with a suffix", {}, {"man"}, {}, "x.3p", true},
      {"shell dot file", {}, {"sh"}, {}, "home/.bashrc", true},
      {"license with a class", {}, {"license"}, {}, "licence.txt", true},
      {"several types", {}, {"rust", "go"}, {}, "main.go", true},
      {"non-ASCII extension", {}, {"mojo"}, {}, "a.\xf0\x9f\x94\xa5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TypeDefs defs = TypeDefs::builtin();
    for (const std::string& d : c.add) ASSERT_TRUE(defs.add(d));
    auto filter = defs.build_filter(c.selected, c.negated);
    ASSERT_TRUE(filter) << filter.error().display();
    EXPECT_EQ(filter->matches(c.path), c.expected);
    // has_types() depends on the two selections alone, never on the path or on whether it matched.
    EXPECT_EQ(filter->has_types(), !c.selected.empty() || !c.negated.empty());
  }
}

TEST(TypeFilter, BuildFailures) {
  TypeDefs defs = TypeDefs::builtin();
  // add() accepts the unclosed class, as it does not compile globs; the error appears when the
  // type is first used in a filter.
  ASSERT_TRUE(defs.add("bad:[a"));
  const std::vector<std::string> bad = {"bad"};
  auto filter = defs.build_filter(bad, {});
  ASSERT_FALSE(filter);
  // Looks just for the glob's text, since the rest of the message is worded by the glob matcher.
  EXPECT_NE(filter.error().display().find("[a"), std::string::npos) << filter.error().display();

  const std::vector<std::string> unknown = {"nosuch"};
  const std::vector<std::string> rust = {"rust"};
  // The selected type is valid here, so the failure can only come from compiling the negated list.
  auto negated = defs.build_filter(rust, unknown);
  ASSERT_FALSE(negated);
  EXPECT_EQ(negated.error().display(), "unrecognized file type: nosuch");
}

}  // namespace
}  // namespace zorvid_core
