#include "search/enclosing_index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "testing/temp_tree.h"

namespace zorvid::search {
namespace {

using EnclosingIndexLook = zorvid_testing::TempTree;

// What looking upward from a/b/c finds, for entries named ".zorvid" along the way: only a
// directory of the user (or of its holder's owner) with a regular lookup.bin counts; a link to
// an index, a file, a directory without lookup.bin or with a lookup.bin that is a link or a
// directory, and one of another user in a directory that is not theirs are passed over, and the
// look goes on upward to the nearest index that counts.
TEST_F(EnclosingIndexLook, NearestIndexThatIsWhatItsNameSays) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;  // given root_
    const char* found;                           // below root_, or nullptr for none found
  };
  const auto index_at = [](const fs::path& dir) {
    fs::create_directories(dir / ".zorvid");
    zorvid_testing::write_text(dir / ".zorvid/lookup.bin", "");
  };
  const bool root = ::geteuid() == 0;
  const Case cases[] = {
      {"none up to the root", [](const fs::path&) {}, nullptr},
      {"the directory's own index is not above it",
       [&](const fs::path& r) { index_at(r / "a/b/c"); }, nullptr},
      {"the parent's", [&](const fs::path& r) { index_at(r / "a/b"); }, "a/b"},
      {"the nearest of two",
       [&](const fs::path& r) {
         index_at(r / "a");
         index_at(r / "a/b");
       },
       "a/b"},
      {"a link to an index is passed over",
       [&](const fs::path& r) {
         index_at(r / "elsewhere");
         fs::create_directory_symlink(r / "elsewhere/.zorvid", r / "a/b/.zorvid");
       },
       nullptr},
      {"a file named .zorvid is passed over, the index above it found",
       [&](const fs::path& r) {
         zorvid_testing::write_text(r / "a/b/.zorvid", "x");
         index_at(r / "a");
       },
       "a"},
      {"an empty .zorvid is passed over",
       [&](const fs::path& r) {
         fs::create_directories(r / "a/b/.zorvid");
         index_at(r / "a");
       },
       "a"},
      {"a lookup.bin that is a link is passed over",
       [&](const fs::path& r) {
         index_at(r / "elsewhere");
         fs::create_directories(r / "a/b/.zorvid");
         fs::create_symlink(r / "elsewhere/.zorvid/lookup.bin", r / "a/b/.zorvid/lookup.bin");
       },
       nullptr},
      {"a lookup.bin that is a directory is passed over",
       [&](const fs::path& r) { fs::create_directories(r / "a/b/.zorvid/lookup.bin"); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path r = root_ / c.name;
    fs::create_directories(r / "a/b/c");
    c.plant(r);
    const std::optional<EnclosingIndex> found = find_enclosing_index(fs::canonical(r / "a/b/c"));
    if (c.found == nullptr) {
      // Nothing above the test's own directory holds an index of the machine's either.
      if (found) {
        EXPECT_FALSE(found->root.native().starts_with(fs::canonical(r).native()));
      }
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->root, fs::canonical(r / c.found));
    EXPECT_EQ(found->index_dir, fs::canonical(r / c.found) / ".zorvid");
  }

  // An index directory planted by another user where that user owns nothing above it (a shared
  // /tmp) is passed over; one of the directory's owner counts.
  if (!root) GTEST_SKIP() << "needs root to give a directory to another user";
  const fs::path shared = root_ / "shared";
  fs::create_directories(shared / "mine/sub");
  index_at(shared);
  ASSERT_EQ(::chown((shared / ".zorvid").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(find_enclosing_index(fs::canonical(shared / "mine/sub")))
      << "another user's index in the user's directory";
  ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
  const std::optional<EnclosingIndex> theirs = find_enclosing_index(fs::canonical(shared / "mine"));
  ASSERT_TRUE(theirs) << "the index of the tree's owner";
  EXPECT_EQ(theirs->root, fs::canonical(shared));
}

TEST(EnclosingIndex, LookEndsAtTheRootAndNeedsAnAbsolutePath) {
  EXPECT_FALSE(find_enclosing_index("relative/dir"));
  // "/" has nothing above it; the look from a directory just below it ends there too.
  EXPECT_FALSE(find_enclosing_index("/"));
  const std::optional<EnclosingIndex> from_top = find_enclosing_index("/proc");
  if (from_top) {
    EXPECT_EQ(from_top->root, fs::path("/"));
  }
}

}  // namespace
}  // namespace zorvid::search
