// End-to-end tests of `zorvid serve` under load: many clients that stop reading broad answers
// or leave request lines unfinished (what the server holds for them, and gives back), quick
// requests behind large answers and behind patterns slow to compile, and a client whose own
// reader pauses longer than its bound on one read of the reply.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "serve_util.h"
#include "testing/descriptor_shortage.h"

namespace zorvid_test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;


// A raw connection to the server on 127.0.0.1, closed on destruction; its receive buffer is
// small when asked, so that an answer fills it at once.
class RawConnection {
 public:
  RawConnection(std::uint16_t port, bool small_receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (small_receive_buffer) {
      const int small = 4096;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // Sends all of `bytes`; false when the server closed the connection first.
  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads the first answer whole, its newline included, into `answer`; false when the
  // connection ended or `timeout` passed first.
  bool read_all(std::chrono::seconds timeout, std::string* answer) {
    const auto deadline = Clock::now() + timeout;
    char buffer[64 * 1024];
    while (answer->empty() || answer->back() != '\n') {
      const std::size_t n = receive(deadline, buffer, sizeof buffer);
      if (n == 0) return false;
      answer->append(buffer, n);
    }
    return true;
  }
  // Reads until a newline has come (the end of the first answer), taking at most 64 KiB at a
  // time with `pause` after each; false when the connection ended or `timeout` passed first.
  // With `tail`, the last bytes read up to the newline go there.
  bool read_through_newline(std::chrono::seconds timeout, std::string* tail = nullptr,
                            milliseconds pause = milliseconds(0)) {
    const auto deadline = Clock::now() + timeout;
    char buffer[64 * 1024];
    for (;;) {
      const std::size_t n = receive(deadline, buffer, sizeof buffer);
      if (n == 0) return false;
      const std::string_view got(buffer, n);
      const std::size_t newline = got.find('\n');
      if (tail != nullptr) {
        *tail += got.substr(0, newline == std::string_view::npos ? got.size() : newline + 1);
        if (tail->size() > 256) tail->erase(0, tail->size() - 256);
      }
      if (newline != std::string_view::npos) return true;
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }

 private:
  // One read of at most `size` bytes into `buffer` once some have come: their count, or 0 when
  // the connection ended or `deadline` passed first.
  std::size_t receive(Clock::time_point deadline, char* buffer, std::size_t size) {
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return 0;
      pollfd readable{fd_, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, size, 0);
      return n <= 0 ? 0 : static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  bool connected_ = false;
};

class ServeLoad : public RepoRootTree {
 protected:
  void index() {
    RunResult built = run_zorvid(root_, {"index", "t"});
    ASSERT_EQ(built.status, 0) << built.err;
  }

  // A tree whose broad search answers with megabytes of rows: `dirs` × 50 files of 600
  // matching lines each.
  void write_broad_tree(int dirs) {
    std::string text;
    for (int i = 0; i < 600; ++i) {
      text += "hello world, this line matches the pattern " + std::to_string(100000 + i) + "\n";
    }
    for (int d = 0; d < dirs; ++d) {
      for (int f = 0; f < 50; ++f) {
        write("t/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", text);
      }
    }
  }

  // write_broad_tree(dirs) beside t/narrow/only.txt, the one line a narrow search finds,
  // indexed, and a server on it: the test build with `hook` (NAME=VALUE) in its environment
  // when one is given.
  void serve_broad_tree(int dirs, const std::string& hook = "") {
    write_broad_tree(dirs);
    write("t/narrow/only.txt", "a needle here\n");
    ASSERT_NO_FATAL_FAILURE(index());
    if (hook.empty()) {
      ASSERT_NO_FATAL_FAILURE(start());
      return;
    }
    const std::string name = hook.substr(0, hook.find('='));
    ::setenv(name.c_str(), hook.substr(name.size() + 1).c_str(), 1);
    start(kHookedProgram);
    ::unsetenv(name.c_str());
  }

  void start(std::string program = kZorvidProgram) {
    server_ = start_server_with(program);
    ASSERT_TRUE(server_->wait_for(kStaleCheckDone)) << server_->err();
  }

  std::unique_ptr<ServerProcess> start_server_with(const std::string& program) {
    auto server = std::make_unique<ServerProcess>(
        root_, std::vector<std::string>{"serve", "--no-watch", "t"}, root_ / "server.err",
        program);
    EXPECT_TRUE(server->wait_for(kNoWatchReady)) << server->err();
    return server;
  }

  // How long `request` takes to be answered on a new connection; none without an answer.
  std::optional<Clock::duration> time_of(const std::string& method, const json& params) {
    const auto start = Clock::now();
    Client c(server_->port());
    if (!c.connected()) return std::nullopt;
    json reply = ask(c, method, params);
    if (!reply.contains("result")) return std::nullopt;
    return Clock::now() - start;
  }

  // The fastest of three answers to `request` (the machine may be busy at any one moment).
  Clock::duration quickest_of_three(const std::string& method, const json& params) {
    Clock::duration best = std::chrono::hours(1);
    for (int i = 0; i < 3; ++i) {
      const auto took = time_of(method, params);
      EXPECT_TRUE(took) << method;
      if (took) best = std::min(best, *took);
    }
    return best;
  }

  // The quickest of three answers to a "status", a "files" of t/narrow and a search for the
  // narrow tree's one line.
  struct QuickTimes {
    Clock::duration status;
    Clock::duration files;
    Clock::duration narrow;
  };
  QuickTimes quick_requests() {
    return {quickest_of_three("status", json::object()),
            quickest_of_three("files", {{"scope", "narrow"}}),
            quickest_of_three("search", {{"pattern", "needle"}})};
  }
  // Each of them answered within `bound`.
  static void expect_within(const QuickTimes& took, Clock::duration bound) {
    EXPECT_LT(took.status, bound);
    EXPECT_LT(took.files, bound);
    EXPECT_LT(took.narrow, bound);
  }
  // Each of them answered at once (within 100 ms; 1 s under the sanitizers).
  static void expect_at_once(const QuickTimes& took) {
    expect_within(took, milliseconds(kSanitized ? 1000 : 100));
  }

  std::uint64_t figure(const char* key) {
    const std::optional<std::uint64_t> bytes = status_bytes(server_->pid(), key);
    EXPECT_TRUE(bytes) << key;
    return bytes.value_or(0);
  }

  std::unique_ptr<ServerProcess> server_;
};

// The broad search every file of a broad tree answers, 600 rows per file.
const std::string kBroadSearch = R"({"id":1,"method":"search","params":{"pattern":"hello"}})"
                                 "\n";

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Whether the tail of an answer is the end of a whole search answer with `rows` rows.
bool whole_answer(const std::string& tail, int rows) {
  return tail.ends_with("\"num_matches\":" + std::to_string(rows) + "}}\n");
}

// How many of the paused clients' answers arrive whole, with `rows` rows each, once they are
// read (on eight threads, each reading its share of the clients one after another).
int whole_answers(const std::vector<std::unique_ptr<RawConnection>>& paused, int rows) {
  std::atomic<int> whole{0};
  std::vector<std::thread> readers;
  for (std::size_t r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      for (std::size_t i = r; i < paused.size(); i += 8) {
        std::string tail;
        if (paused[i]->read_through_newline(std::chrono::seconds(120), &tail) &&
            whole_answer(tail, rows)) {
          ++whole;
        }
      }
    });
  }
  for (std::thread& t : readers) t.join();
  return whole.load();
}

// Two hundred clients that send a broad search and pause (they read nothing for as long as
// the test likes), and two hundred that send 2 MiB of a request line without its end, hold
// the server within a fixed bound: each paused answer holds its thread and the unsent rows of
// the window being written, no place in a lane, and the unfinished lines together are refused
// past their bound. Meanwhile a "status", a "files" of a scope and a narrow search are
// answered at once; then every paused answer arrives whole as its client reads it, and once
// the clients are gone the memory is given back.
TEST_F(ServeLoad, PausedReadersAndUnfinishedLinesStayWithinABound) {
  ASSERT_NO_FATAL_FAILURE(serve_broad_tree(1));
  const std::uint16_t port = server_->port();
  constexpr int kRows = 50 * 600;
  // One whole broad answer first: its contents are cached, and the first use of everything
  // is in the idle figure.
  {
    Client c(port);
    json reply = ask(c, "search", {{"pattern", "hello"}});
    ASSERT_EQ(reply["result"]["num_matches"], kRows);
  }
  std::this_thread::sleep_for(milliseconds(600));
  const std::uint64_t idle = figure("VmRSS:");
  const int idle_threads = thread_count(server_->pid());

  const std::string unfinished_head = R"({"id":1,"method":"status","params":")";
  const std::string megabyte(std::size_t{1} << 20, 'a');
  constexpr int kPaused = 200;
  {
    std::vector<std::unique_ptr<RawConnection>> paused;
    for (int i = 0; i < kPaused; ++i) {
      paused.push_back(std::make_unique<RawConnection>(port, true));
      ASSERT_TRUE(paused.back()->connected());
      ASSERT_TRUE(paused.back()->send(kBroadSearch));
    }
    std::vector<std::unique_ptr<RawConnection>> unfinished;
    int refused = 0;
    for (int i = 0; i < 200; ++i) {
      unfinished.push_back(std::make_unique<RawConnection>(port, false));
      ASSERT_TRUE(unfinished.back()->connected());
      bool sent = unfinished.back()->send(unfinished_head);
      for (int m = 0; m < 2 && sent; ++m) sent = unfinished.back()->send(megabyte);
      if (!sent) ++refused;
    }
    // Every line read (the server admits each connection's peer first), some refused, and
    // every paused answer as far as its client lets it.
    EXPECT_TRUE(server_->wait_for("connection error: unfinished request lines would hold",
                                  std::chrono::seconds(kSanitized ? 300 : 120)));
    EXPECT_TRUE(wait_until_idle(server_->pid(), std::chrono::seconds(kSanitized ? 300 : 120)));
    // Quick requests and a narrow search are answered at once behind all of them.
    const QuickTimes took = quick_requests();
    const int threads = thread_count(server_->pid());
    const std::uint64_t held = figure("VmRSS:");
    std::printf(
        "behind %d paused answers and 200 unfinished lines: status %.1f ms, files %.1f "
        "ms, search %.1f ms; %d unfinished lines refused while sent; %d threads (idle "
        "%d); VmRSS %.0f MiB (idle %.0f MiB)\n",
        kPaused, ms(took.status), ms(took.files), ms(took.narrow), refused, threads, idle_threads,
        mib(held), mib(idle));
    expect_at_once(took);
    // A thread for each paused answer, and stand-ins within the lanes' ceilings: the search
    // lane's at most twice its workers, the quick lane's 8 and the long lane's 1.
    const int workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 4u, 32u));
    EXPECT_LE(threads, idle_threads + kPaused + 2 * workers + 8 + 1);
    EXPECT_THAT(server_->err(), Not(HasSubstr("answer was ended")));

    // Each paused answer arrives whole once its client reads it.
    EXPECT_EQ(whole_answers(paused, kRows), kPaused);
  }
  const std::uint64_t peak = figure("VmHWM:");
  for (const auto settled = Clock::now() + std::chrono::seconds(120);
       thread_count(server_->pid()) > idle_threads && Clock::now() < settled;) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  // The unfinished lines are parsed (one at a time) as their connections end; then the
  // memory is back near its idle figure: what the allocator keeps for its threads' arenas
  // (a MiB at the top of each) and the pieces it still has in use.
  const std::uint64_t near_idle = idle + (std::uint64_t{32} << 20);
  std::uint64_t after = figure("VmRSS:");
  for (const auto settled = Clock::now() + std::chrono::seconds(150);
       !kSanitized && after > near_idle && Clock::now() < settled;) {
    std::this_thread::sleep_for(milliseconds(200));
    after = figure("VmRSS:");
  }
  std::printf("VmRSS idle %.0f MiB, VmHWM %.0f MiB, VmRSS after %.0f MiB\n", mib(idle),
              mib(peak), mib(after));
  if (kSanitized) GTEST_SKIP() << "memory figures are not the program's under sanitizers";
  EXPECT_LE(peak, idle + (std::uint64_t{512} << 20));
  EXPECT_LE(after, near_idle);
  // The server still answers whole answers.
  Client c(port);
  EXPECT_EQ(ask(c, "search", {{"pattern", "hello"}})["result"]["num_matches"], kRows);
}

// Many clients that read their answers steadily but slowly (64 KiB every 50 ms, so that each
// write of the server waits on its client now and then) all get their whole answers, more of
// them than the search lane has threads, while a "status", a "files" and a narrow search are
// answered at once beside them.
TEST_F(ServeLoad, SlowReadersAllGetWholeAnswersWhileQuickRequestsStayFast) {
  ASSERT_NO_FATAL_FAILURE(serve_broad_tree(1));
  const std::uint16_t port = server_->port();
  constexpr int kRows = 50 * 600;
  constexpr int kReaders = 48;
  std::atomic<int> whole{0};
  std::atomic<int> reading{0};
  // How long each reader took for its whole answer.
  std::vector<Clock::duration> read_took(kReaders, Clock::duration::max());
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      const auto start = Clock::now();
      RawConnection c(port, false);
      if (!c.connected() || !c.send(kBroadSearch)) return;
      ++reading;
      std::string tail;
      if (c.read_through_newline(std::chrono::seconds(kSanitized ? 600 : 120), &tail,
                                 milliseconds(50)) &&
          whole_answer(tail, kRows)) {
        ++whole;
        read_took[static_cast<std::size_t>(i)] = Clock::now() - start;
      }
      --reading;
    });
  }
  // Every reader has sent its search (on a busy machine, well after they were started).
  for (const auto sent = Clock::now() + scaled(std::chrono::seconds(30));
       reading.load() < kReaders && Clock::now() < sent;) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  const int reading_when_asked = reading.load();
  const QuickTimes took = quick_requests();
  const int reading_when_answered = reading.load();
  const bool asked_while_read = reading_when_asked == kReaders;
  const bool answered_while_read = reading_when_answered == kReaders;
  for (std::thread& t : readers) t.join();
  const Clock::duration quickest_read = *std::min_element(read_took.begin(), read_took.end());
  std::printf(
      "beside %d slow readers (the quickest read its answer in %.1f ms): status %.1f ms, "
      "files %.1f ms, search %.1f ms\n",
      kReaders, ms(quickest_read), ms(took.status), ms(took.files), ms(took.narrow));
  EXPECT_EQ(whole.load(), kReaders);
  EXPECT_THAT(server_->err(), Not(HasSubstr("answer was ended")));
  if (!asked_while_read || !answered_while_read) {
    GTEST_SKIP() << "the slow readers were done before the quick requests were answered ("
                 << reading_when_asked << " and " << reading_when_answered << " of " << kReaders
                 << " reading)";
  }
  // Held behind the readers, a request would wait until one of them had read its answer;
  // beside them, each takes a small part of that.
  expect_within(took, quickest_read / 4);
}

// However many answers are paused (more than 256 here, where the server once refused further
// requests and the search client fell back to the index on disk), every further request is
// the server's: a search finds a line the server applied a moment ago and has not saved, the
// listing holds the file added meanwhile, and "status" finds the server running. Then every
// paused answer arrives whole.
TEST_F(ServeLoad, RequestsBesideManyPausedAnswersAreTheServers) {
  write_broad_tree(1);
  write("t/narrow/edited.txt", "nothing yet\n");
  ASSERT_NO_FATAL_FAILURE(index());
  server_ = std::make_unique<ServerProcess>(root_, std::vector<std::string>{"serve", "t"},
                                            root_ / "server.err");
  ASSERT_TRUE(server_->wait_for("[trace] file watcher worker started")) << server_->err();
  ASSERT_TRUE(server_->wait_for(kStaleCheckDone)) << server_->err();
  const std::uint16_t port = server_->port();
  constexpr int kRows = 50 * 600;
  constexpr int kPaused = 300;
  std::vector<std::unique_ptr<RawConnection>> paused;
  for (int i = 0; i < kPaused; ++i) {
    paused.push_back(std::make_unique<RawConnection>(port, true));
    ASSERT_TRUE(paused.back()->connected());
    ASSERT_TRUE(paused.back()->send(kBroadSearch));
  }
  EXPECT_TRUE(wait_until_idle(server_->pid(), std::chrono::seconds(kSanitized ? 300 : 120)));

  // Changes the server applies at once and saves only much later.
  write("t/narrow/edited.txt", "nothing yet\nan editedtoken line\n");
  write("t/narrow/added.txt", "an addedtoken line\n");
  const auto applied = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < applied) {
    Client c(port);
    if (ask(c, "search", {{"pattern", "addedtoken|editedtoken"}})["result"]["num_matches"] == 2) {
      break;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }

  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"editedtoken", "t"}, "t/narrow/edited.txt:an editedtoken line\n"},
      {{"addedtoken", "t"}, "t/narrow/added.txt:an addedtoken line\n"},
      {{"--files", "t/narrow"}, "t/narrow/added.txt\nt/narrow/edited.txt\n"},
  };
  for (const auto& c : cases) {
    RunResult got = run_zorvid(root_, c.args, within(60));
    EXPECT_EQ(got.status, 0) << c.args[0] << ": " << got.err;
    EXPECT_EQ(got.out, c.out) << c.args[0];
    EXPECT_EQ(got.err, "") << c.args[0];
  }
  RunResult status = run_zorvid(root_, {"status", "t"}, within(60));
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, Not(HasSubstr("not running"))) << status.out;
  EXPECT_THAT(status.out, HasSubstr(std::to_string(server_->pid()))) << status.out;

  EXPECT_EQ(whole_answers(paused, kRows), kPaused);
  EXPECT_THAT(server_->err(), Not(HasSubstr("answer was ended")));
}

// A file whose one line of megabytes matches hundreds of thousands of times (a minified
// bundle): a client that asks for it and stops reading holds the rest of its row as the
// server's to send, not the row and the matches' bookkeeping beside it (which took six times
// the line); each paused answer, once read, is the answer read at once.
TEST_F(ServeLoad, PausedAnswerOfALineOfManyMatchesHoldsLessThanTwiceTheLine) {
  std::string chunk;
  for (int i = 0; i < 4; ++i) chunk += "e\"\\\t";
  for (int i = 0; i < 5; ++i) chunk += "abcdefgh";
  std::string line;
  while (line.size() < (std::size_t{8} << 20)) line += chunk;
  write("t/dist/bundle.min.js", line + "\n");
  write("t/dist/small.js", "var abcd = 1;\n");
  ASSERT_NO_FATAL_FAILURE(index());
  ASSERT_NO_FATAL_FAILURE(start());
  const std::uint16_t port = server_->port();
  const std::string request = R"({"id":1,"method":"search","params":{"pattern":"abcde"}})";
  std::string answer;
  {
    Client c(port, std::chrono::seconds(kSanitized ? 600 : 120));
    answer = c.ask(request).value_or("");
    ASSERT_THAT(answer, HasSubstr("\"num_matches\":1}}"));
  }
  answer += '\n';
  ASSERT_TRUE(wait_until_idle(server_->pid(), std::chrono::seconds(kSanitized ? 300 : 60)));
  const std::uint64_t idle = figure("VmRSS:");

  constexpr int kPaused = 4;
  std::vector<std::unique_ptr<RawConnection>> paused;
  for (int i = 0; i < kPaused; ++i) {
    paused.push_back(std::make_unique<RawConnection>(port, true));
    ASSERT_TRUE(paused.back()->connected());
    ASSERT_TRUE(paused.back()->send(request + "\n"));
  }
  EXPECT_TRUE(wait_until_idle(server_->pid(), std::chrono::seconds(kSanitized ? 300 : 60)));
  // What the searches freed is given back within a second of their clients pausing.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::uint64_t held = figure("VmRSS:");
  const double each = (static_cast<double>(held) - static_cast<double>(idle)) / kPaused;
  std::printf("a line of %.0f MiB, its answer %.0f MiB: each paused answer holds %.1f MiB\n",
              mib(line.size()), mib(answer.size()), each / (1024.0 * 1024.0));

  // The answers differ in their "elapsed_ms" only, which comes before the rows.
  const auto rows_on = [](const std::string& reply) {
    const std::size_t at = reply.find("\"hidden_complete\"");
    return at == std::string::npos ? std::string_view() : std::string_view(reply).substr(at);
  };
  for (auto& connection : paused) {
    std::string got;
    EXPECT_TRUE(connection->read_all(std::chrono::seconds(kSanitized ? 600 : 120), &got));
    EXPECT_EQ(rows_on(got).size(), rows_on(answer).size());
    EXPECT_TRUE(rows_on(got) == rows_on(answer));
  }
  if (kSanitized) GTEST_SKIP() << "memory figures are not the program's under sanitizers";
  EXPECT_LT(each, 2.0 * static_cast<double>(line.size()));
}

// One-off searches whose matchers are slow to build (each holds tens to hundreds of MiB) leave
// the idle server as large as it was: none of those matchers is kept for a later search, and
// what each held goes back to the system once its search is answered.
TEST_F(ServeLoad, MatchersSlowToBuildAreNotKeptByTheIdleServer) {
  if (kSanitized) GTEST_SKIP() << "memory figures are not the program's under sanitizers";
  write("t/a.txt", "nothing long here\n");
  ASSERT_NO_FATAL_FAILURE(index());
  ASSERT_NO_FATAL_FAILURE(start());
  const std::uint64_t idle = figure("VmRSS:");
  for (int k = 0; k < 3; ++k) {
    Client c(server_->port());
    const json reply = ask(c, "search", {{"pattern", "\\w{400}\\w{400}q" + std::to_string(k)}});
    EXPECT_EQ(reply["result"]["num_matches"], 0) << reply.dump();
  }
  const std::uint64_t near_idle = idle + (std::uint64_t{64} << 20);
  std::uint64_t after = figure("VmRSS:");
  for (const auto settled = Clock::now() + std::chrono::seconds(20);
       after > near_idle && Clock::now() < settled;) {
    std::this_thread::sleep_for(milliseconds(100));
    after = figure("VmRSS:");
  }
  std::printf("VmRSS idle %.0f MiB, after three slow compiles %.0f MiB\n", mib(idle), mib(after));
  EXPECT_LE(after, near_idle);
}

// Searches whose pattern takes long to compile, more of them than the server has workers,
// hold no quick request and no cheap search: a "status", a "files" and a narrow search are
// answered while they run, and each of them is answered in the end.
TEST_F(ServeLoad, SlowCompilesHoldNoQuickRequest) {
  write("t/a.txt", "hello\n");
  write("t/b.txt", "world\n");
  ASSERT_NO_FATAL_FAILURE(index());
  ASSERT_NO_FATAL_FAILURE(start());
  const std::uint16_t port = server_->port();
  // Slow to compile: a long repetition of a class of every Unicode word character. The
  // searches differ in a parameter, so that none reuses another's matcher.
  const std::string slow_pattern = kSanitized ? R"(\w{100}\w{100})" : R"(\w{200}\w{200})";
  // Two more than the server's workers (one per processor, at least four).
  const int slow_count =
      2 + static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 4u, 32u));
  // One slow compile alone: a request held behind the slow ones would wait at least as long.
  const auto slow_start = Clock::now();
  {
    Client c(port, std::chrono::seconds(300));
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(
        ask(c, "search", {{"pattern", slow_pattern}, {"max_count", 999}}).contains("result"));
  }
  const Clock::duration slow_alone = Clock::now() - slow_start;
  std::vector<std::thread> slow;
  std::atomic<int> answered{0};
  std::atomic<int> running{0};
  for (int i = 0; i < slow_count; ++i) {
    slow.emplace_back([&, i] {
      // The slow compiles are answered one after another: the last waits long on a busy
      // machine, as the program's client would (300 s).
      Client c(port, std::chrono::seconds(300));
      if (!c.connected()) return;
      ++running;
      json reply = ask(c, "search", {{"pattern", slow_pattern}, {"max_count", 1000 + i}});
      if (reply.contains("result")) ++answered;
      --running;
    });
  }
  std::this_thread::sleep_for(milliseconds(500));
  const bool slow_still_ran = running.load() == slow_count;
  const auto status = quickest_of_three("status", json::object());
  const auto files = quickest_of_three("files", json::object());
  const auto narrow = quickest_of_three("search", {{"pattern", "hello"}});
  const bool asked_while_slow_ran = running.load() == slow_count;
  for (std::thread& t : slow) t.join();
  EXPECT_EQ(answered.load(), slow_count);
  std::printf(
      "behind %d slow compiles (one alone %.1f ms): status %.1f ms, files %.1f ms, "
      "search %.1f ms\n",
      slow_count, ms(slow_alone), ms(status), ms(files), ms(narrow));
  if (!slow_still_ran || !asked_while_slow_ran) {
    GTEST_SKIP() << "the slow compiles were done before the quick requests were asked";
  }
  // Each takes a small part of one slow compile, which more of them run than there are
  // processors.
  EXPECT_LT(status, slow_alone / 4);
  EXPECT_LT(files, slow_alone / 4);
  EXPECT_LT(narrow, slow_alone / 4);
}

// Four times as many searches slow to compile as the search lane has workers wait for the
// compile lane, holding none of them: a "status", a "files" of a scope and cheap searches that
// must be compiled are answered at once, and in the end each slow search is answered with its
// match, and one past its size limit with the refusal of its params.
TEST_F(ServeLoad, CheapRequestsAnsweredBehindManySlowCompiles) {
  write("t/a.txt", "hello\n");
  write("t/sub/b.txt", "world\n");
  // Slow to compile: a long repetition of a class of every Unicode word character, about a
  // second's build each here, and the one line that matches it.
  const int repeat = kSanitized ? 60 : 200;
  const std::string slow_pattern =
      "\\w{" + std::to_string(repeat) + "}\\w{" + std::to_string(repeat) + "}";
  write("t/long.txt", std::string(2 * repeat + 10, 'x') + "\n");
  ASSERT_NO_FATAL_FAILURE(index());
  constexpr int kWorkers = 2;
  ::setenv("ZORVID_SERVE_TEST_WORKERS", std::to_string(kWorkers).c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(start(kHookedProgram));
  ::unsetenv("ZORVID_SERVE_TEST_WORKERS");
  const std::uint16_t port = server_->port();
  // One slow compile alone: each of those below is held at least as long before its answer.
  const auto slow_start = Clock::now();
  {
    Client c(port, std::chrono::seconds(300));
    ASSERT_TRUE(c.connected());
    ASSERT_EQ(
        ask(c, "search", {{"pattern", slow_pattern}, {"max_count", 999}})["result"]["num_matches"],
        1);
  }
  const Clock::duration slow_alone = Clock::now() - slow_start;

  // The searches differ in a parameter, so that none reuses another's matcher.
  constexpr std::size_t slow_count = 4 * kWorkers;
  std::vector<std::thread> slow;
  std::vector<json> replies(slow_count + 1);
  std::atomic<int> waiting{0};
  const auto ask_slow = [&](std::size_t i, json params) {
    // The slow compiles are answered one after another: the last waits long on a busy
    // machine, as the program's client would (300 s).
    Client c(port, std::chrono::seconds(300));
    if (!c.connected()) return;
    ++waiting;
    replies[i] = ask(c, "search", params);
    --waiting;
  };
  for (std::size_t i = 0; i < slow_count; ++i) {
    slow.emplace_back(ask_slow, i, json{{"pattern", slow_pattern}, {"max_count", 1000 + i}});
  }
  slow.emplace_back(ask_slow, slow_count,
                    json{{"pattern", "\\w{100}"}, {"regex_size_limit", 100000}});
  std::this_thread::sleep_for(milliseconds(300));
  const auto status = quickest_of_three("status", json::object());
  const auto files = quickest_of_three("files", {{"scope", "sub"}});
  // Three searches that nothing asked before, asked together (each one's matcher is built for
  // it): all of them would wait behind the slow ones if any did.
  const bool asked_while_slow_waited = waiting.load() == static_cast<int>(slow_count) + 1;
  const std::vector<std::string> cheap_patterns = {"hel+o", "wor?ld", "h[aeiou]llo"};
  std::vector<std::optional<Clock::duration>> cheap_took(cheap_patterns.size());
  {
    std::vector<std::thread> cheap_searches;
    for (std::size_t i = 0; i < cheap_patterns.size(); ++i) {
      cheap_searches.emplace_back([&, i] {
        cheap_took[i] = time_of("search", {{"pattern", cheap_patterns[i]}});
      });
    }
    for (std::thread& t : cheap_searches) t.join();
  }
  for (std::thread& t : slow) t.join();
  Clock::duration cheap = std::chrono::hours(1);
  for (std::size_t i = 0; i < cheap_patterns.size(); ++i) {
    ASSERT_TRUE(cheap_took[i]) << cheap_patterns[i];
    cheap = std::min(cheap, *cheap_took[i]);
  }
  std::printf(
      "behind %zu slow compiles (one alone %.1f ms): status %.1f ms, files %.1f ms, cheap "
      "search %.1f ms\n",
      slow_count + 1, ms(slow_alone), ms(status), ms(files), ms(cheap));
  for (std::size_t i = 0; i < slow_count; ++i) {
    EXPECT_EQ(replies[i]["result"]["num_matches"], 1) << replies[i].dump();
  }
  EXPECT_EQ(replies[slow_count]["error"],
            json({{"code", -32602},
                  {"message", "regex error: Compiled regex exceeds size limit of 100000 bytes."}}))
      << replies[slow_count].dump();
  if (!asked_while_slow_waited) {
    GTEST_SKIP() << "slow compiles were done before the cheap searches were asked";
  }
  // Held behind the slow compiles, a request would wait for several of them; beside them, each
  // takes a small part of one.
  EXPECT_LT(status, slow_alone / 4);
  EXPECT_LT(files, slow_alone / 4);
  EXPECT_LT(cheap, slow_alone / 4);
}

// Both workers of the search lane wait on clients that read nothing, and stand-ins answer the
// searches that come meanwhile. When one of those clients reads its answer and its worker goes
// on to the connection's next request, the lane has a thread too many and one stand-in leaves;
// a search that comes then is answered by the other at once, not left waiting behind the
// stalled answers.
TEST_F(ServeLoad, SearchAnsweredAfterAStalledWorkerGoesOnToItsNextRequest) {
  ASSERT_NO_FATAL_FAILURE(serve_broad_tree(4, "ZORVID_SERVE_TEST_WORKERS=2"));
  const std::uint16_t port = server_->port();
  const json narrow_params = {{"pattern", "needle"}};

  RawConnection two_requests(port, true);
  RawConnection one_request(port, true);
  ASSERT_TRUE(two_requests.connected() && one_request.connected());
  ASSERT_TRUE(two_requests.send(kBroadSearch + kBroadSearch));
  ASSERT_TRUE(one_request.send(kBroadSearch));
  std::this_thread::sleep_for(milliseconds(600));
  // Asked together, so that a stand-in starts for each of the two workers that stood aside.
  {
    std::vector<std::optional<Clock::duration>> took(3);
    std::vector<std::thread> narrow;
    for (std::size_t i = 0; i < took.size(); ++i) {
      narrow.emplace_back([&, i] { took[i] = time_of("search", narrow_params); });
    }
    for (std::thread& t : narrow) t.join();
    for (const auto& one : took) ASSERT_TRUE(one) << "a narrow search behind two stalled answers";
  }
  // The first answer read: its worker answers the second request, which fills the socket
  // again. The search is asked before that worker stands aside once more, which would make
  // up for a stand-in that left in its place.
  ASSERT_TRUE(two_requests.read_through_newline(std::chrono::seconds(60)));
  std::this_thread::sleep_for(milliseconds(50));
  const auto narrow = time_of("search", narrow_params);
  ASSERT_TRUE(narrow) << "a narrow search was left waiting while a worker of its lane was free";
  std::printf("after a stalled worker went on to its next request: search %.1f ms\n",
              std::chrono::duration<double, std::milli>(*narrow).count());
  EXPECT_LT(*narrow, std::chrono::seconds(kSanitized ? 10 : 2));
}

// A client whose output waits on a reader that pauses (a pager left alone) four times as long
// as the client's bound on one read of the reply (shortened by the test build, to 1 s, or 5 s
// for the slower sanitized server) still prints the whole answer once the reader goes on: the
// bound counts only the client's waits on the server, not its time blocked on its own output.
TEST_F(ServeLoad, PausedReaderGetsTheWholeAnswer) {
  ASSERT_NO_FATAL_FAILURE(serve_broad_tree(4));
  // The files are read from disk once, by a first broad search, and the server is idle again:
  // the client's waits below are on the server's matching only.
  {
    Client c(server_->port(), std::chrono::seconds(kSanitized ? 600 : 120));
    ASSERT_EQ(ask(c, "search", {{"pattern", "hello"}})["result"]["num_matches"], 4 * 50 * 600);
  }
  EXPECT_TRUE(wait_until_idle(server_->pid(), scaled(std::chrono::seconds(60))));
  const int bound_seconds = kSanitized ? 5 : 1;
  const std::string command =
      "ZORVID_TEST_REPLY_WAIT_MS=" + std::to_string(bound_seconds * 1000) + " " +
      kHookedProgram + " hello t 2>client.err | (sleep " + std::to_string(4 * bound_seconds) +
      "; cat) | wc -l; exit ${PIPESTATUS[0]}";
  RunResult paused = run_program(root_, {"bash", "-c", command}, within(120));
  EXPECT_EQ(paused.status, 0) << read_text(root_ / "client.err");
  EXPECT_EQ(paused.out, std::to_string(4 * 50 * 600) + "\n");
  EXPECT_EQ(read_text(root_ / "client.err"), "");
}

// A search that runs for seconds before it has anything to send answers with one compact
// JSON object, nothing before it or inside it that the object's own text does not hold.
TEST_F(ServeLoad, SlowSearchAnswersWithOneCompactLine) {
  write("t/a.txt", "one needle here\n");
  ASSERT_NO_FATAL_FAILURE(index());
  ::setenv("ZORVID_SERVE_TEST_SLOW_PATTERN", "3:needle", 1);
  ASSERT_NO_FATAL_FAILURE(start(kHookedProgram));
  ::unsetenv("ZORVID_SERVE_TEST_SLOW_PATTERN");
  Client c(server_->port());
  const std::optional<std::string> line =
      c.ask(R"({"id":1,"method":"search","params":{"pattern":"needle"}})");
  ASSERT_TRUE(line);
  const json reply = json::parse(*line);
  EXPECT_EQ(reply["result"]["num_matches"], 1);
  EXPECT_EQ(*line, reply.dump());
}

// The descriptor limits of a process, as /proc/PID/limits shows them ("Max open files").
DescriptorLimits descriptor_limits(pid_t pid) {
  std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/limits"));
  DescriptorLimits out;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    fields >> out.soft >> out.hard;
  }
  return out;
}

// The descriptors a process has open.
int open_descriptors(pid_t pid) {
  std::error_code ec;
  int count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return count;
}

// The first line a new connection receives for a "status" request, or none within 10 s (30 s
// for the slower sanitized server): a refusal comes at once, well before a client waiting in the
// listen backlog would give up.
std::optional<std::string> first_line_for_status(std::uint16_t port) {
  RawConnection c(port, false);
  if (!c.connected() || !c.send("{\"id\":1,\"method\":\"status\"}\n")) return std::nullopt;
  std::string answer;
  if (!c.read_all(std::chrono::seconds(kSanitized ? 30 : 10), &answer)) return std::nullopt;
  return answer.substr(0, answer.find('\n'));
}

// Asks for a "status" on new connections until one is answered with a result; false after 60 s.
bool status_answered_again(std::uint16_t port) {
  for (const auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;) {
    Client c(port);
    const std::optional<std::string> line = c.ask(R"({"id":1,"method":"status"})");
    if (line && line->find("\"result\"") != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

constexpr const char* kRefusal = "the server has no descriptor to spare for another connection";
// What a search and a listing say when they go on without a server that kept refusing them.
constexpr const char* kRefusedScans =
    "warning: the server had no descriptor to spare for this connection in 3 s - scanning "
    "filesystem, since the index on disk may lack changes the server holds\n";
constexpr const char* kRefusedWalks =
    "warning: the server had no descriptor to spare for this connection in 3 s - walking "
    "filesystem, since the index on disk may lack changes the server holds\n";
constexpr const char* kSpellBegins = "refusing new connections until a descriptor is free";
constexpr const char* kSpellEnds = "a descriptor is free again: accepting connections";

class ServeDescriptors : public ServeLoad {
 protected:
  void start_limited(const DescriptorLimits& limits) {
    server_ = std::make_unique<ServerProcess>(
        root_, std::vector<std::string>{"serve", "--no-watch", "t"}, root_ / "server.err",
        kZorvidProgram, limits);
    ASSERT_TRUE(server_->wait_for(kNoWatchReady)) << server_->err();
    ASSERT_TRUE(server_->wait_for(kStaleCheckDone)) << server_->err();
  }

  // `count` clients that ask for a broad answer and stop reading it.
  std::vector<std::unique_ptr<RawConnection>> pause_broad_answers(int count) {
    std::vector<std::unique_ptr<RawConnection>> paused;
    for (int i = 0; i < count; ++i) {
      paused.push_back(std::make_unique<RawConnection>(server_->port(), true));
      EXPECT_TRUE(paused.back()->connected());
      EXPECT_TRUE(paused.back()->send(kBroadSearch));
    }
    EXPECT_TRUE(wait_until_idle(server_->pid(), std::chrono::seconds(kSanitized ? 300 : 120)));
    return paused;
  }
};

// Under the usual soft limit of a session far below the hard one, paused answers past the
// soft limit are the server's all the same: it raised its soft limit to the hard one at
// start-up, each paused answer keeps one descriptor (its connection), requests beside them are
// answered at once, and every paused answer arrives whole.
TEST_F(ServeDescriptors, PausedAnswersPastTheSoftLimitKeepOneDescriptorEach) {
  write_broad_tree(1);
  write("t/narrow/only.txt", "a needle here\n");
  ASSERT_NO_FATAL_FAILURE(index());
  ASSERT_NO_FATAL_FAILURE(start_limited({128, 1024}));
  const DescriptorLimits limits = descriptor_limits(server_->pid());
  EXPECT_EQ(limits.soft, 1024u);
  EXPECT_EQ(limits.hard, 1024u);
  const int idle = open_descriptors(server_->pid());

  constexpr int kPaused = 200;
  std::vector<std::unique_ptr<RawConnection>> paused = pause_broad_answers(kPaused);
  const int held = open_descriptors(server_->pid()) - idle;
  std::printf("%d paused answers hold %d descriptors\n", kPaused, held);
  EXPECT_LE(held, kPaused + 8);
  expect_at_once(quick_requests());
  EXPECT_EQ(whole_answers(paused, 50 * 600), kPaused);
  EXPECT_THAT(server_->err(), Not(HasSubstr("accept error")));
}

// With as many connections open as the hard limit leaves to them, a further one is answered at
// once with an error line and closed, never left waiting in the listen backlog: a raw client
// reads the refusal, the search client refused throughout its wait scans the tree, and the
// spell prints one line however many are refused. Once connections close, requests are the server's
// again, and the answers that were paused all along arrive whole.
TEST_F(ServeDescriptors, ConnectionsPastTheHardLimitAreRefusedAtOnceUntilOneCloses) {
  write_broad_tree(1);
  write("t/narrow/only.txt", "a needle here\n");
  ASSERT_NO_FATAL_FAILURE(index());
  ASSERT_NO_FATAL_FAILURE(start_limited({256, 256}));
  // A quarter of the limit, and at least half of one below 512, stays with the server's own
  // work: 128 connections at most.
  constexpr int kCapacity = 128;
  std::vector<std::unique_ptr<RawConnection>> paused = pause_broad_answers(kCapacity);

  for (int i = 0; i < 5; ++i) {
    const std::optional<std::string> refusal = first_line_for_status(server_->port());
    ASSERT_TRUE(refusal) << "no answer to connection " << i << "\n" << server_->err();
    EXPECT_THAT(*refusal, HasSubstr(kRefusal));
    EXPECT_THAT(*refusal, HasSubstr("\"code\":-32001"));
  }
  const auto start = Clock::now();
  RunResult fell_back = run_zorvid(root_, {"needle", "t"}, within(120));
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(fell_back.status, 0) << fell_back.err;
  EXPECT_EQ(fell_back.out, "t/narrow/only.txt:a needle here\n");
  EXPECT_EQ(fell_back.err, kRefusedScans);
  EXPECT_LT(took, 30.0);
  EXPECT_EQ(count_of(server_->err(), kSpellBegins), 1u) << server_->err();

  paused.resize(kCapacity - 8);  // eight clients go away
  ASSERT_TRUE(status_answered_again(server_->port())) << server_->err();
  RunResult served = run_zorvid(root_, {"needle", "t"}, within(60));
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out, "t/narrow/only.txt:a needle here\n");
  EXPECT_EQ(served.err, "");
  EXPECT_EQ(count_of(server_->err(), kSpellEnds), 1u) << server_->err();
  EXPECT_EQ(whole_answers(paused, 50 * 600), kCapacity - 8);
}

class RefusedClient : public ServeDescriptors {
 protected:
  // A watching server under a hard limit of 256 descriptors (128 connections) on t/, which has
  // taken in an edit of t/edited.txt and a new t/new.txt that the index on disk lacks (the
  // server saves its changes only after many of them, or after minutes); then every connection
  // it leaves to clients held by an idle one, and a further connection refused.
  void serve_changes_with_every_connection_held() {
    write("t/edited.txt", "old content\n");
    write("t/other.txt", "nothing here\n");
    ASSERT_NO_FATAL_FAILURE(index());
    server_ = std::make_unique<ServerProcess>(root_, std::vector<std::string>{"serve", "t"},
                                              root_ / "server.err", kZorvidProgram,
                                              DescriptorLimits{256, 256});
    ASSERT_TRUE(server_->wait_for("[trace] file watcher worker started")) << server_->err();
    ASSERT_TRUE(server_->wait_for(kStaleCheckDone)) << server_->err();
    write("t/edited.txt", "old content\na tokenEDITED line\n");
    write("t/new.txt", "a tokenNEW line\n");
    bool taken_in = false;
    for (const auto end = Clock::now() + std::chrono::seconds(60);
         !taken_in && Clock::now() < end;) {
      Client c(server_->port());
      taken_in = ask(c, "search", {{"pattern", "token(EDITED|NEW)"}})["result"]["num_matches"] == 2;
      if (!taken_in) std::this_thread::sleep_for(milliseconds(100));
    }
    ASSERT_TRUE(taken_in) << server_->err();
    ASSERT_NO_FATAL_FAILURE(hold_every_connection());
  }

  // Once the server has let go of the connections it closed, each new one is asked for a
  // status and then left idle, until the 129th is refused.
  void hold_every_connection() {
    for (const auto end = Clock::now() + std::chrono::seconds(60);;) {
      ASSERT_LT(Clock::now(), end) << idle_.size() << " held\n" << server_->err();
      auto connection = std::make_unique<RawConnection>(server_->port(), false);
      std::string answer;
      ASSERT_TRUE(connection->send("{\"id\":1,\"method\":\"status\"}\n"));
      ASSERT_TRUE(connection->read_all(std::chrono::seconds(10), &answer));
      if (answer.find(kRefusal) == std::string::npos) {
        idle_.push_back(std::move(connection));
        ASSERT_LE(idle_.size(), 128u);
      } else if (idle_.size() == 128u) {
        return;
      } else {
        std::this_thread::sleep_for(milliseconds(100));  // a closed one not yet let go
      }
    }
  }

  // How many connections the server refused in its last spell of refusals, which has ended.
  std::size_t refused_in_the_last_spell() {
    const std::string log = server_->err();
    const std::size_t ended = log.rfind(kSpellEnds);
    if (ended == std::string::npos) return 0;
    const std::size_t count = log.find('(', ended);
    return count == std::string::npos ? 0 : std::stoul(log.substr(count + 1));
  }

  std::vector<std::unique_ptr<RawConnection>> idle_;
};

// A client refused for want of a descriptor throughout its wait answers from the files
// themselves, never from the index on disk that the running server has moved past: a search
// prints the edit and the new file, --files lists the new file, each after a warning of its
// own that --quiet and --no-messages leave out, and `status` says the server runs.
TEST_F(RefusedClient, RefusedThroughoutTheWaitAnswersAsFreshlyAsTheServer) {
  ASSERT_NO_FATAL_FAILURE(serve_changes_with_every_connection_held());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;  // sorted lines
    std::string err;
  };
  const Case cases[] = {
      {{"token(EDITED|NEW)", "t"},
       0,
       {"t/edited.txt:a tokenEDITED line", "t/new.txt:a tokenNEW line"},
       kRefusedScans},
      {{"--files", "t"}, 0, {"t/edited.txt", "t/new.txt", "t/other.txt"}, kRefusedWalks},
      {{"-q", "tokenNEW", "t"}, 0, {}, ""},
      {{"--no-messages", "tokenNEW", "t"}, 0, {"t/new.txt:a tokenNEW line"}, ""},
      {{"--no-messages", "--files", "t"}, 0, {"t/edited.txt", "t/new.txt", "t/other.txt"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto start = Clock::now();
    RunResult run = run_zorvid(root_, c.args, within(120));
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(sorted_lines(run.out), c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(3));
  }
  RunResult status = run_zorvid(root_, {"status", "t"}, within(120));
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("  Server:     running, with no connection to spare"));
}

// The first process other than `server` that this test started and that runs `name`.
std::optional<pid_t> child_running(const std::string& name, pid_t server) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    const pid_t pid = std::stoi(pid_text);
    if (parent == ::getpid() && pid != server && line.substr(open + 1, close - open - 1) == name) {
      return pid;
    }
  }
  return std::nullopt;
}

// Waits until the search client beside `server` pauses between two connection attempts, the one
// pause it makes, which follows a refusal; false when it ends first, or after 120 s.
bool client_paused_after_a_refusal(pid_t server) {
  bool started = false;
  for (const auto end = Clock::now() + std::chrono::seconds(120); Clock::now() < end;) {
    if (const std::optional<pid_t> client = child_running("zorvid", server)) {
      started = true;
      std::ifstream wchan("/proc/" + std::to_string(*client) + "/wchan");
      std::string waits_in;
      if (std::getline(wchan, waits_in) && waits_in.find("nanosleep") != std::string::npos) {
        return true;
      }
    } else if (started) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  return false;
}

// A connection freed while a refused client waits is taken by it: the search goes through the
// server (its statistics line says so) with no warning, after the server had refused it. The
// connection is freed once the client pauses after a refusal, however long it took to start.
TEST_F(RefusedClient, ConnectionFreedWithinTheWaitServesTheClient) {
  ASSERT_NO_FATAL_FAILURE(serve_changes_with_every_connection_held());
  RunResult served;
  std::thread client([&] {
    served = run_zorvid(root_, {"--stats", "tokenNEW", "t"}, within(120));
  });
  const bool paused = client_paused_after_a_refusal(server_->pid());
  idle_.pop_back();
  client.join();
  ASSERT_TRUE(paused) << served.err << server_->err();
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out, "t/new.txt:a tokenNEW line\n");
  EXPECT_THAT(served.err, HasSubstr("(via server)"));
  EXPECT_THAT(served.err, Not(HasSubstr("warning")));
  // The raw connection's refusal, and at least one of the client's, before the spell ended.
  EXPECT_GE(refused_in_the_last_spell(), 2u) << server_->err();
}

// A hard limit lowered under the running server below the connections it holds: a new one is
// refused at once instead of waiting; one line tells of the spell. Below the descriptors it
// holds, accepting fails and the descriptor the server keeps spare takes the waiting client to
// refuse it. Once the paused clients are gone the server accepts again, opens files for its
// searches, and its watcher still brings a new file into the answers.
TEST_F(ServeDescriptors, LimitLoweredUnderTheServerRefusesAtOnceAndRecovers) {
  write_broad_tree(1);
  write("t/narrow/only.txt", "a needle here\n");
  ASSERT_NO_FATAL_FAILURE(index());
  server_ = std::make_unique<ServerProcess>(root_, std::vector<std::string>{"serve", "t"},
                                            root_ / "server.err");
  ASSERT_TRUE(server_->wait_for("[trace] file watcher worker started")) << server_->err();
  ASSERT_TRUE(server_->wait_for(kStaleCheckDone)) << server_->err();
  const int idle = open_descriptors(server_->pid());
  constexpr int kPaused = 150;
  std::vector<std::unique_ptr<RawConnection>> paused = pause_broad_answers(kPaused);

  // The limit goes below the descriptors the server holds, so that accepting finds none. Where a
  // full table would end the instrumented server (descriptor_shortage.h), it leaves the server
  // 64 instead, and the connections are refused as past the half of it that a limit under 512
  // leaves them.
  const int held = open_descriptors(server_->pid());
  const auto lowered =
      static_cast<rlim_t>(kFullDescriptorTableEndsTheProcess ? held + 64 : idle + 64);
  if (kFullDescriptorTableEndsTheProcess) {
    ASSERT_LT(lowered, static_cast<rlim_t>(std::min(512, 2 * kPaused))) << held << " held";
  }
  const rlimit limit{lowered, lowered};
  ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
  for (int i = 0; i < 3; ++i) {
    const std::optional<std::string> refusal = first_line_for_status(server_->port());
    ASSERT_TRUE(refusal) << "no answer to connection " << i << "\n" << server_->err();
    EXPECT_THAT(*refusal, HasSubstr(kRefusal));
  }
  std::this_thread::sleep_for(milliseconds(500));
  // One line for the spell, whichever came first: an accept that found no descriptor, or a
  // connection past what the lowered limit leaves for connections (a descriptor the server's
  // own work had just given back lets the accept through).
  EXPECT_EQ(count_of(server_->err(), kSpellBegins), 1u) << server_->err();
  EXPECT_LE(count_of(server_->err(), "accept error: Too many open files"), 1u) << server_->err();
  if (kFullDescriptorTableEndsTheProcess) {
    EXPECT_THAT(server_->err(),
                HasSubstr("connections are open, as many as a limit of " + std::to_string(lowered) +
                          " descriptors leaves to connections"));
  }

  paused.clear();
  ASSERT_TRUE(status_answered_again(server_->port())) << server_->err();
  RunResult served = run_zorvid(root_, {"needle", "t"}, within(60));
  EXPECT_EQ(served.out, "t/narrow/only.txt:a needle here\n");
  EXPECT_EQ(served.err, "");
  write("t/narrow/fresh.txt", "a freshtoken line\n");
  bool found = false;
  for (const auto end = Clock::now() + std::chrono::seconds(60); !found && Clock::now() < end;) {
    Client c(server_->port());
    found = ask(c, "search", {{"pattern", "freshtoken"}})["result"]["num_matches"] == 1;
    if (!found) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(found) << server_->err();
  RunResult fresh = run_zorvid(root_, {"freshtoken", "t"}, within(60));
  EXPECT_EQ(fresh.out, "t/narrow/fresh.txt:a freshtoken line\n");
  EXPECT_EQ(fresh.err, "");
}

// The lowest descriptor number a process has free: the next one it opens, and the limit under
// which it can open none.
int lowest_free_descriptor(pid_t pid) {
  std::set<int> open;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    open.insert(std::stoi(it->path().filename().string()));
  }
  int lowest = 0;
  while (open.contains(lowest)) ++lowest;
  return lowest;
}

// Sets the soft descriptor limit of the process `pid` to `count` (its hard limit stays, so that
// the soft one can be raised again without privilege).
void set_descriptor_limit(pid_t pid, int count) {
  rlimit limit{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0) << std::strerror(errno);
  limit.rlim_cur = static_cast<rlim_t>(count);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
}

// A search whose candidates the server has no descriptor to open fails whole with the internal
// error, never answers without them: on a connection already open, with the limit lowered
// under the server to the descriptors it holds, the answer is the error naming the shortage.
// The search client, given the one descriptor that takes its connection, falls back and prints
// the index's answer once; with the limit raised again the server answers it itself.
TEST_F(ServeDescriptors, CandidateNotOpenedForWantOfDescriptorsFailsTheSearch) {
  if (kFullDescriptorTableEndsTheProcess) GTEST_SKIP() << kNoFullDescriptorTable;
  write("t/a/one.txt", "a needle here\n");
  write("t/b/two.txt", "another needle\n");
  ASSERT_NO_FATAL_FAILURE(index());
  ASSERT_NO_FATAL_FAILURE(start_limited({1024, 1024}));
  // No search before the limit is lowered: the files would then come from the content cache.
  // Rows come in index order, which is not the order of the paths.
  const std::vector<std::string> whole = {"t/a/one.txt:a needle here",
                                          "t/b/two.txt:another needle"};

  Client held(server_->port());
  ASSERT_TRUE(held.connected());
  ASSERT_EQ(ask(held, "status", json::object()).count("result"), 1u);
  ASSERT_NO_FATAL_FAILURE(
      set_descriptor_limit(server_->pid(), lowest_free_descriptor(server_->pid())));
  json failed = ask(held, "search", {{"pattern", "needle"}});
  EXPECT_EQ(failed.count("result"), 0u) << failed.dump();
  EXPECT_EQ(failed["error"]["code"], -32603) << failed.dump();
  EXPECT_THAT(failed["error"]["message"].get<std::string>(), HasSubstr("Too many open files"));

  // One descriptor to spare: the client's connection is taken or refused, and either way the
  // answer printed is the whole one, once.
  ASSERT_NO_FATAL_FAILURE(
      set_descriptor_limit(server_->pid(), lowest_free_descriptor(server_->pid()) + 1));
  RunResult fell_back = run_zorvid(root_, {"needle", "t"}, within(120));
  EXPECT_EQ(fell_back.status, 0) << fell_back.err;
  EXPECT_EQ(sorted_lines(fell_back.out), whole);
  EXPECT_EQ(fell_back.err, kFallBack);

  ASSERT_NO_FATAL_FAILURE(set_descriptor_limit(server_->pid(), 1024));
  ASSERT_TRUE(status_answered_again(server_->port())) << server_->err();
  RunResult served = run_zorvid(root_, {"needle", "t"}, within(60));
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(sorted_lines(served.out), whole);
  EXPECT_EQ(served.err, "");
}

// A broad answer paused after its first rows left, with the limit then lowered to the
// descriptors the server holds: the candidates it had not read yet cannot be opened, and the
// rows already sent end with the internal error in place of the summary. An answer whose files
// were all read before the pause arrives whole; none arrives short and looking whole.
TEST_F(ServeDescriptors, CandidatesNotOpenedAfterRowsLeftEndTheAnswerWithTheError) {
  if (kFullDescriptorTableEndsTheProcess) GTEST_SKIP() << kNoFullDescriptorTable;
  write_broad_tree(4);
  ASSERT_NO_FATAL_FAILURE(index());
  ASSERT_NO_FATAL_FAILURE(start_limited({1024, 1024}));
  RawConnection paused(server_->port(), true);
  ASSERT_TRUE(paused.connected());
  ASSERT_TRUE(paused.send(kBroadSearch));
  ASSERT_TRUE(wait_until_idle(server_->pid(), std::chrono::seconds(kSanitized ? 300 : 120)));
  ASSERT_NO_FATAL_FAILURE(
      set_descriptor_limit(server_->pid(), lowest_free_descriptor(server_->pid())));
  std::string tail;
  ASSERT_TRUE(paused.read_through_newline(std::chrono::seconds(kSanitized ? 600 : 120), &tail));
  const bool failed = tail.find("],\"error\":{\"code\":-32603") != std::string::npos &&
                      tail.find("Too many open files") != std::string::npos &&
                      tail.ends_with("}}\n");
  EXPECT_TRUE(failed || whole_answer(tail, 4 * 50 * 600)) << tail;
  std::printf("the paused answer %s\n", failed ? "ended with the error" : "arrived whole");
  ASSERT_NO_FATAL_FAILURE(set_descriptor_limit(server_->pid(), 1024));
}

}  // namespace
}  // namespace zorvid_test
