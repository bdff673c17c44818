// temp_tree.h: the temporary-tree fixture of the tests. Every test gets a fresh directory of its
// own under the test framework's temporary folder, named after the suite, the test and the
// process (so parallel ctest runs never share one), and removed again when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace zorvid_testing {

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
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Writes `text` to root_/rel as it is, creating the parent directories.
  void write(const std::filesystem::path& rel, std::string_view text) const {
    const std::filesystem::path path = root_ / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  std::filesystem::path root_;
};

}  // namespace zorvid_testing
