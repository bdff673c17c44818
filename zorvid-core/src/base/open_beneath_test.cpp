#include "base/open_beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "testing/temp_tree.h"

namespace zorvid_core {
namespace {

namespace fs = std::filesystem;

class OpenBeneathTree : public zorvid_testing::TempTree {};

// A link inside the tree, where a file or a directory was, must never take a read out of the
// tree: each row would otherwise have opened the secret outside it. Every row holds with
// openat2 and with the component-by-component open of kernels without it.
TEST_F(OpenBeneathTree, FollowsNoLinkAndStaysInTheTree) {
  fs::create_directories(root_ / "tree/src");
  fs::create_directories(root_ / "outside");
  zorvid_testing::write_text(root_ / "tree/src/a.txt", "inside\n");
  zorvid_testing::write_text(root_ / "outside/secret.txt", "secret\n");
  fs::create_symlink(root_ / "outside/secret.txt", root_ / "tree/src/link.txt");
  fs::create_directory_symlink(root_ / "outside", root_ / "tree/dirlink");
  fs::create_symlink("a.txt", root_ / "tree/src/inner.txt");
  zorvid_testing::write_text(root_ / "tree/file", "x");

  struct Case {
    const char* name;
    const char* relative;
    const char* content;  // the file read, or nullptr for a refusal
    int error;            // the refusal's error number; 0 when either of ELOOP or ENOTDIR
  };
  const Case cases[] = {
      {"a file of the tree", "src/a.txt", "inside\n", 0},
      {"a link out of the tree as the last component", "src/link.txt", nullptr, ELOOP},
      {"a link within the tree as the last component", "src/inner.txt", nullptr, ELOOP},
      {"a link to a directory on the way", "dirlink/secret.txt", nullptr, 0},
      {"a file on the way", "file/x", nullptr, ENOTDIR},
      {"a missing file", "src/none.txt", nullptr, ENOENT},
      {"a step up", "src/../../outside/secret.txt", nullptr, EINVAL},
      {"an absolute path", "/etc/passwd", nullptr, EINVAL},
      {"an empty component", "src//a.txt", nullptr, EINVAL},
      {"a dot", "./src/a.txt", nullptr, EINVAL},
      {"nothing", "", nullptr, EINVAL},
  };
  const ScopedFd root(::open((root_ / "tree").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.valid());
  for (const bool openat2 : {true, false}) {
    allow_openat2_for_tests(openat2);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (openat2 ? " (openat2)" : " (by components)"));
      auto opened = open_beneath(root.get(), c.relative, O_RDONLY | O_CLOEXEC);
      if (c.content != nullptr) {
        ASSERT_TRUE(opened) << std::strerror(opened.error());
        char buf[64] = {};
        const ssize_t n = ::read(opened->get(), buf, sizeof buf);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), c.content);
        continue;
      }
      ASSERT_FALSE(opened);
      if (c.error != 0) {
        EXPECT_EQ(opened.error(), c.error) << std::strerror(opened.error());
      } else {
        EXPECT_TRUE(opened.error() == ELOOP || opened.error() == ENOTDIR)
            << std::strerror(opened.error());
      }
    }
  }
  allow_openat2_for_tests(true);
}

}  // namespace
}  // namespace zorvid_core
