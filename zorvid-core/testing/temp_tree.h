// temp_tree.h: the temporary-tree fixture of the tests. Every test gets a fresh directory of its
// own under the test framework's temporary folder, named after the suite, the test and the
// process (so parallel ctest runs never share one), and removed again when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zorvid_testing {

// The whole content of `path`; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the content of `path` with `text` (the parent directory must exist).
inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Removes `root` and everything below it, giving the owner back the rights to directories that
// a test left unreadable or unwritable.
inline void remove_tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!ec) return;
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    const fs::path dir = pending.back();
    pending.pop_back();
    if (!fs::is_directory(fs::symlink_status(dir, ec))) continue;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      pending.push_back(it->path());
    }
    ec.clear();
  }
  fs::remove_all(root, ec);
}

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::path(::testing::TempDir()) /
            (std::string(t->test_suite_name()) + "." + t->name() + "." +
             std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { remove_tree(root_); }

  // Writes `text` to root_/rel as it is, creating the parent directories; returns the path.
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view text) const {
    const std::filesystem::path path = root_ / rel;
    std::filesystem::create_directories(path.parent_path());
    write_text(path, text);
    return path;
  }

  std::filesystem::path root_;
};

// A temporary tree with HOME pointing into it (root_/home) and XDG_CONFIG_HOME unset, so that
// no global configuration of the machine (a global gitignore, say) takes part. Both variables
// are restored when the test ends.
class TempTreeWithHome : public TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    for (const char* name : kVariables) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
    }
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    for (const char* name : kVariables) {
      const auto it = saved_.find(name);
      if (it == saved_.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, it->second.c_str(), 1);
      }
    }
    TempTree::TearDown();
  }

 private:
  static constexpr const char* kVariables[] = {"HOME", "XDG_CONFIG_HOME"};
  std::map<std::string, std::string> saved_;
};

}  // namespace zorvid_testing
