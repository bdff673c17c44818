#include "serve_state/within_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace zorvid::serve {
namespace {

namespace fs = std::filesystem;

class WithinRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = fs::path(::testing::TempDir()) / (std::string("within.") + t->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "root/dir/sub");
    fs::create_directories(base_ / "outside");
    base_ = fs::canonical(base_);
    root_ = base_ / "root";
    std::ofstream(root_ / "dir/file.txt") << "inside\n";
    std::ofstream(base_ / "outside/secret.txt") << "secret\n";
    fs::create_symlink(base_ / "outside/secret.txt", root_ / "dir/out-link.txt");
    fs::create_symlink(root_ / "dir/file.txt", root_ / "dir/in-link.txt");
    fs::create_directory_symlink(base_ / "outside", root_ / "linked-dir");
    fs::create_directory_symlink(root_ / "dir", root_ / "dir-alias");
    ASSERT_EQ(::mkfifo((root_ / "dir/fifo").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
  fs::path root_;
};

// Every way out of the tree, and every entry that is not a plain file reached through real
// directories, is refused without following a link or blocking on a FIFO.
TEST_F(WithinRoot, OpensOnlyFilesBeneathTheRootThroughRealDirectories) {
  struct Case {
    const char* name;
    fs::path path;
    int code;  // 0: opens
    const char* text;
    bool ineligible;
  };
  const Case cases[] = {
      {"a file below the root", root_ / "dir/file.txt", 0, "", false},
      {"outside the root", base_ / "outside/secret.txt", EINVAL, "path is outside the served root",
       true},
      {"a sibling sharing the root's name as a prefix", base_ / "rootx/file.txt", EINVAL,
       "path is outside the served root", true},
      {"a \"..\" component", root_ / "dir/../../outside/secret.txt", EINVAL,
       "path has a non-literal component", true},
      {"a \".\" component", root_ / "dir/./file.txt", EINVAL, "path has a non-literal component",
       true},
      {"the root itself", root_, EINVAL, "path is the root", true},
      {"a final symlink out of the tree", root_ / "dir/out-link.txt", ELOOP, nullptr, true},
      {"a final symlink inside the tree", root_ / "dir/in-link.txt", ELOOP, nullptr, true},
      {"a symlinked directory on the way out", root_ / "linked-dir/secret.txt", ENOTDIR, nullptr,
       true},
      {"a symlinked directory on the way inside", root_ / "dir-alias/file.txt", ENOTDIR, nullptr,
       true},
      {"a missing file", root_ / "dir/missing.txt", ENOENT, nullptr, true},
      {"a file used as a directory", root_ / "dir/file.txt/x", ENOTDIR, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_within_root(root_, c.path);
    if (c.code == 0) {
      ASSERT_TRUE(opened) << opened.error().text;
      char buffer[16] = {};
      EXPECT_EQ(::read(opened->get(), buffer, sizeof buffer), 7);
      continue;
    }
    ASSERT_FALSE(opened);
    // O_NOFOLLOW with O_DIRECTORY may answer ELOOP or ENOTDIR for a link on the way.
    if (c.code == ENOTDIR) {
      EXPECT_TRUE(opened.error().code == ENOTDIR || opened.error().code == ELOOP)
          << opened.error().text;
    } else {
      EXPECT_EQ(opened.error().code, c.code) << opened.error().text;
    }
    if (c.text != nullptr) {
      EXPECT_EQ(opened.error().text, c.text);
    }
    EXPECT_EQ(proves_ineligible(opened.error()), c.ineligible);
  }
}

// A FIFO opens at once (no writer needed) and is then seen as not a regular file.
TEST_F(WithinRoot, FifoOpensWithoutBlockingAndIsNotRegular) {
  const auto start = std::chrono::steady_clock::now();
  auto opened = open_within_root(root_, root_ / "dir/fifo");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(opened) << opened.error().text;
  auto metadata = stat_of(opened->get());
  ASSERT_TRUE(metadata);
  EXPECT_FALSE(S_ISREG(metadata->stx_mode));
}

// The error of opening `path` and reading "inside\n" from it (0 when both work), as a user
// the permissions apply to: as root, in a child that gave its privileges up; 200 when that
// failed and 201 when the file read other bytes.
int open_error_as_user(const fs::path& root, const fs::path& path) {
  const auto attempt = [&] {
    auto opened = open_within_root(root, path);
    if (!opened) return opened.error().code;
    char buffer[16] = {};
    return ::read(opened->get(), buffer, sizeof buffer) == 7 && std::string(buffer) == "inside\n"
               ? 0
               : 201;
  };
  if (::geteuid() != 0) return attempt();
  const pid_t child = ::fork();
  if (child < 0) return 200;
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(200);
    }
    ::_exit(attempt());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 200;
  return WEXITSTATUS(status);
}

// The directories on the way are passed through, never listed: one that may be searched but not
// listed (mode 311) lets the file below it be read; one that may be listed but not searched
// (mode 644) does not.
TEST_F(WithinRoot, DirectoriesOnTheWayNeedSearchPermissionOnly) {
  struct Case {
    const char* name;
    const char* dir;  // below root_
    fs::perms mode;
    int code;  // 0: opens
  };
  const Case cases[] = {
      {"the root may be searched, not listed", "", static_cast<fs::perms>(0311), 0},
      {"a directory on the way may be searched, not listed", "dir", static_cast<fs::perms>(0311),
       0},
      {"the root may be listed, not searched", "", static_cast<fs::perms>(0644), EACCES},
      {"a directory on the way may be listed, not searched", "dir", static_cast<fs::perms>(0644),
       EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / c.dir;
    fs::permissions(dir, c.mode);
    const int code = open_error_as_user(root_, root_ / "dir/file.txt");
    fs::permissions(dir, static_cast<fs::perms>(0755));
    EXPECT_EQ(code, c.code) << "200: privileges could not be dropped; 201: other bytes read";
  }
}

TEST_F(WithinRoot, ContainedDirectoriesAreRealDirectories) {
  EXPECT_TRUE(is_contained_dir(root_, root_));
  EXPECT_TRUE(is_contained_dir(root_, root_ / "dir/sub"));
  EXPECT_FALSE(is_contained_dir(root_, root_ / "dir-alias"));
  EXPECT_FALSE(is_contained_dir(root_, root_ / "linked-dir"));
  EXPECT_FALSE(is_contained_dir(root_, root_ / "dir/file.txt"));
  EXPECT_FALSE(is_contained_dir(root_, base_ / "outside"));
}

TEST_F(WithinRoot, BoundedReadAndStillHasBytes) {
  auto open = [&] { return std::move(*open_within_root(root_, root_ / "dir/file.txt")); };
  {
    auto fd = open();
    auto read = read_within_limit(fd.get(), 7, 1);
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    EXPECT_EQ(std::get<std::string>(read), "inside\n");
  }
  {
    auto fd = open();
    EXPECT_TRUE(std::holds_alternative<TooLarge>(read_within_limit(fd.get(), 6, 1)));
  }
  auto fd = open();
  auto version = version_of(fd.get());
  ASSERT_TRUE(version);
  const fs::path path = root_ / "dir/file.txt";
  // 1 still holds, 0 does not, -1 error.
  auto still = [&](std::string_view bytes) {
    auto answer = file_still_has_bytes(root_, path, *version, bytes);
    return answer ? static_cast<int>(*answer) : -1;
  };
  EXPECT_EQ(still("inside\n"), 1);
  EXPECT_EQ(still("inside"), 0);
  EXPECT_EQ(still("inside\n!"), 0);
  EXPECT_EQ(still("INSIDE\n"), 0);
  // The same bytes renamed over the name are another file.
  std::ofstream(root_ / "dir/new.txt") << "inside\n";
  fs::rename(root_ / "dir/new.txt", path);
  EXPECT_EQ(still("inside\n"), 0);
}

}  // namespace
}  // namespace zorvid::serve
