#include "search/listed_paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace zorvid::search {
namespace {

// Paths of many lengths, the empty one included, whose bytes and ends outgrow the first
// block several times over (the text to several MiB): each comes back as it was added,
// through a move too.
TEST(ListedPaths, ManyPathsComeBackWhole) {
  std::vector<std::string> added;
  ListedPaths paths;
  std::size_t bytes = 0;
  for (std::size_t i = 0; bytes < (std::size_t{5} << 20); ++i) {
    std::string path = "dir" + std::to_string(i % 97) + "/" + std::string(i % 61, 'x') + "/f" +
                       std::to_string(i) + (i % 5 == 0 ? "\xC3\xA9" : "");
    if (i == 3) path.clear();
    bytes += path.size();
    paths.add(path);
    added.push_back(std::move(path));
  }
  ASSERT_EQ(paths.size(), added.size());
  for (std::size_t i = 0; i < added.size(); ++i) ASSERT_EQ(paths[i], added[i]) << i;

  ListedPaths moved = std::move(paths);
  const std::vector<std::string_view> views = moved.views();
  ASSERT_EQ(views.size(), added.size());
  for (std::size_t i = 0; i < added.size(); ++i) ASSERT_EQ(views[i], added[i]) << i;
}

TEST(ListedPaths, Empty) {
  ListedPaths paths;
  EXPECT_TRUE(paths.empty());
  EXPECT_TRUE(paths.views().empty());
  EXPECT_TRUE(paths.ascending());
}

// Ascending means strictly greater byte by byte (bytes compare as unsigned), so a repeat
// anywhere, next to its first or not, makes the list not ascending.
TEST(ListedPaths, Ascending) {
  struct Case {
    std::vector<std::string> paths;
    bool ascending;
  };
  const Case cases[] = {
      {{"a"}, true},
      {{"a", "a/b", "ab", "b"}, true},
      {{"z", "\xC3\xA9"}, true},
      {{"\xC3\xA9", "z"}, false},
      {{"a", "a"}, false},
      {{"a", "b", "a"}, false},
      {{"b", "a", "c"}, false},
      {{"a", "b", "c", "c"}, false},
  };
  for (const Case& c : cases) {
    ListedPaths paths;
    for (const std::string& p : c.paths) paths.add(p);
    EXPECT_EQ(paths.ascending(), c.ascending) << ::testing::PrintToString(c.paths);
  }
}

// A block keeps its bytes across growths, and a moved-from block is empty and reusable.
TEST(GrowingBlock, KeepsBytesAcrossGrowth) {
  GrowingBlock block;
  EXPECT_EQ(block.size(), 0u);
  std::string expected;
  for (std::size_t step = 1; expected.size() < (std::size_t{3} << 20); step = step * 3 + 1) {
    const std::string piece(step, static_cast<char>('a' + step % 26));
    block.reserve_more(piece.size());
    std::memcpy(block.data() + block.size(), piece.data(), piece.size());
    block.commit(piece.size());
    expected += piece;
  }
  ASSERT_EQ(std::string(block.data(), block.size()), expected);

  GrowingBlock other = std::move(block);
  EXPECT_EQ(std::string(other.data(), other.size()), expected);
  EXPECT_EQ(block.size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from state is defined
  block.reserve_more(3);
  std::memcpy(block.data(), "xyz", 3);
  block.commit(3);
  EXPECT_EQ(std::string(block.data(), block.size()), "xyz");
}

}  // namespace
}  // namespace zorvid::search
