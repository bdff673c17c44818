// End-to-end tests of `zorvid serve` against what a hostile or careless user can do: entries
// planted in the index directory, an index directory of another user, another user's flood of
// connections, and one client's slow backtracking search beside the searches of others.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "serve_util.h"

namespace zorvid_test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;


class ServeHostile : public RepoRootTree {
 protected:
  void SetUp() override {
    RepoRootTree::SetUp();
    write("t/a.txt", "hello world\n");
    write("t/src/b.txt", "hello again\n");
  }

  void index() {
    RunResult built = run_zorvid(root_, {"index", "t"});
    ASSERT_EQ(built.status, 0) << built.err;
  }

  // The names in `dir`, sorted; empty when it cannot be listed.
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The regular files under `dir` with their contents, by path below it (a directory as an
  // entry of its own with "/" after its name).
  static std::map<std::string, std::string> contents_of(const fs::path& dir) {
    std::map<std::string, std::string> contents;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = fs::relative(it->path(), dir).string();
      contents[it->is_directory() ? name + "/" : name] =
          it->is_regular_file() ? read_text(it->path()) : std::string();
    }
    return contents;
  }

  fs::path index_dir() const { return root_ / "t/.zorvid"; }
};

// "serve.lock" is never opened through a symbolic link, never truncated, and never waited on:
// whatever else holds the name ends start-up at once with a message naming it, and the file a
// planted link points at keeps its content.
TEST_F(ServeHostile, ServeLockThatIsNotARegularFileIsRefused) {
  ASSERT_NO_FATAL_FAILURE(index());
  const fs::path lock = index_dir() / "serve.lock";
  const fs::path victim = write("victim.txt", "precious data\n");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  struct Case {
    const char* name;
    void (*plant)(const fs::path& lock, const fs::path& root);
  };
  const Case cases[] = {
      {"link to another file",
       [](const fs::path& l, const fs::path& root) { fs::create_symlink(root / "victim.txt", l); }},
      {"link to nothing",
       [](const fs::path& l, const fs::path& root) { fs::create_symlink(root / "absent.txt", l); }},
      {"FIFO", [](const fs::path& l, const fs::path&) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); }},
      {"directory", [](const fs::path& l, const fs::path&) { fs::create_directory(l); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(lock, ignored);
    c.plant(lock, root_);
    const auto start = Clock::now();
    RunResult run = run_zorvid(root_, {"serve", "--no-watch", "t"}, within(20));
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    // The index directory's check meets the planted entry before the lock is opened (which
    // refuses the same entries on its own, for one planted after the check).
    EXPECT_EQ(run.err, "zorvid: I/O error: index directory " + index_dir().string() +
                           " holds \"serve.lock\", which does not read as an index's serve.lock "
                           "(not a regular file); refusing to replace files there (move what is "
                           "named out of the way, or give another directory with --index-path)\n");
    EXPECT_FALSE(fs::exists(index_dir() / "serve.json"));
    EXPECT_EQ(read_text(victim), "precious data\n");
    EXPECT_FALSE(fs::exists(root_ / "absent.txt"));
  }
}

// The server writes its mark into its lock file only where the file is the directory's own: one
// left by an earlier server is taken as it is (never truncated on open), while a file planted
// under the name as a hard link to another is replaced, never written through, and the other
// file keeps its contents. Either way the lock keeps a second server out.
TEST_F(ServeHostile, ALockFileIsWrittenOnlyWhereItIsTheDirectorysOwn) {
  ASSERT_NO_FATAL_FAILURE(index());
  const fs::path lock = index_dir() / "serve.lock";
  const fs::path victim = root_ / "victim.txt";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"left by an earlier server", [&] { write("t/.zorvid/serve.lock", "left here\n"); }},
      {"a hard link to another file", [&] { fs::create_hard_link(victim, lock); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(lock);
    write("victim.txt", "precious data\n");
    c.plant();
    auto server =
        start_server(root_, {"serve", "--no-watch", "t"}, kNoWatchReady, root_ / "server.err");
    EXPECT_EQ(read_text(victim), "precious data\n");
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    RunResult second = run_zorvid(root_, {"serve", "--no-watch", "t"}, within(30));
    EXPECT_EQ(second.status, 2);
    EXPECT_THAT(second.err, HasSubstr("another zorvid server is already running"));
  }
}

// The server refuses every index directory that `zorvid index` refuses, with the same message,
// before it writes anything there. A user's own serve.json (here a static web server's
// configuration) where no index was is refused by name in a named directory and in the default
// one alike, since a server would write its record over it.
TEST_F(ServeHostile, IndexDirectoryIsCheckedAsTheIndexCommandChecksIt) {
  const std::string web_config =
      "{\n  \"public\": \"dist\",\n  \"rewrites\": [{\"source\": \"/app/**\"}]\n}\n";
  const std::string serve_json_refused =
      "holds \"serve.json\", which does not read as an index's serve.json (not a server's record "
      "of its pid and port); refusing to replace files there (";
  struct Case {
    const char* name;
    bool needs_root;
    std::vector<std::string> index_args;
    std::vector<std::string> serve_args;
    fs::path dir;  // the directory whose entries must stay as they were
    std::function<void()> plant;
    std::string refusal;
  };
  const Case cases[] = {
      {"directory of another user",
       true,
       {"index", "t"},
       {"serve", "--no-watch", "t"},
       root_ / "t/.zorvid",
       [&] {
         fs::create_directories(root_ / "t/.zorvid");
         ASSERT_EQ(::chown((root_ / "t/.zorvid").c_str(), 65534, 65534), 0);
       },
       "belongs to another user; refusing to write the index there"},
      {"symbolic link",
       false,
       {"index", "t"},
       {"serve", "--no-watch", "t"},
       root_ / "elsewhere",
       [&] {
         fs::create_directories(root_ / "elsewhere");
         fs::create_directory_symlink(root_ / "elsewhere", root_ / "t/.zorvid");
       },
       "is a symbolic link; refusing to write the index through it"},
      {"directory of the user's files",
       false,
       {"index", "--index-path", "notes", "t"},
       {"serve", "--no-watch", "--index-path", "notes", "t"},
       root_ / "notes",
       [&] { write("notes/todo.txt", "buy milk\n"); },
       "holds \"todo.txt\", which is not part of an index"},
      {"a user's serve.json in a named directory",
       false,
       {"index", "--index-path", "notes", "t"},
       {"serve", "--no-watch", "--index-path", "notes", "t"},
       root_ / "notes",
       [&] { write("notes/serve.json", web_config); },
       serve_json_refused + "choose an empty or new directory)\n"},
      {"a user's serve.json in the default directory",
       false,
       {"index", "t"},
       {"serve", "--no-watch", "t"},
       root_ / "t/.zorvid",
       [&] { write("t/.zorvid/serve.json", web_config); },
       serve_json_refused +
           "move what is named out of the way, or give another directory with --index-path)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    std::error_code ignored;
    fs::remove_all(root_ / "t/.zorvid", ignored);
    fs::remove_all(root_ / "elsewhere", ignored);
    fs::remove_all(root_ / "notes", ignored);
    ASSERT_NO_FATAL_FAILURE(c.plant());
    const std::map<std::string, std::string> before = contents_of(c.dir);

    RunResult indexed = run_zorvid(root_, c.index_args, within(30));
    EXPECT_EQ(indexed.status, 2);
    EXPECT_THAT(indexed.err, HasSubstr(c.refusal));
    RunResult served = run_zorvid(root_, c.serve_args, within(30));
    EXPECT_EQ(served.status, 2);
    // One check for both commands: the same words.
    EXPECT_EQ(served.err, indexed.err);
    EXPECT_EQ(contents_of(c.dir), before);
  }
}

// A serve.json that reads as a server's record, left where no lock is (a server's index
// directory copied without it), is the server's: a new server writes its own over it.
TEST_F(ServeHostile, ARecordLeftByAServerIsReplacedWhereNoIndexWas) {
  write("idx/serve.json", R"({"pid":4242,"port":40123})");
  auto server = start_server(root_, {"serve", "--no-watch", "--index-path", "idx", "t"},
                             kNoWatchReady, root_ / "server.err");
  ASSERT_NE(server->port(), 0);
  EXPECT_EQ(read_text(root_ / "idx/serve.json"),
            "{\"pid\":" + std::to_string(server->pid()) +
                ",\"port\":" + std::to_string(server->port()) + "}");
}

// A child of uid 65534 that connects to 127.0.0.1:port as fast as it can for `seconds`, holding
// up to 500 connections at a time; killed (if still running) on destruction.
class ConnectFlood {
 public:
  ConnectFlood(std::uint16_t port, int seconds) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    // The child makes system calls only.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(3);
    }
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    static int open_fds[500];
    int held = 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const timeval bound{1, 0};
    for (;;) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start.tv_sec >= seconds) break;
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) break;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        continue;
      }
      open_fds[held++] = fd;
      if (held == 500) {
        for (int i = 0; i < held; ++i) ::close(open_fds[i]);
        held = 0;
      }
    }
    ::_exit(0);
  }
  ~ConnectFlood() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Another user's connect loop must not keep the server from its owner: each foreign connection
// is refused on the accepting thread after a lookup of its one socket, costs no thread, and
// the owner's commands are answered meanwhile.
TEST_F(ServeHostile, ForeignConnectFloodDoesNotStarveTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the user needs root";
  ASSERT_NO_FATAL_FAILURE(index());
  auto server =
      start_server(root_, {"serve", "--no-watch", "t"}, kNoWatchReady, root_ / "server.err");
  ASSERT_TRUE(server->wait_for(kStaleCheckDone)) << server->err();
  // A first search starts the threads that searches share.
  RunResult first = run_zorvid(root_, {"hello", "t"}, within(30));
  ASSERT_EQ(first.status, 0) << first.err;
  std::this_thread::sleep_for(milliseconds(200));
  const int idle = thread_count(server->pid());
  ASSERT_GT(idle, 0);

  // The flood outlasts the checks (it is ended with the test).
  constexpr int kFloodSeconds = 60;
  const auto flood_start = Clock::now();
  ConnectFlood flood(server->port(), kFloodSeconds);
  ASSERT_TRUE(flood.started());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  int most_threads = 0;
  Clock::duration quickest = std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) {
    most_threads = std::max(most_threads, thread_count(server->pid()));
    // The server's own answer, timed without a program's start: a connection of the owner is
    // accepted and answered beside the flood.
    const auto start = Clock::now();
    Client own(server->port());
    json answer = own.connected() ? ask(own, "status") : json();
    quickest = std::min(quickest, Clock::now() - start);
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    // The owner's commands find the server (the status command gives it 5 s).
    RunResult status = run_zorvid(root_, {"status", "t"}, within(30));
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_THAT(status.out, HasSubstr("  PID:        " + std::to_string(server->pid()) + "\n"));
    EXPECT_THAT(status.out, Not(HasSubstr("not running")));
    RunResult search = run_zorvid(root_, {"hello", "t"}, within(30));
    EXPECT_EQ(search.status, 0) << search.err;
    EXPECT_THAT(search.out, HasSubstr("a.txt"));
    std::this_thread::sleep_for(milliseconds(300));
  }
  // Every round was answered; the quickest of them within seconds, where a starved owner
  // would wait for the flood's end, a minute away (one round may meet a busy machine).
  EXPECT_LT(quickest, std::chrono::seconds(kSanitized ? 10 : 2))
      << std::chrono::duration<double, std::milli>(quickest).count() << " ms";
  // Refused connections never had a thread: the count stays at the idle level, give or take
  // the owner's own connection of the moment.
  EXPECT_LE(most_threads, idle + 1);
  ASSERT_LT(Clock::now() - flood_start, std::chrono::seconds(kFloodSeconds))
      << "the flood ended before the checks did";
  // The refusals were logged, a bounded number of lines a second.
  const std::string err = server->err();
  const std::size_t refusals =
      count_of(err, "[trace] warning: refused a connection from uid 65534");
  EXPECT_GT(refusals, 0u);
  const double seconds = std::chrono::duration<double>(Clock::now() - flood_start).count() + 1;
  EXPECT_LE(static_cast<double>(refusals), 10 * seconds + 10) << refusals << " lines";
}

// Connections are served by a fixed set of threads. A thousand connections opened and closed
// one after another (asking, half-asking or silent), and two hundred held open at once (idle,
// or stopped in the middle of a request line), leave the server's thread count where it was
// and its memory within a small allowance; while the idle ones are held, another connection's
// requests are answered at once.
TEST_F(ServeHostile, ConnectionsCostNoThreadAndLeaveNoMemoryBehind) {
  ASSERT_NO_FATAL_FAILURE(index());
  auto server =
      start_server(root_, {"serve", "--no-watch", "t"}, kNoWatchReady, root_ / "server.err");
  ASSERT_TRUE(server->wait_for(kStaleCheckDone)) << server->err();
  const pid_t pid = server->pid();
  const std::uint16_t port = server->port();
  int wrong_answers = 0;
  const auto one_connection = [&](int i) {
    Client c(port);
    if (!c.connected()) {
      ++wrong_answers;
      return;
    }
    switch (i % 4) {
      case 0: {
        json reply = ask(c, "search", {{"pattern", "hello"}});
        if (files_of_matches(reply) != std::vector<std::string>{"a.txt", "src/b.txt"}) {
          ++wrong_answers;
        }
        break;
      }
      case 1:
        if (!ask(c, "status").contains("result")) ++wrong_answers;
        break;
      case 2:
        c.send("{\"id\":1,\"meth");  // closed in the middle of the line
        break;
      default:
        break;  // closed without a word
    }
  };
  // A first round, so that what first use allocates is in the baseline.
  for (int i = 0; i < 100; ++i) one_connection(i);
  const int threads = steady_thread_count(pid, scaled(std::chrono::seconds(30)));
  const std::optional<std::uint64_t> rss = status_bytes(pid, "VmRSS:");
  ASSERT_GT(threads, 0);
  ASSERT_TRUE(rss);

  const auto start = Clock::now();
  for (int i = 0; i < 1000; ++i) one_connection(i);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(120));
  EXPECT_EQ(wrong_answers, 0);

  {
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 200; ++i) {
      held.push_back(std::make_unique<Client>(port));
      ASSERT_TRUE(held.back()->connected());
      if (i % 2 == 1) {
        ASSERT_TRUE(held.back()->send("{\"id\":1,\"method\":\"sta"));
      }
    }
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_LE(thread_count(pid), threads) << "threads grew with the idle connections";
    const auto asked = Clock::now();
    Client own(port);
    ASSERT_TRUE(own.connected());
    EXPECT_TRUE(ask(own, "status").contains("result"));
    EXPECT_EQ(files_of_matches(ask(own, "search", {{"pattern", "hello"}})),
              (std::vector<std::string>{"a.txt", "src/b.txt"}));
    EXPECT_LT(Clock::now() - asked, scaled(milliseconds(2000)));
    // A held connection that finishes its line is answered too.
    ASSERT_TRUE(held[1]->send("tus\"}\n"));
    const std::optional<std::string> late = held[1]->line();
    ASSERT_TRUE(late);
    EXPECT_TRUE(json::parse(*late).contains("result")) << *late;
  }
  // The threads that served the held connections' last requests end soon after them.
  EXPECT_TRUE(wait_for_thread_count(pid, threads, scaled(std::chrono::seconds(10))))
      << thread_count(pid) << " threads, " << threads << " before";
  // Sanitizers keep freed memory in quarantine and shadow it.
  constexpr std::uint64_t kAllowance = std::uint64_t{kSanitized ? 96 : 16} << 20;
  const std::optional<std::uint64_t> after = status_bytes(pid, "VmRSS:");
  ASSERT_TRUE(after);
  EXPECT_LE(*after, *rss + kAllowance) << "VmRSS " << *rss << " -> " << *after;
  EXPECT_THAT(server->err(), Not(HasSubstr("connection error: request")));
}

// A client that stops reading its answer (a pager left open) holds its worker, but not the
// pool: with more such clients than the pool has workers, another client is still answered at
// once, and once the stopped clients are gone the server has as many threads as before.
TEST_F(ServeHostile, ClientsThatStopReadingDoNotHoldThePool) {
  // Long lines: each answer is megabytes of rows that cost the server little to make.
  std::string big;
  for (int i = 0; i < 8000; ++i) big += "y" + std::string(999, 'x') + "\n";
  write("t/big.txt", big);
  ASSERT_NO_FATAL_FAILURE(index());
  // On one processor the server's pool has its smallest size.
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (std::size_t cpu = 0; cpu < static_cast<std::size_t>(CPU_SETSIZE); ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  auto server =
      start_server(root_, {"serve", "--no-watch", "t"}, kNoWatchReady, root_ / "server.err");
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  ASSERT_TRUE(server->wait_for(kStaleCheckDone)) << server->err();
  const pid_t pid = server->pid();
  const std::uint16_t port = server->port();
  // The count once start-up's short-lived threads are gone: two reads 200 ms apart agree.
  int threads = thread_count(pid);
  for (const auto steady = Clock::now() + std::chrono::seconds(30); Clock::now() < steady;) {
    std::this_thread::sleep_for(milliseconds(200));
    const int now = thread_count(pid);
    if (now == threads) break;
    threads = now;
  }
  ASSERT_GT(threads, 0);

  constexpr int kStopped = 6;  // more than the smallest pool's workers
  std::vector<int> stopped;
  for (int i = 0; i < kStopped; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    stopped.push_back(fd);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string request = R"({"id":1,"method":"search","params":{"pattern":"y"}})" "\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  // Their answers fill the sockets, and the workers that wait stand aside: stand-ins take the
  // answers queued behind them (the server has a thread more for each stopped client past the
  // smallest pool's four workers once all of them wait).
  constexpr int kSmallestPool = 4;
  const auto all_wait = Clock::now() + std::chrono::seconds(180);
  while (thread_count(pid) < threads + kStopped - kSmallestPool && Clock::now() < all_wait) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_GE(thread_count(pid), threads + kStopped - kSmallestPool);
  const auto asked = Clock::now();
  {
    Client own(port);
    ASSERT_TRUE(own.connected());
    EXPECT_EQ(files_of_matches(ask(own, "search", {{"pattern", "hello"}})),
              (std::vector<std::string>{"a.txt", "src/b.txt"}));
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_LT(Clock::now() - asked, milliseconds(8000));
#else
  EXPECT_LT(Clock::now() - asked, milliseconds(2000));
#endif
  for (const int fd : stopped) ::close(fd);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (thread_count(pid) != threads && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(thread_count(pid), threads);
  EXPECT_FALSE(server->exited(milliseconds(0))) << server->err();
}

// The files of the fairness test: `count` files, each with `slow_lines` lines on which the
// backtracking pattern kBacktracking takes long without reaching its match limit, and one line
// that a plain search finds.
constexpr const char* kBacktracking = R"((\w+\s?)+$)";

std::string slow_lines(int repetitions, int lines) {
  std::string line;
  for (int i = 0; i < repetitions; ++i) line += "ab ";
  line += "!\n";
  std::string text;
  for (int i = 0; i < lines; ++i) text += line;
  return text;
}

// A search that backtracks for seconds holds no other client's search: the plain search of
// another connection is answered while it still runs, quickly.
TEST_F(ServeHostile, SlowBacktrackingSearchDoesNotHoldOtherSearches) {
  // About 12 s of one processor's time, over every processor the server may use.
  constexpr int kFiles = 100;
  for (int i = 0; i < kFiles; ++i) {
    write("t/slow/f" + std::to_string(i) + ".txt", slow_lines(19, 2) + "needle here\n");
  }
  ASSERT_NO_FATAL_FAILURE(index());
  auto server =
      start_server(root_, {"serve", "--no-watch", "t"}, kNoWatchReady, root_ / "server.err");
  ASSERT_TRUE(server->wait_for(kStaleCheckDone)) << server->err();
  Client plain(server->port());
  Client slow(server->port());
  ASSERT_TRUE(plain.connected() && slow.connected());
  // The contents are cached by this first search, so what follows measures matching.
  json alone = ask(plain, "search", {{"pattern", "needle"}});
  ASSERT_EQ(alone["result"]["num_matches"], kFiles) << alone.dump();

  std::atomic<bool> slow_done{false};
  json slow_reply;
  Clock::duration slow_took{};
  std::thread slow_client([&] {
    const auto start = Clock::now();
    slow_reply = ask(slow, "search", {{"pattern", kBacktracking}, {"engine", "pcre2"}});
    slow_took = Clock::now() - start;
    slow_done.store(true);
  });
  std::this_thread::sleep_for(milliseconds(300));
  std::vector<Clock::duration> plain_took;
  bool answered_while_slow_ran = false;
  const bool asked_while_slow_ran = !slow_done.load();
  for (int i = 0; i < 3 && !slow_done.load(); ++i) {
    const auto start = Clock::now();
    json beside = ask(plain, "search", {{"pattern", "needle"}});
    plain_took.push_back(Clock::now() - start);
    answered_while_slow_ran = answered_while_slow_ran || !slow_done.load();
    EXPECT_EQ(beside["result"]["num_matches"], kFiles) << beside.dump();
  }
  slow_client.join();
  ASSERT_TRUE(slow_reply.contains("result")) << slow_reply.dump();
  // The pattern matches the plain lines (and the two files of the fixture), only slowly
  // everywhere else.
  EXPECT_EQ(slow_reply["result"]["num_matches"], kFiles + 2);
  std::printf("backtracking search %.1f s; plain searches beside it took up to %.1f ms\n",
              std::chrono::duration<double>(slow_took).count(),
              plain_took.empty() ? 0.0
                                 : std::chrono::duration<double, std::milli>(
                                       *std::max_element(plain_took.begin(), plain_took.end()))
                                       .count());
  if (!asked_while_slow_ran) GTEST_SKIP() << "the backtracking search was too fast here";
  // Held behind it, the plain search would have been answered only after it.
  EXPECT_TRUE(answered_while_slow_ran);
  ASSERT_FALSE(plain_took.empty());
  // Held, one would have taken about the rest of the backtracking search's time; beside it,
  // each takes a small part of that, however busy the machine.
  const Clock::duration slowest_plain = *std::max_element(plain_took.begin(), plain_took.end());
  EXPECT_LT(slowest_plain, slow_took / 4);
  EXPECT_LT(slowest_plain, scaled(milliseconds(3000)));
}

// A pattern that reaches the match limit still answers -32603 with the matcher's message, and
// a search of another connection meanwhile is answered.
TEST_F(ServeHostile, MatchLimitAnswersInternalError) {
  for (int i = 0; i < 40; ++i) {
    write("t/bad/f" + std::to_string(i) + ".txt", slow_lines(25, 5) + "needle here\n");
  }
  ASSERT_NO_FATAL_FAILURE(index());
  auto server =
      start_server(root_, {"serve", "--no-watch", "t"}, kNoWatchReady, root_ / "server.err");
  ASSERT_TRUE(server->wait_for(kStaleCheckDone)) << server->err();
  Client plain(server->port());
  Client bad(server->port());
  ASSERT_TRUE(plain.connected() && bad.connected());
  json failed = ask(bad, "search", {{"pattern", kBacktracking}, {"engine", "pcre2"}});
  EXPECT_EQ(failed["error"]["code"], -32603) << failed.dump();
  EXPECT_EQ(failed["error"]["message"], "regex match error: match limit exceeded");
  json found = ask(plain, "search", {{"pattern", "needle"}});
  EXPECT_EQ(found["result"]["num_matches"], 40) << found.dump();
}

}  // namespace
}  // namespace zorvid_test
