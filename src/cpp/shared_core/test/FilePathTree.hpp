// test/FilePathTree.hpp: a fresh directory per test for the FilePath tests, removed afterwards;
// the current directory is restored.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace brenlo::core::test {

class FilePathTree : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::path(::testing::TempDir()) /
            (std::string("ledrin-") + info->test_suite_name() + "." + info->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    root_ = std::filesystem::canonical(root_);
    cwd_ = std::filesystem::current_path();
  }
  void TearDown() override {
    std::filesystem::current_path(cwd_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // The absolute text of `relative` below the root.
  std::string at(const std::string& relative) const { return (root_ / relative).string(); }
  // Writes `text` to `relative`, creating its directories.
  void write(const std::string& relative, const std::string& text) const {
    std::filesystem::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }
  std::string read(const std::string& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::path root_;
  std::filesystem::path cwd_;
};

}  // namespace brenlo::core::test
