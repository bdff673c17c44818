/*
 * Runs a server as a child process and lets tests watch it from outside through its standard error
 * file, a TCP connection on the loopback address and its entries in /proc. Starting a server forks
 * the child with a fresh error file. Waiting rereads that whole file until the wanted text shows
 * or the child ends, and the port to connect to is parsed from the same text. The client sends
 * newline-ended requests and buffers what it receives, so replies come back in the order of the
 * stream. The process probes poll until a deadline and report a timeout through their return
 * value.
 */
#include "serve_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace zorvid_test {

// The search resumes one character after each match, so "aa" is found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string, so callers that poll see no text yet
// rather than an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// A new, empty file at `path` for a child's standard error, opened before the fork: wait_for
// and port() then never read an earlier server's lines, not even while that server still runs
// and writes to the file it had (its name now leads to the new one). Close-on-exec, so that
// children started meanwhile by other threads do not keep it.
int open_new_err_file(const fs::path& path) {
  std::error_code ec;
  // Removing the name is what yields a new file: O_TRUNC alone would empty the one an earlier
  // server still has open. A failure is ignored because usually there is nothing to remove.
  fs::remove(path, ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << "cannot create " << path;
  return fd;
}

}  // namespace

ServerProcess::ServerProcess(const fs::path& cwd, const std::vector<std::string>& args,
                             fs::path err_path, std::string program,
                             std::optional<DescriptorLimits> limits)
    : err_path_(std::move(err_path)) {
  std::vector<std::string> argv = {std::move(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  // The child makes system calls only: another thread may hold the allocator's lock at the
  // fork (the sanitizers' allocators are not reset in the child).
  std::vector<char*> raw;
  // These pointers lead into the strings of argv, which must stay unchanged until the exec. The
  // list ends with a null pointer, as execv requires.
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  rlimit nofile{};
  if (limits) nofile = {limits->soft, limits->hard};
  const int err = open_new_err_file(err_path_);
  pid_ = ::fork();
  if (pid_ == 0) {
    // _exit leaves without running the exit handlers or flushing the stdio buffers copied from the
    // test. A failed chdir or exec shows up as status 127, a refused limit as 126.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    if (limits && ::setrlimit(RLIMIT_NOFILE, &nofile) != 0) ::_exit(126);
    // Input is at its end at once and standard output is discarded. dup2 does not copy the
    // close-on-exec flag, so descriptor 2 survives the exec although err itself is closed by it.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  if (err >= 0) ::close(err);
}

ServerProcess::~ServerProcess() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so it
  // must not be signalled. The test for a positive pid also covers a failed fork, since kill with
  // -1 would signal every process it may.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::uint16_t ServerProcess::port() const {
  const std::string text = err();
  const std::string marker = "TCP on port ";
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return 0;
  // stoul stops at the first character that is not a digit, so the rest of the text after the
  // number does no harm.
  return static_cast<std::uint16_t>(std::stoul(text.substr(at + marker.size())));
}

bool ServerProcess::wait_for(const std::string& text, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (err().find(text) != std::string::npos) return true;
    // exited doubles as the pause between reads. The file is read once more after the child has
    // ended, because it may have written the text between the last read and its end.
    if (exited(std::chrono::milliseconds(20))) return err().find(text) != std::string::npos;
  }
  return false;
}

bool ServerProcess::exited(std::chrono::milliseconds wait) {
  // waitpid hands out a child's status once only, so later calls answer from the kept value.
  if (status_) return true;
  const auto deadline = Clock::now() + wait;
  // The body runs before the deadline is tested, so a wait of zero still checks once.
  do {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Death by a signal is reported as in a shell: SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (Clock::now() < deadline);
  return false;
}

Client::Client(std::uint16_t port, std::chrono::seconds read_timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{static_cast<time_t>(read_timeout.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a
    // SIGPIPE that would end the test program. One call may take only part of the bytes, hence the
    // loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> Client::line() {
  for (;;) {
    const std::size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string out = buffer_.substr(0, nl);
      // Bytes after the newline stay for the next call: if "a\nb\n" arrives at once, this call
      // returns "a" and the next returns "b" without reading the socket.
      buffer_.erase(0, nl + 1);
      return out;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> Client::ask(const std::string& request) {
  // The next line in the stream is taken as the answer, so replies to earlier requests must have
  // been read first.
  if (!send(request + "\n")) return std::nullopt;
  return line();
}

std::unique_ptr<ServerProcess> start_server(const fs::path& cwd,
                                            const std::vector<std::string>& args,
                                            const std::string& ready_line,
                                            const fs::path& err_path) {
  auto server = std::make_unique<ServerProcess>(cwd, args, err_path);
  EXPECT_TRUE(server->wait_for(ready_line)) << server->err();
  return server;
}

void RepoRootTree::SetUp() {
  TempTree::SetUp();
  root_ = fs::canonical(root_);
  fs::create_directories(root_ / "t/.git");
}

void ServeTree::start_server(const std::vector<std::string>& args, const std::string& ready_line) {
  server_ = std::make_unique<ServerProcess>(root_, args, root_ / "server.err", program_);
  ASSERT_TRUE(server_->wait_for(ready_line)) << server_->err();
  // The port is taken from what standard error holds now, so ready_line must not be a line that
  // comes before the one with the port.
  client_ = std::make_unique<Client>(server_->port());
  ASSERT_TRUE(client_->connected());
}

RunOptions within(double seconds) {
  RunOptions options;
  options.timeout_seconds = seconds;
  return options;
}

int steady_thread_count(pid_t pid, std::chrono::seconds timeout) {
  int count = thread_count(pid);
  int agreeing = 1;
  for (const auto end = Clock::now() + timeout; agreeing < 3 && Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int now = thread_count(pid);
    // A differing read starts the count again: reads of 9, 8, 8, 8 take agreeing through 1, 1, 2,
    // 3 and give 8.
    agreeing = now == count ? agreeing + 1 : 1;
    count = now;
  }
  return count;
}

bool wait_for_thread_count(pid_t pid, int count, std::chrono::seconds timeout) {
  for (const auto end = Clock::now() + timeout; thread_count(pid) != count;) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::optional<std::uint64_t> status_bytes(pid_t pid, std::string_view key) {
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // The key must start the line and include its colon, since the number is parsed right after
    // it: "VmHWM: 2048 kB" gives 2097152.
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
  }
  return std::nullopt;
}

nlohmann::json ask(Client& client, const std::string& method, const nlohmann::json& params) {
  const auto line =
      client.ask(nlohmann::json{{"id", 1}, {"method", method}, {"params", params}}.dump());
  EXPECT_TRUE(line.has_value()) << "no answer to \"" << method << "\"";
  return line ? nlohmann::json::parse(*line) : nlohmann::json();
}

std::vector<std::string> files_of_matches(const nlohmann::json& reply) {
  if (!reply.contains("result")) return {"error: " + reply.dump()};
  std::vector<std::string> files;
  for (const auto& row : reply["result"]["matches"]) files.push_back(row["file"]);
  std::sort(files.begin(), files.end());
  // unique drops only neighbouring duplicates, so it relies on the sort before it.
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

std::vector<std::string> files_of_listing(const nlohmann::json& reply) {
  if (!reply.contains("result")) return {"error: " + reply.dump()};
  std::vector<std::string> files;
  for (const auto& entry : reply["result"]["files"]) {
    // An entry is either the path itself or an object that holds it under "path".
    files.push_back(entry.is_string() ? entry.get<std::string>()
                                      : entry["path"].get<std::string>());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string setpriv_program() {
  for (const char* candidate : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return std::string();
}

void give_to_nobody(const fs::path& top) {
  // The iterator yields only what lies below top, so top is changed separately.
  ASSERT_EQ(::lchown(top.c_str(), 65534, 65534), 0) << top;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
  }
}

std::uint64_t cpu_ticks(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last closing one. Skipping two characters lands on the state, the third
  // field.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  std::uint64_t ticks = 0;
  // utime and stime are the 14th and 15th fields, the 12th and 13th after the name.
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stoull(field);
  }
  return ticks;
}

bool every_thread_stopped(pid_t pid, std::chrono::seconds timeout) {
  for (const auto end = Clock::now() + timeout; Clock::now() < end;) {
    bool all = true;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(zorvid_testing::tasks_of(pid), ec)) {
      const char state = zorvid_testing::task_state(task.path());
      if (state != 'T' && state != 't') all = false;
    }
    // A task directory that cannot be listed leaves all true with no thread looked at, so the
    // error has to be tested too.
    if (all && !ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool any_thread_runnable(pid_t pid) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(zorvid_testing::tasks_of(pid), ec)) {
    if (zorvid_testing::task_state(task.path()) == 'R') return true;
  }
  return false;
}

bool wait_until_idle(pid_t pid, std::chrono::seconds timeout) {
  for (const auto end = Clock::now() + timeout; Clock::now() < end;) {
    const std::uint64_t before = cpu_ticks(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The ticks cover the half second just past, the thread states the present moment. Up to two
    // ticks are allowed so that small background work does not count as activity.
    if (cpu_ticks(pid) - before <= 2 && !any_thread_runnable(pid)) return true;
  }
  return false;
}

}  // namespace zorvid_test
