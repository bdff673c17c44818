// e2e_util.h: helpers for end-to-end tests that run the built zorvid on temporary trees.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/temp_tree.h"

namespace zorvid_test {

namespace fs = std::filesystem;

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number when killed by a signal
  std::string out;  // standard output
  std::string err;  // standard error
  std::uint64_t peak_rss_bytes = 0;  // the child's peak resident memory (its VmHWM)
};

struct RunOptions {
  std::string stdin_text;           // written to the child's standard input, then closed
  std::string stdout_path;          // when set, standard output goes to this file instead
  bool stdout_reader_gone = false;  // standard output is a pipe whose read end is closed
  std::vector<std::string> env;     // extra NAME=VALUE entries
  double timeout_seconds = 60;      // the child is killed after this long
};

// Runs the built zorvid with `args` in working directory `cwd`.
RunResult run_zorvid(const fs::path& cwd, const std::vector<std::string>& args,
                     const RunOptions& options = {});

// Runs any program (argv[0] looked up in PATH) the same way.
RunResult run_program(const fs::path& cwd, const std::vector<std::string>& argv,
                      const RunOptions& options = {});

// Starts the hooked program (zorvid_hooked) with `args` in `cwd`, the NAME=VALUE entries of
// `env` added to its environment and its standard output and error in `log`; returns its pid,
// which the caller reaps (reap_program). The child makes system calls only, everything it needs
// made before the fork: the tests' other threads may hold the allocator's lock at the fork, and
// the sanitizers' allocators are not reset in the child.
pid_t spawn_hooked_program(const fs::path& cwd, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const fs::path& log);

// Waits for the child `pid` to end, killing it (and failing the test) once `timeout_seconds`
// have passed: its status and peak resident memory (`out` and `err` stay empty).
RunResult reap_program(pid_t pid, double timeout_seconds = 60);

// Rewrites a file in place over and over on a thread of its own, as `cp` over a build output or
// a rotated log does: truncated to nothing, then written again piece by piece. Stops when
// destroyed; the file then holds `content` whole.
class RewriteLoop {
 public:
  RewriteLoop(fs::path path, std::string content);
  ~RewriteLoop();
  RewriteLoop(const RewriteLoop&) = delete;
  RewriteLoop& operator=(const RewriteLoop&) = delete;
  std::uint64_t rewrites() const { return rewrites_.load(); }

 private:
  fs::path path_;
  std::string content_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> rewrites_{0};
  std::thread thread_;
};

// A tmpfs mounted on `dir` (made if missing) for the object's life. Mounting needs root with
// the right to mount (a container may deny it): mounted() tells.
class TmpfsMount {
 public:
  explicit TmpfsMount(const fs::path& dir);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }
  // Remounts it read-only; false when that was refused.
  bool make_read_only();

 private:
  fs::path dir_;
  bool mounted_ = false;
};

// About `bytes` of numbered text lines, each holding "needle".
std::string large_text(std::size_t bytes);

// The lines of `text`, sorted: output whose order of files is the walk's or the threads'.
std::vector<std::string> sorted_lines(const std::string& text);

// A fresh directory per test, removed afterwards.
using zorvid_testing::TempTree;

// Runs each command in `cwd`, a first word "zorvid" as the built program; a command that fails
// fails the test.
void run_commands(const fs::path& cwd, const std::vector<std::vector<std::string>>& commands);

// Commands that index app/ and copy it with its times kept below its old root, to
// app/vendor/app.
std::vector<std::vector<std::string>> copy_below_old_root();

// A command that rewrites the root's identity in `index_dir`'s meta.json as a file system that
// keeps no birth time records it (birth time 0); with `as_dir`, as the identity of that
// directory, which then stands for a directory given the root's inode number back.
std::vector<std::string> record_identity_without_birth_time(const std::string& index_dir,
                                                            const std::string& as_dir = {});

// Builds the index of `dir` (relative to `cwd`) into its default index directory with
// `zorvid index`; a failed build fails the test.
void build_index(const fs::path& cwd, const std::string& dir);

// t/ in a git repository that ignores *.log: a.txt (one visible match of "hello"), .env (a
// hidden one), b.png (binary, with "hello" inside), c.log (ignored) and sub/d.rs. index()
// builds its index into t/.zorvid.
class RepoTree : public TempTree {
 protected:
  void SetUp() override;
  void index() { ASSERT_NO_FATAL_FAILURE(build_index(root_, "t")); }
  fs::path index_dir() const { return root_ / "t/.zorvid"; }
};

}  // namespace zorvid_test
