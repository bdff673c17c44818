#include "search/search_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_tree.h"

namespace zorvid::search {
namespace {

class TempDir : public zorvid_testing::TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    root_ = fs::canonical(root_);
  }
  fs::path touch(const std::string& rel) {
    write(rel, "x");
    return root_ / rel;
  }
};

TEST(StripVerbatimPrefix, Forms) {
  struct Case {
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      {"\\\\?\\C:\\src", "C:\\src"},
      {"\\\\?\\UNC\\host\\share", "\\\\host\\share"},
      {"/plain/path", "/plain/path"},
      {"\\\\host\\share", "\\\\host\\share"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(strip_verbatim_prefix(c.input), c.output);
  }
}

TEST(BelowRoot, WalkedPathsAgainstTheirRoot) {
  struct Case {
    const char* name;
    std::string walked;
    const char* root;
    std::optional<std::string_view> rest;
  };
  const Case cases[] = {
      {"below", "/r/a/b.c", "/r", "a/b.c"},
      {"root with a trailing slash", "/r/a", "/r/", "a"},
      {"doubled separator", "/r//a", "/r", "a"},
      {"a sibling that starts like the root", "/rx/a", "/r", std::nullopt},
      {"the root itself", "/r", "/r", std::nullopt},
      {"the root and a slash", "/r/", "/r", std::nullopt},
      {"elsewhere", "/s/a", "/r", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(below_root(c.walked, c.root), c.rest);
  }
  EXPECT_EQ(count_slashes("top"), 0u);
  EXPECT_EQ(count_slashes("a/b/c"), 2u);
}

TEST(PathOrder, ComponentWise) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"a/b", "a.b", -1},  // "a" < "a.b" as components, although '/' > '.' as bytes
      {"a", "a/b", -1},    // a prefix sorts first
      {"a//b", "a/./b", 0}, {"/z", "a", -1},                        // a root sorts before any name
      {"b", "a/z", 1},      {"A", "a", -1},  {"\xC3\xA9", "z", 1},  // bytes, unsigned
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare_path_order(c.a, c.b), c.order);
    EXPECT_EQ(compare_path_order(c.b, c.a), -c.order);
  }
}

using SortPaths = TempDir;

TEST_F(SortPaths, ByPathAndByTime) {
  const std::string a = touch("a.b").string();
  const std::string b = touch("a/b").string();
  const std::string c = touch("c").string();
  const std::string gone = (root_ / "gone").string();
  // Modification times: c oldest, then a.b, then a/b.
  const auto set_mtime = [](const std::string& path, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  set_mtime(c, 1000);
  set_mtime(a, 2000);
  set_mtime(b, 3000);

  std::vector<std::string> paths = {c, a, b};
  sort_paths({false, SortKind::Path}, paths);
  EXPECT_EQ(paths, (std::vector<std::string>{b, a, c}));
  sort_paths({true, SortKind::Path}, paths);
  EXPECT_EQ(paths, (std::vector<std::string>{c, a, b}));

  paths = {b, gone, a, c};
  sort_paths({false, SortKind::Modified}, paths);
  EXPECT_EQ(paths, (std::vector<std::string>{gone, c, a, b})) << "an unreadable time sorts first";
  sort_paths({true, SortKind::Modified}, paths);
  EXPECT_EQ(paths, (std::vector<std::string>{b, a, c, gone})) << "and last when reversed";
}

TEST_F(SortPaths, EqualKeysKeepTheirOrderAndReverseWithTheList) {
  const std::string x = touch("x").string();
  const std::string y = touch("y").string();
  const struct timespec times[2] = {{5000, 0}, {5000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, x.c_str(), times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, y.c_str(), times, 0), 0);
  std::vector<std::string> paths = {y, x};
  sort_paths({false, SortKind::Modified}, paths);
  EXPECT_EQ(paths, (std::vector<std::string>{x, y})) << "equal times: path order decides";

  std::vector<std::string> texts = {"b", "a", "c"};
  std::vector<std::string_view> views(texts.begin(), texts.end());
  EXPECT_EQ(indexed_sort_order({false, SortKind::Path}, views, root_, IndexScope::root()),
            (std::vector<std::size_t>{1, 0, 2}));
  EXPECT_EQ(indexed_sort_order({true, SortKind::Path}, views, root_, IndexScope::root()),
            (std::vector<std::size_t>{2, 0, 1}));
}

using Scopes = TempDir;

TEST_F(Scopes, ResolvedAgainstTheRecordedRoot) {
  touch("src/a.rs");
  touch("sr/x");
  const std::string root = root_.string();
  struct Case {
    const char* name;
    std::optional<std::string> recorded;
    fs::path target;
    std::optional<ResolvedScope> expected;
  };
  const Case cases[] = {
      {"the root itself", root, root_, ResolvedScope{root_, IndexScope::root()}},
      {"a directory below", root, root_ / "src", ResolvedScope{root_, IndexScope::dir("src/")}},
      {"a file below", root, root_ / "src/a.rs",
       ResolvedScope{root_, IndexScope::file("src/a.rs")}},
      {"outside the root", (root_ / "src").string(), root_, std::nullopt},
      {"a root that shares only a name prefix", root + "/sr", root_ / "src", std::nullopt},
      {"no metadata: its own root", std::nullopt, root_ / "src",
       ResolvedScope{root_ / "src", IndexScope::root()}},
      {"a recorded root that is gone", (root_ / "gone").string(), root_ / "src",
       ResolvedScope{root_ / "src", IndexScope::root()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_scope_with_root(c.recorded, c.target), c.expected);
  }
  EXPECT_EQ(resolve_scope(root_ / ".zorvid", root_ / "src"),
            (ResolvedScope{root_ / "src", IndexScope::root()}))
      << "a missing meta.json makes the target its own root";
}

TEST_F(Scopes, RelativizeAndFullPath) {
  const IndexScope dir = IndexScope::dir("src/");
  EXPECT_EQ(scope_relativize(dir, "src/a/b.rs", root_), std::optional<std::string>("a/b.rs"));
  EXPECT_EQ(scope_relativize(dir, "srcx/a.rs", root_), std::nullopt);
  EXPECT_EQ(scope_relativize(IndexScope::root(), "x/y", root_), std::optional<std::string>("x/y"));
  EXPECT_EQ(scope_relativize(IndexScope::file("src/a.rs"), "src/b.rs", root_), std::nullopt);
  EXPECT_EQ(scope_full_path(dir, "/r", "a/b.rs"), fs::path("/r/src/a/b.rs"));
  EXPECT_EQ(scope_full_path(IndexScope::file("src/a.rs"), "/r", "shown"), fs::path("/r/src/a.rs"));
  EXPECT_EQ(scope_full_path(IndexScope::root(), "/r", "x"), fs::path("/r/x"));
}

using Exclusions = TempDir;

TEST_F(Exclusions, MissingDirectoryIsNoError) {
  auto none = index_storage_exclusions(root_ / ".zorvid");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  fs::create_directories(root_ / ".zorvid");
  auto one = index_storage_exclusions(root_ / "." / ".zorvid");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<std::string>{(root_ / ".zorvid").string()});
  EXPECT_EQ(default_index_dir("/r"), fs::path("/r/.zorvid"));
}

using DisplayPath = TempDir;

TEST_F(DisplayPath, BelowTheCurrentDirectoryIsShownRelative) {
  const fs::path file = touch("sub/f.txt");
  const fs::path saved = fs::current_path();
  fs::current_path(root_);
  const std::string below = explicit_file_display_path(file);
  const std::string outside = explicit_file_display_path("/etc/hostname");
  fs::current_path(saved);
  EXPECT_EQ(below, "sub/f.txt");
  EXPECT_EQ(outside, "/etc/hostname");
  EXPECT_EQ(path_text("a\\b\xFF"), "a/b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zorvid::search
