/*
 * Runs programs for the end-to-end tests and prepares the files, mounts and indexes they work on.
 * run_program is the core: it forks, collects both output streams until they close, then reaps the
 * child and turns its end into a RunResult; run_zorvid, run_commands and build_index build on it.
 * A program that must run beside the test is started by spawn_hooked_program, and its pid has to
 * go to reap_program later. Statuses follow the shell: 126 when the child's setup fails, 127 when
 * exec fails, 128 plus the signal number when it is killed.
 */
#include "e2e_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

extern char** environ;

namespace zorvid_test {

namespace {

// Does a single read, so the caller can get back to its other stream and its deadline. End of file
// or a real error clears `open`; EINTR and EAGAIN leave it set for another try.
void append_from(int fd, std::string& sink, bool& open) {
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    sink.append(buf, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    open = false;
  }
}

}  // namespace

RewriteLoop::RewriteLoop(fs::path path, std::string content)
    : path_(std::move(path)), content_(std::move(content)) {
  // Started in the constructor's body, when the members that the thread uses are already
  // initialised.
  thread_ = std::thread([this] {
    constexpr std::size_t kPiece = 64 << 10;
    while (!stop_.load()) {
      // Without O_CREAT the file must already exist, and the loop ends once it is gone. O_TRUNC
      // followed by writes of at most 64 KiB lets a reader meet the file empty or half written.
      const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) return;
      for (std::size_t at = 0; at < content_.size();) {
        const ssize_t n = ::write(fd, content_.data() + at, std::min(kPiece, content_.size() - at));
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
      rewrites_.fetch_add(1);
    }
  });
}

// The flag must be set before the join, or the join would never return. The thread looks at it
// only between passes, so a rewrite under way is finished first.
RewriteLoop::~RewriteLoop() {
  stop_.store(true);
  thread_.join();
}

TmpfsMount::TmpfsMount(const fs::path& dir) : dir_(dir) {
  fs::create_directories(dir);
  // A failed mount, for instance without the privilege, is only recorded in mounted_, which also
  // keeps the destructor from unmounting something it did not mount.
  mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m") == 0;
}

TmpfsMount::~TmpfsMount() {
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool TmpfsMount::make_read_only() {
  // A remount replaces the mount's flags, so MS_NOSUID and MS_NODEV are repeated to keep them.
  return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                 nullptr) == 0;
}

std::string large_text(std::size_t bytes) {
  std::string text;
  // The text stops at the first line end at or past `bytes`: 1 gives one line of 40 bytes, 0 gives
  // nothing. A line has 39 fixed bytes and at most 20 digits, so 64 spare bytes cover the
  // overshoot.
  text.reserve(bytes + 64);
  for (std::size_t line = 0; text.size() < bytes; ++line) {
    text += "line " + std::to_string(line) + " holds a needle among other words\n";
  }
  return text;
}

// A final newline adds no empty line: "b\na\n" gives "a", "b". Blank lines in between are kept as
// empty strings.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    lines.push_back(text.substr(begin, end - begin));
    // Needed after a last line without a newline: npos + 1 wraps to 0 and the loop would start
    // over.
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

RunResult run_program(const fs::path& cwd, const std::vector<std::string>& argv,
                      const RunOptions& options) {
  RunResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC closes the original pipe ends at exec, while the copies made by dup2 stay open.
  // Otherwise the program would hold the write end of its own stdin and never see end of file.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const auto& e : options.env) env_strings.push_back(e);
  std::vector<char*> envp;
  // Pointers are taken only once env_strings is complete, since growing it could move the strings
  // they point into.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> c_args;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    int gone[2];
    // With the read end closed, the program's first write to stdout meets a broken pipe.
    if (options.stdout_reader_gone) {
      if (::pipe(gone) != 0) _exit(126);
      ::close(gone[0]);
      ::dup2(gone[1], 1);
    } else if (!options.stdout_path.empty()) {
      // Opened before the chdir below, so a relative path is resolved in the test's directory and
      // not in cwd.
      int fd = ::open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(126);
      ::dup2(fd, 1);
    } else {
      ::dup2(out_pipe[1], 1);
    }
    ::dup2(err_pipe[1], 2);
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    ::execvpe(c_args[0], c_args.data(), envp.data());
    _exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The child's input is written up front; tests send small inputs only.
  if (!options.stdin_text.empty()) {
    ::signal(SIGPIPE, SIG_IGN);
    // Ignoring SIGPIPE turns a write to a child that has already exited into a plain error instead
    // of the end of the test. An ignored signal stays ignored across exec, which is why the child
    // branch restores the default.
    [[maybe_unused]] ssize_t n =
        ::write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
  }
  ::close(in_pipe[1]);

  bool out_open = true, err_open = true;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(options.timeout_seconds * 1000));
  bool killed = false;
  while (out_open || err_open) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    // The 100 ms limit brings the loop back to the deadline check even when the program prints
    // nothing.
    int ready = ::poll(fds, 2, 100);
    if (ready > 0) {
      if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
        append_from(out_pipe[0], result.out, out_open);
      if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
        append_from(err_pipe[0], result.err, err_open);
    }
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
      ADD_FAILURE() << "timed out: " << argv[0];
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int wstatus = 0;
  rusage usage{};
  // Reaping comes after both streams are drained; waiting first could hang on a child blocked on a
  // full pipe.
  while (::wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
  }
  // Linux reports ru_maxrss in units of 1024 bytes.
  result.peak_rss_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
  return result;
}

// Returns at once with the child's pid, or -1 when the fork fails. Both output streams go to
// `log`, which is opened before the chdir and so is relative to the test's directory.
pid_t spawn_hooked_program(const fs::path& cwd, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const fs::path& log) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.insert(env_strings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {ZORVID_HOOKED_BINARY};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log_path = log.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || ::chdir(cwd.c_str()) != 0) _exit(126);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(ZORVID_HOOKED_BINARY, argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

RunResult reap_program(pid_t pid, double timeout_seconds) {
  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(timeout_seconds * 1000));
  int wstatus = 0;
  rusage usage{};
  for (;;) {
    const pid_t got = ::wait4(pid, &wstatus, WNOHANG, &usage);
    if (got == pid) break;
    // Any wait error but EINTR, such as a pid that is not a child of this process, gives back the
    // untouched default result.
    if (got < 0 && errno != EINTR) return result;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "timed out: the hooked program";
      // Collects the killed child, so no zombie stays behind and its status becomes 128 + 9 = 137.
      while (::wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.peak_rss_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
  return result;
}

RunResult run_zorvid(const fs::path& cwd, const std::vector<std::string>& args,
                     const RunOptions& options) {
  std::vector<std::string> argv = {ZORVID_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(cwd, argv, options);
}

void run_commands(const fs::path& cwd, const std::vector<std::vector<std::string>>& commands) {
  for (std::vector<std::string> command : commands) {
    if (command.front() == "zorvid") command.front() = ZORVID_BINARY;
    const RunResult ran = run_program(cwd, command);
    // The assertion leaves only this function: later commands are skipped, but the calling test
    // goes on unless it checks for a fatal failure.
    ASSERT_EQ(ran.status, 0) << testing::PrintToString(command) << ": " << ran.err;
  }
}

// The order matters: indexing first lets the copy carry what the index run left in app. The copy
// is made beside app and then moved, because cp refuses to copy a directory into itself.
std::vector<std::vector<std::string>> copy_below_old_root() {
  return {{"zorvid", "index", "app"},
          {"cp", "-a", "app", "copy.tmp"},
          {"mkdir", "app/vendor"},
          {"mv", "copy.tmp", "app/vendor/app"}};
}

// Sets the third identity entry to 0 and keeps the rest of meta.json. With a non-empty as_dir, the
// first two entries become that directory's device and inode.
std::vector<std::string> record_identity_without_birth_time(const std::string& index_dir,
                                                            const std::string& as_dir) {
  return {"python3", "-c",
          "import json, os, sys\n"
          "path = os.path.join(sys.argv[1], 'meta.json')\n"
          "meta = json.load(open(path))\n"
          "identity = meta['root_identity']\n"
          "if sys.argv[2]:\n"
          "    st = os.stat(sys.argv[2])\n"
          "    identity[0], identity[1] = st.st_dev, st.st_ino\n"
          "identity[2] = 0\n"
          "open(path, 'w').write(json.dumps(meta))\n",
          index_dir, as_dir};
}

void build_index(const fs::path& cwd, const std::string& dir) {
  const RunResult run = run_zorvid(cwd, {"index", dir});
  ASSERT_EQ(run.status, 0) << run.err;
}

void RepoTree::SetUp() {
  TempTree::SetUp();
  fs::create_directories(root_ / "t/.git");
  write("t/.gitignore", "*.log\n");
  write("t/a.txt", "hello world\n");
  // The explicit length keeps the NUL bytes: 4 + 2 + 5 + 1 = 12. Built from the literal alone, the
  // string would end after "PNG". "hello" thus occurs in a binary, an ignored and a hidden file as
  // well as in a.txt.
  write("t/b.png", std::string("\x89PNG\0\0hello\0", 12));
  write("t/c.log", "hello from the log\n");
  write("t/.env", "GREETING=hello there\n");
  write("t/sub/d.rs", "fn main() {}\n");
}

}  // namespace zorvid_test
