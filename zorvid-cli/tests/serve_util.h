// serve_util.h: helpers for end-to-end tests of `zorvid serve`: the server as a child process
// whose standard error goes to a file, and a line-based client connection on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_util.h"
#include "testing/proc_tasks.h"

namespace zorvid_test {

// Runs as the ordinary user "nobody" (root reads everything, so a test of a permission needs
// another user): the path of setpriv, or empty where it is not installed; the arguments that
// follow it; and the change of owner of a tree, links themselves and not their targets.
std::string setpriv_program();
inline const std::vector<std::string> kAsNobody = {"--reuid=65534", "--regid=65534",
                                                   "--clear-groups"};
void give_to_nobody(const fs::path& top);

// Lines of the server's trace and of the client that tests wait for or look for.
inline constexpr const char* kStaleCheckDone = "[trace] stale check: index is up-to-date";
inline constexpr const char* kNoWatchReady = "[trace] file watcher disabled (--no-watch)\n";
inline constexpr const char* kFallBack =
    "Server unavailable or index coverage not ready, falling back to local index\n";

std::string read_text(const fs::path& path);

// How many times `needle` occurs in `text`, overlapping occurrences included.
std::size_t count_of(const std::string& text, const std::string& needle);

// The shipped program, and its test build `zorvid_hooked`, which installs the server's test
// hooks from the ZORVID_SERVE_TEST_* variables (the shipped program reads none of them).
inline constexpr const char* kZorvidProgram = ZORVID_BINARY;
inline constexpr const char* kHookedProgram = ZORVID_HOOKED_BINARY;

// Limits on a child's descriptors, set between the fork and the exec (lowering them needs no
// privilege).
struct DescriptorLimits {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// A `zorvid` child whose standard error goes to a file, made anew before the child starts (so
// the lines read are this child's only); killed on destruction if still running.
class ServerProcess {
 public:
  ServerProcess(const fs::path& cwd, const std::vector<std::string>& args, fs::path err_path,
                std::string program = kZorvidProgram,
                std::optional<DescriptorLimits> limits = std::nullopt);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  pid_t pid() const { return pid_; }
  std::string err() const { return read_text(err_path_); }
  // The port of the "serve ready" line; 0 before it.
  std::uint16_t port() const;
  // Waits until standard error holds `text`; false after `timeout` or when the child ended.
  bool wait_for(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(60));
  // Whether the child has ended, waiting up to `wait`; its status is then kept.
  bool exited(std::chrono::milliseconds wait);
  std::optional<int> status() const { return status_; }

 private:
  fs::path err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// One client connection whose reads give up after `read_timeout` (30 s unless a test waits on
// answers slow to come, as the program's own client does for 300 s).
class Client {
 public:
  explicit Client(std::uint16_t port, std::chrono::seconds read_timeout = std::chrono::seconds(30));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return connected_; }
  bool send(std::string_view bytes);
  // One line without its newline; none at the end of the stream or on a timeout.
  std::optional<std::string> line();
  // Sends `request` and its newline, and reads the answer line.
  std::optional<std::string> ask(const std::string& request);

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// Starts `zorvid ARGS` in `cwd` with standard error into `err_path` and waits until that holds
// `ready_line`; a line that never comes (or a child that ends first) fails the test, which
// then goes on with the server as it is.
std::unique_ptr<ServerProcess> start_server(const fs::path& cwd,
                                            const std::vector<std::string>& args,
                                            const std::string& ready_line,
                                            const fs::path& err_path);

// A temporary tree under its canonical name, as the server reports its paths, with t/ a git
// repository.
class RepoRootTree : public TempTree {
 protected:
  void SetUp() override;
};

// The fixture of the server tests: a repository tree (RepoRootTree), a server started in it and
// one client.
class ServeTree : public RepoRootTree {
 protected:
  // Starts `zorvid ARGS` (program_) in root_ (standard error into root_/server.err), waits for
  // `ready_line` and connects client_. Fails fatally when either fails: call it under
  // ASSERT_NO_FATAL_FAILURE or last in a helper.
  void start_server(const std::vector<std::string>& args, const std::string& ready_line);

  std::string program_ = kZorvidProgram;  // kHookedProgram for a test that needs the hooks
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<Client> client_;  // declared last: closed before the server is stopped
};

// Sends `{"id":1,"method":METHOD,"params":PARAMS}` and parses the answer; null, with a test
// failure, when none came.
nlohmann::json ask(Client& client, const std::string& method,
                   const nlohmann::json& params = nlohmann::json::object());

// The distinct files of a "search" reply's match rows, sorted. A reply without a result gives
// the one entry "error: REPLY", so that a comparison with the expected files shows it.
std::vector<std::string> files_of_matches(const nlohmann::json& reply);

// The paths of a "files" reply, sorted; "error: REPLY" likewise.
std::vector<std::string> files_of_listing(const nlohmann::json& reply);

RunOptions within(double seconds);

// The "Threads:" figure of /proc/PID/status; -1 when it cannot be read.
using zorvid_testing::thread_count;

// The thread count once it has settled: three reads 200 ms apart that agree, so that a
// short-lived thread (the start-up stale check, which logs its line before it ends) is gone;
// the last read after `timeout`.
int steady_thread_count(pid_t pid, std::chrono::seconds timeout);

// Waits until the process has `count` threads; false after `timeout`.
bool wait_for_thread_count(pid_t pid, int count, std::chrono::seconds timeout);

// A "kB" figure of /proc/PID/status ("VmHWM:", "RssAnon:", ...) in bytes; none when the process
// or the line is gone.
std::optional<std::uint64_t> status_bytes(pid_t pid, std::string_view key);


#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers keep freed memory in quarantine and shadow it, and run several times slower.
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// A wait or a bound of the normal build, five times as long under the sanitizers.
template <typename Duration>
constexpr Duration scaled(Duration d) {
  return kSanitized ? d * 5 : d;
}

// The processor time a process has used, in clock ticks.
std::uint64_t cpu_ticks(pid_t pid);

// Waits until every thread of the process is stopped by a signal (a thread that was running
// or in an uninterruptible wait stops a moment after the signal is sent, later on a busy
// machine); false after `timeout`.
bool every_thread_stopped(pid_t pid, std::chrono::seconds timeout);

// Whether a thread of the process is running or waiting for a processor (state R). On a busy
// machine a server that is still at work can get no processor for half a second, and used
// no time is then no sign that it has finished.
bool any_thread_runnable(pid_t pid);

// Waits until the process has used (nearly) no processor time for half a second and none of its
// threads waits for a processor: every request it was sent has been answered as far as its
// client let it. False after `timeout`.
bool wait_until_idle(pid_t pid, std::chrono::seconds timeout);

}  // namespace zorvid_test
