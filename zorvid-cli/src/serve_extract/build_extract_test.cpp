#include "serve_extract/build_extract.h"

#include <gtest/gtest.h>

#include <string>

#include "base/open_beneath.h"
#include "testing/temp_tree.h"

namespace zorvid::serve {
namespace {

class OverlayRead : public zorvid_testing::TempTree {};

// The server's own build reads no file through a link, on kernels without openat2 as well: a
// link in a file's place, or in the place of a directory on its way, is refused instead of
// leading the read out of the tree (without openat2 the read once refused only a link as the
// last component, and read the secret through the linked directory).
TEST_F(OverlayRead, FollowsNoLinkWithOrWithoutOpenat2) {
  const fs::path base = fs::canonical(root_);
  fs::create_directories(base / "tree/src");
  fs::create_directories(base / "outside");
  zorvid_testing::write_text(base / "tree/src/a.txt", "inside text\n");
  zorvid_testing::write_text(base / "outside/secret.txt", "outside secret\n");
  fs::create_symlink(base / "outside/secret.txt", base / "tree/src/link.txt");
  fs::create_directory_symlink(base / "outside", base / "tree/linked");
  const fs::path tree = base / "tree";
  struct Case {
    const char* name;
    const char* path;
    bool read;
  };
  const Case cases[] = {
      {"a file of the tree", "src/a.txt", true},
      {"a link in a file's place", "src/link.txt", false},
      {"a link in a directory's place", "linked/secret.txt", false},
  };
  for (const bool openat2 : {true, false}) {
    zorvid_core::allow_openat2_for_tests(openat2);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (openat2 ? " (openat2)" : " (by components)"));
      auto extracted = extract_for_overlay(tree, tree / c.path, std::nullopt);
      ASSERT_EQ(extracted.has_value(), c.read) << (extracted ? "read" : extracted.error());
      if (extracted) {
        EXPECT_EQ(extracted->path, c.path);
      }
    }
  }
  zorvid_core::allow_openat2_for_tests(true);
}

}  // namespace
}  // namespace zorvid::serve
