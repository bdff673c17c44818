// serve_test_util.h: a small server state over a real index for the server's unit tests: a
// temporary tree, its index built into "<tree>/.zorvid", and generations of other trees built
// into staging directories.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "index/builder.h"
#include "index/evidence.h"
#include "index/hybrid.h"
#include "serve_publish/publication.h"
#include "serve_state/server_state.h"

namespace zorvid::serve::testing {

namespace fs = std::filesystem;

using Tree = std::map<std::string, std::string>;  // relative path -> content

inline void write_tree(const fs::path& root, const Tree& tree) {
  for (const auto& [rel, text] : tree) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << text;
  }
}

// Builds the index of `tree` (written to a fresh directory `src`) into `out`.
inline void build_generation(const fs::path& src, const Tree& tree, const fs::path& out) {
  fs::remove_all(src);
  fs::create_directories(src);
  write_tree(src, tree);
  zorvid_core::BuildOptions options;
  auto built = zorvid_core::build_index_with_options(fs::canonical(src), out, options);
  ASSERT_TRUE(built) << built.error().display();
}

// The regular files directly in `dir` with their bytes (directories left out).
inline std::map<std::string, std::string> dir_files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out[entry.path().filename().string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

inline std::vector<std::string> dir_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// How many times `needle` occurs in `text`.
inline std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

inline bool have_git() { return std::system("git --version >/dev/null 2>&1") == 0; }

// Runs `git ARGS` in `dir` without output; whether it succeeded.
inline bool git(const fs::path& dir, const std::string& args) {
  const std::string command = "git -C '" + dir.string() + "' " + args + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = fs::path(::testing::TempDir()) /
            (std::string("serve.") + t->test_suite_name() + "." + t->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "root");
    base_ = fs::canonical(base_);
    root_ = base_ / "root";
    index_dir_ = root_ / ".zorvid";
  }
  void TearDown() override { fs::remove_all(base_); }

  // Writes `tree` into the root, builds its index and opens a server state over it, started
  // at `started`.
  void start(const Tree& tree, ServeOptions serve_options = no_watch(),
             std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now()) {
    write_tree(root_, tree);
    zorvid_core::BuildOptions options;
    options.hidden = true;  // the server's index covers hidden files
    auto built = zorvid_core::build_index_with_options(root_, index_dir_, options);
    ASSERT_TRUE(built) << built.error().display();
    auto opened = zorvid_core::HybridIndex::open(index_dir_, root_);
    ASSERT_TRUE(opened) << opened.error().display();
    StartupDiscovery discovery;
    discovery.hidden_complete = true;
    discovery.filename_index_ready = false;
    auto evidence = zorvid_core::read_file_evidence(index_dir_);
    ASSERT_TRUE(evidence) << evidence.error().display();
    state_ =
        std::make_shared<ServerState>(serve_options, root_, index_dir_, started, std::move(*opened),
                                      std::move(discovery), std::move(*evidence), false);
  }

  static ServeOptions no_watch() {
    ServeOptions options;
    options.no_watch = true;
    return options;
  }

  // Builds the index of `tree` into `staging` (from a tree of its own beside the root).
  void stage(const fs::path& staging, const Tree& tree) {
    build_generation(base_ / ("src-" + staging.filename().string()), tree, staging);
  }

  std::vector<std::string> reader_paths() const {
    auto reader = state_->index.read()->reader();
    return {reader->paths().begin(), reader->paths().end()};
  }

  fs::path base_;
  fs::path root_;
  fs::path index_dir_;
  std::shared_ptr<ServerState> state_;
};

// Calls `on_call` at the first file-system call of a publication, and fails the first rename
// with EIO when asked to.
class PublicationScope {
 public:
  PublicationScope(std::function<void()> on_call, bool fail_first_rename = false) {
    set_publication_fault_hook(
        [this, on_call, fail_first_rename](FsCall call, const fs::path&, const fs::path&) {
          if (!called_.exchange(true) && on_call) on_call();
          if (call != FsCall::Rename || !fail_first_rename) return 0;
          return failed_.exchange(true) ? 0 : EIO;
        });
  }
  ~PublicationScope() { set_publication_fault_hook(nullptr); }

 private:
  std::atomic<bool> called_{false};
  std::atomic<bool> failed_{false};
};

}  // namespace zorvid::serve::testing
