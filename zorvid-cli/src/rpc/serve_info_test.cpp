#include "rpc/serve_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_server.h"
#include "testing/foreign_socket.h"
#include "testing/temp_tree.h"

namespace zorvid::serve {
namespace {

namespace fs = std::filesystem;
using zorvid_test::FakeServer;

// How long a test server that answers at once is given: room for a loaded machine, since only
// the silent cases wait it out.
constexpr std::chrono::milliseconds kAnswerBound{2000};

class ServeInfoDir : public zorvid_testing::TempTree {};

// Writes index_dir/serve.json as a server writes it (owner-only), naming `pid` and `port`.
void write_record(const fs::path& index_dir, std::uint32_t pid, std::uint16_t port) {
  zorvid_testing::write_text(
      index_dir / "serve.json",
      "{\"pid\":" + std::to_string(pid) + ",\"port\":" + std::to_string(port) + "}");
  fs::permissions(index_dir / "serve.json", fs::perms::owner_read | fs::perms::owner_write);
}

// Removes the lock file and the record of each index directory, as before any server ran.
void forget_servers(std::initializer_list<fs::path> index_dirs) {
  for (const fs::path& d : index_dirs) {
    fs::remove(d / kServerLockFile);
    fs::remove(d / "serve.json");
  }
}

// The "status" answer of a server that says it serves `served` (none: says nothing), under the
// path `path` (none: served's own).
std::string status_line(const std::optional<fs::path>& served,
                        const std::optional<std::string>& path = std::nullopt) {
  nlohmann::json result = {{"num_files", 1},
                           {"num_trigrams", 1},
                           {"cache_size", 0},
                           {"cache_capacity", 1},
                           {"watcher_active", false}};
  if (served) {
    const DirIdentity id = *dir_identity(*served);
    result[kServedDirMember] = {
        {"device", id.device}, {"inode", id.inode}, {"path", path.value_or(served->string())}};
  }
  return nlohmann::json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", result}}.dump() + "\n";
}

TEST(ServerInfoParse, MembersAndRanges) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // nullptr: parses to pid 7, port 8080
  };
  const Case cases[] = {
      {"compact record", R"({"pid":7,"port":8080})", nullptr},
      {"other members and white space", " {\"port\":8080,\"pid\":7,\"host\":\"x\"}\n", nullptr},
      {"no port", R"({"pid":7})", "JSON error: missing field `port`"},
      {"no pid", R"({"port":8080})", "JSON error: missing field `pid`"},
      {"port above 65535", R"({"pid":7,"port":65536})",
       "JSON error: invalid value for `port`: expected an unsigned 16-bit integer"},
      {"negative pid", R"({"pid":-7,"port":8080})",
       "JSON error: invalid value for `pid`: expected an unsigned 32-bit integer"},
      {"port as text", R"({"pid":7,"port":"8080"})",
       "JSON error: invalid value for `port`: expected an unsigned 16-bit integer"},
      {"fractional port", R"({"pid":7,"port":80.5})",
       "JSON error: invalid value for `port`: expected an unsigned 16-bit integer"},
      {"port given twice", R"({"pid":7,"port":1,"port":8080})",
       "JSON error: duplicate field `port`"},
      {"pid and port as an array", " [7,8080]\n", nullptr},
      {"array of one", "[7]",
       "JSON error: invalid length 1, expected struct ServerInfo with 2 elements"},
      {"array of three", "[7,8080,1]",
       "JSON error: invalid length 3, expected struct ServerInfo with 2 elements"},
      {"empty array", "[]",
       "JSON error: invalid length 0, expected struct ServerInfo with 2 elements"},
      {"array with the port above 65535", "[7,65536]",
       "JSON error: invalid value for `port`: expected an unsigned 16-bit integer"},
      {"array with a negative pid", "[-7,8080]",
       "JSON error: invalid value for `pid`: expected an unsigned 32-bit integer"},
      {"array with the pid above 32 bits", "[4294967296,8080]",
       "JSON error: invalid value for `pid`: expected an unsigned 32-bit integer"},
      {"array with a text", R"([7,"8080"])",
       "JSON error: invalid value for `port`: expected an unsigned 16-bit integer"},
      {"array with a fraction", "[7.0,8080]",
       "JSON error: invalid value for `pid`: expected an unsigned 32-bit integer"},
      {"array in an array", "[[7,8080]]",
       "JSON error: invalid length 1, expected struct ServerInfo with 2 elements"},
      {"a number", "7", "JSON error: invalid type: number, expected struct ServerInfo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = ServerInfo::parse(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(info) << info.error().display();
      EXPECT_EQ(info->pid, 7u);
      EXPECT_EQ(info->port, 8080);
      EXPECT_FALSE(info->file);
      continue;
    }
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().display(), c.error);
  }
}

TEST(ServerInfoParse, TextAfterTheObjectAndEmptyTextFail) {
  for (const char* text :
       {R"({"pid":7,"port":8080} x)", "", "{\"pid\":7,", "[7,8080] x", "[7,8080,]", "[7,"}) {
    SCOPED_TRACE(text);
    auto info = ServerInfo::parse(text);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind(), zorvid_core::Error::Kind::Json);
  }
}

TEST_F(ServeInfoDir, LoadReadsTheFileAndRecordsItsOwner) {
  write("serve.json", R"({"pid":12,"port":4242})");
  ::chmod((root_ / "serve.json").c_str(), 0640);
  auto info = ServerInfo::load(root_);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->pid, 12u);
  EXPECT_EQ(info->port, 4242);
  ASSERT_TRUE(info->file);
  EXPECT_EQ(info->file->path, root_ / "serve.json");
  EXPECT_TRUE(info->file->regular);
  EXPECT_EQ(info->file->owner_uid, ::geteuid());
  EXPECT_EQ(info->file->mode, 0640u);

  write("serve.json", "[13,4343]");
  auto pair = ServerInfo::load(root_);
  ASSERT_TRUE(pair) << pair.error().display();
  EXPECT_EQ(pair->pid, 13u);
  EXPECT_EQ(pair->port, 4343);
  ASSERT_TRUE(pair->file);
  EXPECT_EQ(pair->file->owner_uid, ::geteuid());
}

TEST_F(ServeInfoDir, LoadFailures) {
  auto missing = ServerInfo::load(root_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory (os error 2)");

  fs::create_directory(root_ / "serve.json");
  auto directory = ServerInfo::load(root_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), zorvid_core::Error::Kind::Io);
  fs::remove(root_ / "serve.json");

  write("serve.json", "{\"pid\":1,\"port\":2,\"x\":\"\xff\"}");
  auto not_utf8 = ServerInfo::load(root_);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().display(), "I/O error: stream did not contain valid UTF-8");

  write("serve.json", "not json");
  auto not_json = ServerInfo::load(root_);
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind(), zorvid_core::Error::Kind::Json);
}

TEST_F(ServeInfoDir, LoadDoesNotHangOnAFifo) {
  ASSERT_EQ(::mkfifo((root_ / "serve.json").c_str(), 0600), 0);
  auto info = ServerInfo::load(root_);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().display(),
            "I/O error: " + (root_ / "serve.json").string() + " is not a regular file");
}

TEST_F(ServeInfoDir, CleanupRemovesTheRecordAndIgnoresAMissingOne) {
  write("serve.json", "{}");
  ServerInfo::cleanup(root_);
  EXPECT_FALSE(fs::exists(root_ / "serve.json"));
  ServerInfo::cleanup(root_);
}

// A server holds its directory by the exclusive flock on serve.lock, marked with the directory
// and the port its record announces; the record's pid plays no part (a server in another pid
// namespace records its own numbering, pid 1 say). A record counts only for the directory whose
// lock names it: not once the lock is free (its server was killed), nor in a copy of the
// directory, plain or hard-linked (whose lock is the original's file). A lock held without an
// announcement that matches it tells of a server all the same, which shows no port to ask:
// one starting (its mark names no port yet), or one that identify_server must ask.
TEST_F(ServeInfoDir, AServerIsFoundByItsLockWhateverPidItsRecordNames) {
  using Kind = ServerPresence::Kind;
  const fs::path dir = root_ / "t/.zorvid";
  const fs::path copy = root_ / "copy/.zorvid";
  fs::create_directories(dir);
  fs::create_directories(copy);
  const fs::path lock = dir / kServerLockFile;
  // The lock held as a server holds it, marked for `marked_for` with `port` (none: unmarked).
  const auto hold = [&](std::vector<zorvid_core::ScopedFd>& held,
                        std::optional<fs::path> marked_for, std::uint16_t port) {
    held.emplace_back(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(held.back().get(), LOCK_EX | LOCK_NB), 0);
    if (marked_for) {
      ASSERT_TRUE(write_lock_mark(held.back().get(), {*dir_identity(*marked_for), port}));
    }
  };
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  struct Case {
    const char* name;
    std::function<void(std::vector<zorvid_core::ScopedFd>&)> arrange;
    fs::path checked;
    Kind kind;
    const char* why;  // Possible
  };
  const Case cases[] = {
      {"held and marked with the record's port",
       [&](auto& held) {
         write_record(dir, self, 4242);
         hold(held, dir, 4242);
       },
       dir, Kind::Live, ""},
      {"the record names pid 1, the server's own in its pid namespace",
       [&](auto& held) {
         write_record(dir, 1, 4242);
         hold(held, dir, 4242);
       },
       dir, Kind::Live, ""},
      {"the lock is free: its server was killed",
       [&](auto&) {
         write_record(dir, self, 4242);
         zorvid_core::ScopedFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
         ASSERT_TRUE(write_lock_mark(fd.get(), {*dir_identity(dir), 4242}));
       },
       dir, Kind::None, ""},
      {"no lock file", [&](auto&) { write_record(dir, self, 4242); }, dir, Kind::None, ""},
      {"a plain copy of the lock and the record",
       [&](auto& held) {
         write_record(dir, self, 4242);
         hold(held, dir, 4242);
         fs::copy_file(lock, copy / kServerLockFile);
         fs::copy_file(dir / "serve.json", copy / "serve.json");
       },
       copy, Kind::None, ""},
      {"a hard-linked copy: the original's server holds the shared lock",
       [&](auto& held) {
         write_record(dir, self, 4242);
         hold(held, dir, 4242);
         fs::create_hard_link(lock, copy / kServerLockFile);
         fs::create_hard_link(dir / "serve.json", copy / "serve.json");
       },
       copy, Kind::None, ""},
      {"held, and the record names another port",
       [&](auto& held) {
         write_record(dir, self, 4343);
         hold(held, dir, 4242);
       },
       dir, Kind::Unproven, "its record serve.json names another port than its serve.lock"},
      {"held by a server starting, beside an earlier server's record",
       [&](auto& held) {
         write_record(dir, self, 4242);
         hold(held, dir, 0);
       },
       dir, Kind::Starting, "not announced yet"},
      {"held, no record", [&](auto& held) { hold(held, dir, 4242); }, dir, Kind::Unproven,
       "not announced yet"},
      {"held, not marked",
       [&](auto& held) {
         write_record(dir, self, 4242);
         hold(held, std::nullopt, 0);
       },
       dir, Kind::Unproven, "not announced yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_servers({dir, copy});
    std::vector<zorvid_core::ScopedFd> held;
    ASSERT_NO_FATAL_FAILURE(c.arrange(held));
    const ServerPresence presence = find_server(c.checked);
    EXPECT_EQ(presence.kind, c.kind);
    EXPECT_EQ(presence.why, c.why);
    EXPECT_EQ(load_live_server(c.checked).has_value(), c.kind == Kind::Live);
    if (c.kind == Kind::Live) {
      ASSERT_TRUE(presence.record && presence.record->file);
      EXPECT_EQ(presence.record->port, 4242);
    }
    // Nothing is asked before identify_server.
    EXPECT_EQ(presence.answer, ServerPresence::Answer::NotAsked);
  }
}

// Where the lock does not show its holder's port (no mark: a server of an earlier release, or
// one whose mark was erased; or a mark whose port the record does not name), the record's
// server is asked which index directory it serves. Its own answer naming this directory makes
// it the directory's server; one naming another directory does so only for a lock without a
// mark that another directory shares (a hard-linked copy: that directory's server holds it),
// and otherwise tells nothing of the holder; nor does an answer without a directory (an earlier
// release's), a silent server or none listening. A lock that shows the port, or shows a server
// starting, or another directory's server holding a file both directories share, asks nothing;
// the mark of another directory in a file of this directory's alone is an earlier holder's,
// and its holder is asked.
TEST_F(ServeInfoDir, TheRecordsServerIsAskedWhichDirectoryItServesWhereTheLockShowsNoPort) {
  using Kind = ServerPresence::Kind;
  using Answer = ServerPresence::Answer;
  const fs::path dir = root_ / "t/.zorvid";
  const fs::path other = root_ / "u/.zorvid";
  fs::create_directories(dir);
  fs::create_directories(other);
  const fs::path lock = dir / kServerLockFile;
  enum class Mark { None, ThisDir, ThisDirOtherPort, ThisDirNoPort, OtherDir };
  enum class Says { ThisDir, OtherDir, Nothing, Silent, NobodyListens };
  struct Case {
    const char* name;
    Mark mark;
    bool shared;  // the lock file is linked from the other directory as well
    Says says;
    Kind kind;
    Answer answer;
    std::string why;  // how it begins
    bool asks;        // a request reaches the record's server
  };
  const std::string another =
      "its record serve.json names the server of another index "
      "directory (`" +
      other.string() + "`)";
  const std::string older =
      "it does not say which index directory it serves (a server of an earlier release)";
  const Case cases[] = {
      {"no mark, the answer names this directory", Mark::None, false, Says::ThisDir, Kind::Live,
       Answer::ThisDirectory, "", true},
      {"no mark, shared, the answer names this directory", Mark::None, true, Says::ThisDir,
       Kind::Live, Answer::ThisDirectory, "", true},
      {"no mark, the answer names another directory", Mark::None, false, Says::OtherDir,
       Kind::Unproven, Answer::OtherDirectory, another, true},
      {"no mark, shared with the directory the answer names", Mark::None, true, Says::OtherDir,
       Kind::None, Answer::NotAsked, "", true},
      {"no mark, the answer names none", Mark::None, false, Says::Nothing, Kind::Unproven,
       Answer::NoDirectory, older, true},
      {"no mark, shared, the answer names none", Mark::None, true, Says::Nothing, Kind::Unproven,
       Answer::NoDirectory, older, true},
      {"no mark, a silent server", Mark::None, false, Says::Silent, Kind::Unproven,
       Answer::NoAnswer, "did not answer: the server's reply did not arrive in time", true},
      {"no mark, nobody listens on the record's port", Mark::None, true, Says::NobodyListens,
       Kind::Unproven, Answer::NoAnswer, "not asked: no server listens on 127.0.0.1:", false},
      {"marked, the record names another port, the answer this directory", Mark::ThisDirOtherPort,
       false, Says::ThisDir, Kind::Live, Answer::ThisDirectory, "", true},
      {"marked, shared, the record names another directory's server", Mark::ThisDirOtherPort, true,
       Says::OtherDir, Kind::Unproven, Answer::OtherDirectory, another, true},
      {"marked, the record names another port, the answer none", Mark::ThisDirOtherPort, false,
       Says::Nothing, Kind::Unproven, Answer::NoDirectory, older, true},
      {"marked with the record's port: not asked", Mark::ThisDir, false, Says::Nothing, Kind::Live,
       Answer::NotAsked, "", false},
      {"marked without a port, a server starting: not asked", Mark::ThisDirNoPort, false,
       Says::ThisDir, Kind::Starting, Answer::NotAsked, "not announced yet", false},
      {"marked for another directory that shares the file: not asked", Mark::OtherDir, true,
       Says::ThisDir, Kind::None, Answer::NotAsked, "", false},
      {"an earlier holder's mark for another directory, the answer names this one", Mark::OtherDir,
       false, Says::ThisDir, Kind::Live, Answer::ThisDirectory, "", true},
      {"an earlier holder's mark for another directory, the answer names none", Mark::OtherDir,
       false, Says::Nothing, Kind::Unproven, Answer::NoDirectory, older, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_servers({dir, other});
    std::vector<FakeServer::Answer> answers;
    if (c.says == Says::ThisDir) answers.push_back({status_line(dir)});
    if (c.says == Says::OtherDir) answers.push_back({status_line(other)});
    if (c.says == Says::Nothing) answers.push_back({status_line(std::nullopt)});
    if (c.says == Says::Silent) answers.push_back({"", std::chrono::milliseconds(0), true});
    FakeServer server(answers, std::chrono::seconds(20));
    const std::uint16_t port =
        c.says == Says::NobodyListens ? zorvid_test::unused_loopback_port() : server.port();
    write_record(dir, 7, port);
    const zorvid_core::ScopedFd held(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    std::optional<LockMark> mark;
    if (c.mark == Mark::ThisDir) mark = LockMark{*dir_identity(dir), port};
    if (c.mark == Mark::ThisDirOtherPort) mark = LockMark{*dir_identity(dir), 1};
    if (c.mark == Mark::ThisDirNoPort) mark = LockMark{*dir_identity(dir), 0};
    if (c.mark == Mark::OtherDir) mark = LockMark{*dir_identity(other), port};
    if (mark) {
      ASSERT_TRUE(write_lock_mark(held.get(), *mark));
    }
    if (c.shared) fs::create_hard_link(lock, other / kServerLockFile);

    const ServerPresence presence = identify_server(dir, find_server(dir), kAnswerBound);
    EXPECT_EQ(presence.kind, c.kind);
    EXPECT_EQ(presence.answer, c.answer);
    EXPECT_EQ(presence.why.substr(0, c.why.size()), c.why);
    if (c.kind == Kind::Live) {
      ASSERT_TRUE(presence.record);
      EXPECT_EQ(presence.record->port, port);
    }
    EXPECT_EQ(server.requests().size(), c.asks ? 1u : 0u);
  }
}

// The holder of a lock file of this directory's alone, marked for another directory, is shown
// to be that directory's server only by the answer of the server the record names: it serves
// that very directory, and does not hold that directory's own lock file marked with its port (a
// server holds one: the holder is then another process, a server of an earlier release under
// the record that came with a copy of the served directory). An answer naming this directory or
// none, a silent server, none listening, or no record, show nothing. Where the path it answers
// does not lead to the directory it names, its identity is taken alone.
TEST_F(ServeInfoDir, AMarkedLocksHolderIsShownToBeTheMarkedDirectorysServerByItsAnswer) {
  const fs::path dir = root_ / "copy/.zorvid";
  const fs::path other = root_ / "t/.zorvid";
  fs::create_directories(dir);
  fs::create_directories(other);
  enum class Says {
    OtherDir,
    OtherDirElsewhere,
    ThisDir,
    Nothing,
    Silent,
    NobodyListens,
    NoRecord
  };
  enum class OthersLock { Gone, HeldWithThePort, HeldWithAnotherPort };
  struct Case {
    const char* name;
    Says says;
    OthersLock others_lock;
    bool shown;
  };
  const Case cases[] = {
      {"the answer names the marked directory, whose name for its lock is gone", Says::OtherDir,
       OthersLock::Gone, true},
      {"the answer names the marked directory, whose own lock it holds", Says::OtherDir,
       OthersLock::HeldWithThePort, false},
      {"the answer names the marked directory, whose own lock another server holds", Says::OtherDir,
       OthersLock::HeldWithAnotherPort, true},
      {"the answer names the marked directory by a path that leads elsewhere",
       Says::OtherDirElsewhere, OthersLock::HeldWithThePort, true},
      {"the answer names this directory", Says::ThisDir, OthersLock::Gone, false},
      {"the answer names none (an earlier release)", Says::Nothing, OthersLock::Gone, false},
      {"a silent server", Says::Silent, OthersLock::Gone, false},
      {"nobody listens on the record's port", Says::NobodyListens, OthersLock::Gone, false},
      {"no record", Says::NoRecord, OthersLock::Gone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_servers({dir, other});
    std::vector<FakeServer::Answer> answers;
    if (c.says == Says::OtherDir) answers.push_back({status_line(other)});
    if (c.says == Says::OtherDirElsewhere) {
      answers.push_back({status_line(other, (root_ / "elsewhere").string())});
    }
    if (c.says == Says::ThisDir) answers.push_back({status_line(dir)});
    if (c.says == Says::Nothing) answers.push_back({status_line(std::nullopt)});
    if (c.says == Says::Silent) answers.push_back({"", std::chrono::milliseconds(0), true});
    FakeServer server(answers, std::chrono::seconds(20));
    const std::uint16_t port =
        c.says == Says::NobodyListens ? zorvid_test::unused_loopback_port() : server.port();
    if (c.says != Says::NoRecord) write_record(dir, 7, port);
    std::optional<zorvid_core::ScopedFd> others;
    if (c.others_lock != OthersLock::Gone) {
      others.emplace(::open((other / kServerLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_EQ(::flock(others->get(), LOCK_EX | LOCK_NB), 0);
      const std::uint16_t marked = c.others_lock == OthersLock::HeldWithThePort ? port : 1;
      ASSERT_TRUE(write_lock_mark(others->get(), {*dir_identity(other), marked}));
    }
    EXPECT_EQ(held_by_marked_directory_server(dir, {*dir_identity(other), port}, kAnswerBound),
              c.shown);
  }
}

TEST_F(ServeInfoDir, LoadLiveServerKeepsOnlyTheRecordOfTheLockHolder) {
  FakeServer server({}, std::chrono::seconds(5));
  EXPECT_FALSE(load_live_server(root_));
  server.write_record(root_, 0600);
  const auto live = load_live_server(root_);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(live->port, server.port());
  ASSERT_TRUE(live->file);

  const fs::path left_over = root_ / "left-over";
  fs::create_directories(left_over);
  fs::copy_file(root_ / "serve.json", left_over / "serve.json");
  fs::copy_file(root_ / "serve.lock", left_over / "serve.lock");
  EXPECT_TRUE(ServerInfo::load(left_over));
  EXPECT_FALSE(load_live_server(left_over));
}

// `zorvid index` removes a record that this program left behind, and nothing else: not a file
// of the user's with the name, nor the record of a server that holds the directory. A record
// that came with a hard-linked copy goes, the copy getting a lock file of its own, while the
// original's server keeps its lock and its record.
TEST_F(ServeInfoDir, LeftOverRecordsAreRemovedAndNothingElse) {
  const std::string record = R"({"pid":4242,"port":40123})";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool removed;
  };
  std::optional<zorvid_core::ScopedFd> held;
  const Case cases[] = {
      {"a record beside a lock no one holds", [&] { write("serve.lock", ""); }, true},
      {"a record without a lock file", [] {}, true},
      {"a record in the array form", [&] { write("serve.json", "[4242,40123]"); }, false},
      {"a record with another member",
       [&] { write("serve.json", R"({"pid":4242,"port":40123,"host":"x"})"); }, false},
      {"a file of the user's", [&] { write("serve.json", "{\"root\": \"/srv/www\"}\n"); }, false},
      {"a record while a server holds the lock",
       [&] {
         write("serve.lock", "");
         held.emplace(::open((root_ / "serve.lock").c_str(), O_RDONLY | O_CLOEXEC));
         ASSERT_EQ(::flock(held->get(), LOCK_EX | LOCK_NB), 0);
       },
       false},
      {"a record while a server of this directory holds the marked lock",
       [&] {
         held.emplace(::open((root_ / "serve.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
         ASSERT_EQ(::flock(held->get(), LOCK_EX | LOCK_NB), 0);
         ASSERT_TRUE(write_lock_mark(held->get(), {*dir_identity(root_), 40123}));
       },
       false},
      {"a lock file that is a link",
       [&] {
         write("elsewhere", "");
         fs::create_symlink(root_ / "elsewhere", root_ / "serve.lock");
       },
       false},
      // `cp -a` of a served directory, served by a release that writes no mark: the lock file
      // is the directory's own and keeps the mark of the directory it came from.
      {"a record while a server of an earlier release holds a lock marked for another directory",
       [&] {
         fs::create_directories(root_ / "copied-from");
         held.emplace(::open((root_ / "serve.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
         ASSERT_TRUE(write_lock_mark(held->get(), {*dir_identity(root_ / "copied-from"), 40123}));
         ASSERT_EQ(::flock(held->get(), LOCK_EX | LOCK_NB), 0);
       },
       false},
      // `cp -al` of a served directory: the lock and the record are the original's files.
      {"a record and a lock hard-linked from a directory whose server holds the lock",
       [&] {
         fs::create_directories(root_ / "original");
         fs::remove(root_ / "serve.json");
         write("original/serve.json", record);
         held.emplace(
             ::open((root_ / "original/serve.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
         ASSERT_EQ(::flock(held->get(), LOCK_EX | LOCK_NB), 0);
         ASSERT_TRUE(write_lock_mark(held->get(), {*dir_identity(root_ / "original"), 40123}));
         fs::create_hard_link(root_ / "original/serve.lock", root_ / "serve.lock");
         fs::create_hard_link(root_ / "original/serve.json", root_ / "serve.json");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    held.reset();
    fs::remove(root_ / "serve.lock");
    write("serve.json", record);
    ASSERT_NO_FATAL_FAILURE(c.arrange());
    const std::string before = zorvid_testing::read_text(root_ / "serve.json");
    EXPECT_EQ(remove_left_over_record(root_), c.removed);
    EXPECT_EQ(fs::exists(root_ / "serve.json"), !c.removed);
    if (!c.removed) {
      EXPECT_EQ(zorvid_testing::read_text(root_ / "serve.json"), before);
    }
    if (fs::exists(root_ / "original")) {
      EXPECT_EQ(zorvid_testing::read_text(root_ / "original/serve.json"), record);
      EXPECT_EQ(probe_server_lock(root_ / "original").holder, LockProbe::Holder::ThisDir);
      EXPECT_EQ(probe_server_lock(root_).holder, LockProbe::Holder::None);
      fs::remove_all(root_ / "original");
    }
  }
  fs::remove(root_ / "serve.json");
  EXPECT_FALSE(remove_left_over_record(root_));
}

// /proc/net/tcp lines as a little-endian kernel prints them.
std::string tcp_line(const char* local, const char* state, unsigned uid) {
  return std::string("   0: ") + local + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) +
         "        0 12345 1 0000000000000000 100 0 0 10 0\n";
}

TEST(CheckListenerOwner, OnlyListenersOfThisUserThatReach127001) {
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  // Port 0x1F90 = 8080; 0100007F is 127.0.0.1 and 00000000 any address.
  struct Case {
    const char* name;
    std::string tcp;
    std::string tcp6;
    const char* error;
  };
  const Case cases[] = {
      {"own listener on 127.0.0.1", header + tcp_line("0100007F:1F90", "0A", 1000), "", nullptr},
      {"own listener on any address", header + tcp_line("00000000:1F90", "0A", 1000), "", nullptr},
      {"listener of another user", header + tcp_line("0100007F:1F90", "0A", 0), "",
       "port 8080 on 127.0.0.1 is held by another user (uid 0)"},
      {"another user's wildcard listener beside our own",
       header + tcp_line("0100007F:1F90", "0A", 1000) + tcp_line("00000000:1F90", "0A", 33), "",
       "port 8080 on 127.0.0.1 is held by another user (uid 33)"},
      {"nothing on that port", header + tcp_line("0100007F:1F91", "0A", 1000), "",
       "no server listens on 127.0.0.1:8080"},
      {"a connection, not a listener", header + tcp_line("0100007F:1F90", "01", 1000), "",
       "no server listens on 127.0.0.1:8080"},
      {"own listener on another address", header + tcp_line("0101A8C0:1F90", "0A", 1000), "",
       "no server listens on 127.0.0.1:8080"},
      {"another user's dual-stack listener", header,
       header + tcp_line("00000000000000000000000000000000:1F90", "0A", 33),
       "port 8080 on 127.0.0.1 is held by another user (uid 33)"},
      {"own v4-mapped loopback listener", header,
       header + tcp_line("0000000000000000FFFF00000100007F:1F90", "0A", 1000), nullptr},
      {"another user's ::1 listener does not reach 127.0.0.1",
       header + tcp_line("0100007F:1F90", "0A", 1000),
       header + tcp_line("00000000000000000000000001000000:1F90", "0A", 33), nullptr},
      {"malformed lines are skipped", header + "garbage\n" + tcp_line("0100007F:1F90", "0A", 1000),
       "", nullptr},
  };
  const std::uint32_t probe = 1;
  if (*reinterpret_cast<const std::uint8_t*>(&probe) != 1) GTEST_SKIP() << "big-endian host";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_listener_owner(c.tcp, c.tcp6, 8080, 1000);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.error);
  }
}

TEST_F(ServeInfoDir, TrustedRecordConnects) {
  FakeServer server({{"{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"ok\":true}}\n"}});
  server.write_record(root_);
  auto info = ServerInfo::load(root_);
  ASSERT_TRUE(info) << info.error().display();
  auto reply = call(*info, "{\"id\":1}\n", std::chrono::seconds(10));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, nlohmann::json::parse(R"({"id":1,"jsonrpc":"2.0","result":{"ok":true}})"));
  EXPECT_EQ(server.finish(), std::vector<std::string>{"{\"id\":1}"});
}

TEST_F(ServeInfoDir, UntrustedRecordsAreRefusedBeforeConnecting) {
  FakeServer server({}, std::chrono::seconds(5));
  struct Case {
    const char* name;
    mode_t mode;
    std::string error;
  };
  const std::string file = (root_ / "serve.json").string();
  const Case cases[] = {
      {"writable by others", 0646, file + " is writable by group or others"},
      {"writable by group", 0664, file + " is writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.write_record(root_, c.mode);
    auto info = ServerInfo::load(root_);
    ASSERT_TRUE(info) << info.error().display();
    auto fd = connect_to_server(*info, std::chrono::seconds(5));
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().message(), c.error);
  }
  EXPECT_TRUE(server.requests().empty());

  ServerInfo parsed =
      *ServerInfo::parse("{\"pid\":1,\"port\":" + std::to_string(server.port()) + "}");
  auto unread = connect_to_server(parsed, std::nullopt);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message(), "the server record was not read from a file");
}

TEST_F(ServeInfoDir, RecordOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  FakeServer server({}, std::chrono::seconds(5));
  server.write_record(root_);
  ASSERT_EQ(::chown((root_ / "serve.json").c_str(), 65534, 65534), 0);
  auto info = ServerInfo::load(root_);
  ASSERT_TRUE(info);
  auto fd = connect_to_server(*info, std::chrono::seconds(5));
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(),
            (root_ / "serve.json").string() + " belongs to another user (uid 65534)");
}

TEST_F(ServeInfoDir, PortWithoutListenerIsRefused) {
  const std::uint16_t port = zorvid_test::unused_loopback_port();
  write("serve.json", "{\"pid\":1,\"port\":" + std::to_string(port) + "}");
  ::chmod((root_ / "serve.json").c_str(), 0644);
  auto info = ServerInfo::load(root_);
  ASSERT_TRUE(info);
  auto reply = call(*info, "{}\n", std::chrono::seconds(5));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "no server listens on 127.0.0.1:" + std::to_string(port));
}

// The client talks only to a listener of its own user: the kernel's answer for the listener
// that receives connections to 127.0.0.1 on the announced port decides.
TEST_F(ServeInfoDir, ListenerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the user needs root";
  zorvid_test::ForeignSocket listener(zorvid_test::ForeignSocket::Kind::Listener, 0);
  ASSERT_NE(listener.port(), 0);
  write("serve.json", "{\"pid\":1,\"port\":" + std::to_string(listener.port()) + "}");
  ::chmod((root_ / "serve.json").c_str(), 0600);
  auto info = ServerInfo::load(root_);
  ASSERT_TRUE(info);
  auto fd = connect_to_server(*info, std::chrono::seconds(5));
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(), "port " + std::to_string(listener.port()) +
                                      " on 127.0.0.1 is held by another user (uid 65534)");
}

// The bound of call() is on silence: a reply whose bytes keep coming is read to its end
// however long it takes in all, while a server that says nothing, at first or halfway, is
// given up on one bound after its last byte.
TEST_F(ServeInfoDir, SilenceIsBoundedNotTheWholeReply) {
  using std::chrono::milliseconds;
  const std::string reply = "{\"id\":1,\"result\":\"ok\"}\n";
  struct Case {
    const char* name;
    FakeServer::Answer answer;
    const char* error;  // none: answered
    milliseconds at_least;
  };
  const Case cases[] = {
      {"trickle of one byte per 100 ms, 2.4 s in all",
       {reply, milliseconds(100), true},
       nullptr,
       milliseconds(2000)},
      {"silent",
       {"", milliseconds(0), true},
       "the server's reply did not arrive in time",
       milliseconds(900)},
      {"silent halfway",
       {reply.substr(0, 10), milliseconds(0), true},
       "the server's reply stalled: nothing arrived in time",
       milliseconds(900)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server({c.answer}, std::chrono::seconds(20));
    server.write_record(root_);
    auto info = ServerInfo::load(root_);
    ASSERT_TRUE(info);
    const auto start = std::chrono::steady_clock::now();
    auto answer = call(*info, "{}\n", milliseconds(1000));
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.error == nullptr) {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(answer->at("result"), "ok");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message(), c.error);
    }
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.at_least + milliseconds(3000));
  }
}

TEST(RequestLine, CompactWithKeysInAscendingOrder) {
  nlohmann::json params = {{"scope", "src/"}, {"hidden", false}};
  auto line = request_line("files", &params);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"files\",\"params\":{\"hidden\":false,"
            "\"scope\":\"src/\"}}\n");
  auto status = request_line("status", nullptr);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"status\"}\n");
}

TEST(RequestLine, TextThatIsNotUtf8IsRefusedNotRepaired) {
  nlohmann::json params = {{"pattern", "a\xff"}};
  auto line = request_line("search", &params);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message().rfind("cannot encode the request: ", 0), 0u);
}

class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  void send_and_close(std::string_view text) {
    ASSERT_TRUE(send_all(fds_[1], text));
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(SocketPair, ReplyLineStopsAtTheNewline) {
  send_and_close("{\"a\":1}\n{\"b\":2}\n");
  auto line = read_reply_line(fds_[0]);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "{\"a\":1}");
}

TEST_F(SocketPair, ReplyLineWithoutNewlineEndsAtTheEndOfTheStream) {
  send_and_close("{\"a\":1");
  auto line = read_reply_line(fds_[0]);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "{\"a\":1");
}

TEST_F(SocketPair, ReplyLineLongerThanTheBoundFails) {
  // Longer than one 8192-byte read, so the bound is checked across reads.
  send_and_close(std::string(9000, 'x') + "\n");
  auto line = read_reply_line(fds_[0], 8999);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message(), "server reply is longer than 8999 bytes");
}

TEST_F(SocketPair, ReplyLineExactlyAtTheBoundIsRead) {
  send_and_close(std::string(9000, 'x') + "\n");
  auto line = read_reply_line(fds_[0], 9000);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), 9000u);
}

TEST_F(SocketPair, SendPastTheDeadlineFails) {
  // Nobody reads the other end: the request fills the socket's buffers and stalls.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  auto sent = send_all(fds_[0], std::string(std::size_t{64} << 20, 'x'), deadline);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "the server did not take the request in time");
}

// A read's bound starts when the read does: bytes that arrived while the caller was away (its
// output blocked on a paused pager) are taken even with no time left to wait, and only a
// socket that stays empty for the whole bound fails.
TEST_F(SocketPair, ReadWaitsFromItsOwnStart) {
  using std::chrono::milliseconds;
  ASSERT_TRUE(send_all(fds_[1], "{\"a\":1}\n"));
  std::this_thread::sleep_for(milliseconds(300));
  char buffer[64];
  auto waiting = read_some(fds_[0], buffer, sizeof buffer, milliseconds(0), false);
  ASSERT_TRUE(waiting) << waiting.error().message();
  EXPECT_EQ(std::string_view(buffer, *waiting), "{\"a\":1}\n");

  const auto start = std::chrono::steady_clock::now();
  auto silent = read_some(fds_[0], buffer, sizeof buffer, milliseconds(200), false);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "the server's reply stalled: nothing arrived in time");
  EXPECT_GE(took, milliseconds(200));
}

TEST_F(SocketPair, ReadTimeoutIsAFailure) {
  timeval tv{};
  tv.tv_usec = 100000;
  ASSERT_EQ(::setsockopt(fds_[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  auto line = read_reply_line(fds_[0]);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message(), "Resource temporarily unavailable (os error 11)");
}

TEST(ParseJsonStrict, RepeatedKeysAnywhereFail) {
  auto nested = parse_json_strict(R"({"result":{"a":1,"b":[{"c":1,"c":2}]}})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().display(), "JSON error: duplicate field `c`");
  auto siblings = parse_json_strict(R"([{"c":1},{"c":2}])");
  ASSERT_TRUE(siblings);
  EXPECT_EQ(*siblings, nlohmann::json::parse(R"([{"c":1},{"c":2}])"));
}

TEST(ParseJsonStrict, ReaderErrorsLoseTheLibraryTag) {
  for (const char* text : {R"({"a":1} {"b":2})", "", "{\"a\":"}) {
    SCOPED_TRACE(text);
    auto value = parse_json_strict(text);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind(), zorvid_core::Error::Kind::Json);
    EXPECT_EQ(value.error().payload().rfind("parse error at line 1, column ", 0), 0u)
        << value.error().payload();
  }
}

TEST(ParseJsonStrict, BuildsTheSameValueAsTheLibrary) {
  const char* text =
      R"({"matches":[{"file":"a","spans":[[0,1],[2,3]],"x":null,"f":1.5,"n":-2}],"e":{},"z":[]})";
  auto value = parse_json_strict(text);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, nlohmann::json::parse(text));
}

TEST(ReplyResult, ErrorIsReadBeforeResult) {
  struct Case {
    const char* name;
    const char* reply;
    const char* error;  // nullptr: the result is {"x":1}
  };
  const Case cases[] = {
      {"result", R"({"id":1,"jsonrpc":"2.0","result":{"x":1}})", nullptr},
      {"error with a message", R"({"error":{"code":-32602,"message":"bad"},"id":1})",
       "server error: bad"},
      {"error and result", R"({"error":{"code":1,"message":"first"},"result":{"x":1}})",
       "server error: first"},
      {"message that is not text", R"({"error":{"code":1,"message":7}})",
       "server error: unknown error"},
      {"error that is not an object", R"({"error":"boom"})", "server error: unknown error"},
      {"no result", R"({"id":1,"jsonrpc":"2.0"})", "no result here"},
      {"not an object", R"([1,2])", "no result here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = reply_result(nlohmann::json::parse(c.reply), "no result here");
    if (c.error == nullptr) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, nlohmann::json::parse(R"({"x":1})"));
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
}

}  // namespace
}  // namespace zorvid::serve
