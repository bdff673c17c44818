/*
 * Finds the server that holds an index directory, decides how far its record can be relied on, and
 * exchanges one JSON line with it over 127.0.0.1. A lock probe comes first, then the record file
 * is loaded and compared with the mark in the lock; where these leave doubt, the server is asked
 * for its status and the directory it names is compared by identity. Every request goes through
 * check_trusted before a socket is connected, then through send_all, read_reply_line and the
 * strict JSON parser. ServerPresence carries the findings from step to step, so find_server has to
 * run before identify_server.
 */
#include "rpc/serve_info.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "index/dir_entries.h"
#include "rpc/socket_owner.h"
#include "text/encoding.h"

namespace zorvid::serve {

namespace fs = std::filesystem;
using zorvid_core::Error;
using zorvid_core::Result;
using zorvid_core::ScopedFd;

namespace {

// A discovery record is a few dozen bytes; a larger file is not one the server wrote.
constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 20;
// Besides sizing the read chunks, this is the longest line refusal_sent_before_closing accepts.
constexpr std::size_t kReadBuffer = 8192;

// The JSON library starts its messages with a bracketed tag, so "[json.exception.parse_error.101]
// parse error at ..." becomes "parse error at ...". Text without a leading bracket, or without "]
// " after it, comes back unchanged.
std::string strip_exception_tag(const std::string& what) {
  if (!what.empty() && what.front() == '[') {
    const std::size_t close = what.find("] ");
    if (close != std::string::npos) return what.substr(close + 2);
  }
  return what;
}

// Builds a DOM like nlohmann's own SAX parser, but refuses a key repeated within one object:
// the library would otherwise keep the last value silently.
class StrictDomBuilder {
 public:
  using json = nlohmann::json;

  // The parser calls one of these handlers per event, and a false return stops it. Scalars are
  // never refused here; only binary values, repeated keys and syntax errors end the parse.
  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  // JSON text has no binary values, but the library's handler interface demands the method.
  bool binary(json::binary_t&) {
    error_ = "unexpected binary value";
    return false;
  }
  bool start_object(std::size_t) {
    // The empty container is put into its parent first and filled in place, so the stack holds
    // pointers into the tree and closing a container is just a pop.
    json* slot = place(json(json::value_t::object));
    stack_.push_back(slot);
    return true;
  }
  // Inserts the key with a null value at once and remembers the slot for the value that follows.
  // In {"pid":1,"pid":2} the second "pid" finds its entry taken and the parse stops.
  bool key(json::string_t& k) {
    // The object holds every key read so far: each is inserted when it is read.
    auto [it, inserted] = stack_.back()->get_ref<json::object_t&>().try_emplace(std::move(k));
    if (!inserted) {
      // The name is taken from the stored entry, since `k` has been passed on as an rvalue.
      error_ = "duplicate field `" + it->first + "`";
      return false;
    }
    member_ = &it->second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    json* slot = place(json(json::value_t::array));
    stack_.push_back(slot);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // A syntax error found by the library ends up in the same error_ as a repeated key, so the
  // caller has one place to look.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = strip_exception_tag(e.what());
    return false;
  }

  const std::string& error() const { return error_; }
  // Moves the tree out, so it can be called once, after a successful parse.
  json take() { return std::move(root_); }

 private:
  bool put(json value) {
    place(std::move(value));
    return true;
  }
  // Stores a value where the parse currently stands, as the root, the next array element or the
  // value of the last key, and returns its address. An array grows only while it is on top of the
  // stack, when no pointer to one of its elements is still stacked, so a reallocation leaves no
  // stacked pointer dangling.
  json* place(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(value));
      return &parent->back();
    }
    *member_ = std::move(value);
    return member_;
  }

  json root_;
  // The open containers, outermost first. The pointers lead into root_, so the builder must stay
  // where it is during a parse.
  std::vector<json*> stack_;
  // The slot of the key read last. A nested object overwrites it, which does no harm because the
  // outer object reads another key before its next value.
  json* member_ = nullptr;
  std::string error_;
};

// Reads from the descriptor's current position to end of file. Exactly max_bytes bytes are
// accepted and one more is an error; the descriptor stays open and belongs to the caller.
Result<std::string> read_whole(int fd, std::size_t max_bytes, const fs::path& path) {
  std::string text;
  std::array<char, kReadBuffer> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(Error::io_errno(errno));
    }
    if (n == 0) return text;
    // Checked before appending, so the text never grows past the limit.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
      return unexpected(
          Error::io(path.string() + " is larger than " + std::to_string(max_bytes) + " bytes"));
    }
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
}

// Takes only numbers the parser stored as unsigned integers: 7 passes, while -7, 7.0 and "7" give
// nullopt.
std::optional<std::uint64_t> unsigned_value(const nlohmann::json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

// A missing member and one of the wrong type both give nullopt; a caller that must tell them apart
// checks for the member first, as ServerInfo::parse does.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  return unsigned_value(*it);
}

// The kernel prints an address as its 32-bit words in host order, "%08X" each.
std::string proc_address(const std::uint8_t* bytes, std::size_t size) {
  // On a little-endian machine the bytes 127, 0, 0, 1 form the word 0x0100007F and print as
  // "0100007F"; a big-endian one prints "7F000001". Copying each word with memcpy follows the host
  // order without needing aligned bytes.
  std::string out;
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes + i, 4);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", word);
    out += hex;
  }
  return out;
}

// Local addresses on which a listener receives connections made to 127.0.0.1.
std::vector<std::string> loopback_reachable_addresses(bool v6) {
  std::vector<std::string> out;
  if (!v6) {
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    const std::uint8_t any[4] = {0, 0, 0, 0};
    out.push_back(proc_address(loopback, 4));
    out.push_back(proc_address(any, 4));
  } else {
    // "::" (dual-stack unless IPV6_V6ONLY, which /proc does not show) and the v4-mapped forms.
    std::uint8_t any[16] = {};
    std::uint8_t mapped_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    std::uint8_t mapped_any[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    out.push_back(proc_address(any, 16));
    out.push_back(proc_address(mapped_loopback, 16));
    out.push_back(proc_address(mapped_any, 16));
  }
  return out;
}

// The kernel prints the TCP state as two hex digits, and LISTEN is state 10.
constexpr std::string_view kListenState = "0A";

// Gathers the findings of both tables. The two fields can be set together, when listeners of
// different users match the port; check_listener_owner then lets the foreign one decide.
struct ListenerScan {
  bool found = false;
  std::optional<std::uint32_t> foreign_uid;
};

void scan_listeners(std::string_view table, bool v6, std::uint16_t port, std::uint32_t uid,
                    ListenerScan& scan) {
  const std::vector<std::string> addresses = loopback_reachable_addresses(v6);
  char port_hex[5];
  // Ports appear as four uppercase hex digits, so 8080 is looked for as "1F90" and 80 as "0050".
  std::snprintf(port_hex, sizeof port_hex, "%04X", static_cast<unsigned>(port));
  std::istringstream lines{std::string(table)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, owner;
    // The uid is the eighth column. The table's heading line also has enough words to get past
    // this test, but its state column reads "st" and the next check drops it.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner)) {
      continue;
    }
    if (state != kListenState) continue;
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos || local.substr(colon + 1) != port_hex) continue;
    const std::string address = local.substr(0, colon);
    bool reachable = false;
    for (const std::string& a : addresses) reachable = reachable || a == address;
    if (!reachable) continue;
    std::uint64_t owner_uid = 0;
    // A 32-bit uid has at most ten digits, and ten digits cannot overflow the 64-bit sum.
    bool digits = !owner.empty() && owner.size() <= 10;
    for (char c : owner) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      owner_uid = owner_uid * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!digits) continue;
    if (owner_uid != uid) {
      scan.foreign_uid = static_cast<std::uint32_t>(owner_uid);
    } else {
      scan.found = true;
    }
  }
}

// Returns the whole table as text. With `optional`, a file that does not exist reads as an empty
// table, which holds no listeners; any other failure to open it is still an error.
AppResult<std::string> read_proc_table(const char* path, bool optional) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (optional && errno == ENOENT) return std::string();
    return unexpected(
        AppError(std::string("cannot read ") + path + ": " + zorvid_core::os_error_text(errno)));
  }
  ScopedFd owner(fd);
  auto text = read_whole(fd, std::numeric_limits<std::size_t>::max(), path);
  if (!text) {
    return unexpected(AppError(std::string("cannot read ") + path + ": " + text.error().payload()));
  }
  return std::move(*text);
}

// Sets a receive or send timeout on the socket: 1500 ms becomes 1 second and 500000 microseconds.
// Zero and negative values are raised to the one-microsecond minimum.
bool set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  // A zero timeval would mean "no timeout": the shortest bound is one microsecond.
  const auto micros = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(timeout).count(), 1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(micros / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Waits until `fd` is ready for `events`: 0, the errno of a failed poll, or ETIMEDOUT when it
// is not ready by `deadline`. The socket is asked at least once, so that bytes already waiting
// are taken however late the call comes. Without a deadline there is nothing to wait for: the
// call that follows blocks by itself.
int wait_ready(int fd, short events, const Deadline& deadline) {
  if (!deadline) return 0;
  for (;;) {
    // Rounded up to whole milliseconds, so that with 0.4 ms left poll waits 1 ms instead of
    // spinning with a zero wait until the deadline.
    const auto left = std::max<std::int64_t>(
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now())
            .count(),
        0);
    pollfd p{fd, events, 0};
    // poll takes an int, so a longer wait is cut to the largest int and the loop goes round for
    // the rest.
    const int n = ::poll(
        &p, 1, static_cast<int>(std::min<std::int64_t>(left, std::numeric_limits<int>::max())));
    // Errors and hang-ups also count as ready; the send or recv that follows reports them.
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return errno;
    // Time is up only when a poll with nothing left to wait for finds nothing. When a longer wait
    // runs out, the loop polls once more.
    if (n == 0 && left == 0) return ETIMEDOUT;
  }
}

// In milliseconds. Zero means none is installed, and reply_read_timeout then uses the default.
// Atomic, so it may be set while other threads read it.
std::atomic<std::chrono::milliseconds::rep> installed_read_timeout{0};

AppResult<void> listener_of_another_user(std::uint16_t port, std::uint32_t uid) {
  return unexpected(AppError("port " + std::to_string(port) +
                             " on 127.0.0.1 is held by another user (uid " + std::to_string(uid) +
                             ")"));
}

AppResult<void> no_listener(std::uint16_t port) {
  return unexpected(AppError("no server listens on 127.0.0.1:" + std::to_string(port)));
}

// Whether index_dir holds a file under `name` (any kind): a record that cannot be read is
// there all the same.
bool entry_present(const fs::path& index_dir, const char* name) {
  // lstat does not follow links, so a symbolic link whose target is gone counts as present.
  struct stat st {};
  return ::lstat((index_dir / name).c_str(), &st) == 0;
}

// Why a record that did not load names no port: none there yet, or one that cannot be read.
std::string unannounced(const zorvid_core::Error& error) {
  if (error.os_error() == ENOENT) return "not announced yet";
  return "its record " + std::string(kServerInfoFile) + " cannot be read (" + error.payload() + ")";
}

// `presence` (its lock marked for index_dir) once the record is read: Live when the record
// announces the port the mark names, Starting while the mark names none.
ServerPresence held_for_this_directory(const fs::path& index_dir, ServerPresence presence) {
  // The mark must exist; find_server calls this only when the lock is held for this directory. The
  // record stays in `presence` even when its port disagrees with the mark, so that identify_server
  // can still ask the server it names. If the mark names port 7000 and the record 7001, the result
  // is Unproven.
  const LockMark& mark = *presence.lock.mark;
  auto record = ServerInfo::load(index_dir);
  if (record) presence.record = std::move(*record);
  if (mark.port == 0) {
    presence.kind = ServerPresence::Kind::Starting;
    presence.why = "not announced yet";
  } else if (!presence.record) {
    presence.kind = ServerPresence::Kind::Unproven;
    presence.why = unannounced(record.error());
  } else if (presence.record->port != mark.port) {
    presence.kind = ServerPresence::Kind::Unproven;
    presence.why = "its record " + std::string(kServerInfoFile) + " names another port than its " +
                   kServerLockFile;
  } else {
    presence.kind = ServerPresence::Kind::Live;
  }
  return presence;
}

// The "status" result of the record's server; nothing, with why in `presence`, when none came.
std::optional<nlohmann::json> status_of_record_server(ServerPresence& presence,
                                                      std::chrono::milliseconds wait) {
  // Needs presence.record to be set. NoAnswer is written before anything can fail, so each early
  // return leaves it in place with its reason; identify_server replaces it once a usable status
  // has come.
  const ServerInfo& info = *presence.record;
  presence.answer = ServerPresence::Answer::NoAnswer;
  // connect_to_server makes the same check again, but a failure here is reported as "not asked"
  // rather than as a server that did not answer.
  if (auto trusted = check_trusted(info); !trusted) {
    presence.why = "not asked: " + trusted.error().message();
    return std::nullopt;
  }
  auto request = request_line("status", nullptr);
  auto reply = request ? attempt_until_admitted([&] { return call(info, *request, wait); })
                       : AppResult<nlohmann::json>(unexpected(request.error()));
  if (!reply) {
    presence.why = "did not answer: " + reply.error().message();
    return std::nullopt;
  }
  // A refusal can still arrive here, because attempt_until_admitted hands back the last one when
  // its waiting time is over.
  if (refused_for_want_of_a_descriptor(*reply)) {
    presence.why = "with no connection to spare";
    return std::nullopt;
  }
  auto result = reply_result(std::move(*reply), "no result in response");
  if (!result) {
    presence.why = "did not answer usably: " + result.error().message();
    return std::nullopt;
  }
  return std::move(*result);
}

// How people know the directory a server names: its path, else its identity.
std::string named(const ServedDir& dir) {
  if (!dir.path.empty()) return "`" + dir.path + "`";
  return "device " + std::to_string(dir.identity.device) + ", inode " +
         std::to_string(dir.identity.inode);
}

// Whether the server answering on `port`, which says it serves `served`, holds the lock file
// under that directory's own name, marked for it with that port. Nothing is said where the path
// does not lead to the directory it names (another mount namespace's, or gone).
bool holds_lock_of_its_own(const ServedDir& served, std::uint16_t port) {
  // The path is tried first: it must lead to the very directory the server named, by device and
  // inode, before the lock found there says anything about that server.
  if (served.path.empty() || dir_identity(served.path) != served.identity) return false;
  const LockProbe probe = probe_server_lock(served.path);
  return probe.holder == LockProbe::Holder::ThisDir && probe.mark->port == port;
}

}  // namespace

// Judges from the lock and the record alone and sends the server no request. Without a holder the
// presence keeps its default kind; a lock marked for this directory gives Live, Starting or
// Unproven. An unmarked lock is Unproven, which identify_server can settle by asking, and one that
// cannot be examined is at most Possible.
ServerPresence find_server(const fs::path& index_dir) {
  ServerPresence presence;
  presence.lock = probe_server_lock(index_dir);
  switch (presence.lock.holder) {
    case LockProbe::Holder::None:
      return presence;
    case LockProbe::Holder::ThisDir:
      return held_for_this_directory(index_dir, std::move(presence));
    case LockProbe::Holder::OtherDir:
      // The server of the directory that shares the file holds it (a hard-linked copy).
      if (!may_be_held_for_this_directory(presence.lock)) return presence;
      presence.kind = ServerPresence::Kind::Unproven;
      break;
    case LockProbe::Holder::Unmarked:
      presence.kind = ServerPresence::Kind::Unproven;
      break;
    case LockProbe::Holder::Unknown:
      // A server writes its record only once it holds the lock, and removes it when it stops.
      if (!entry_present(index_dir, kServerInfoFile)) return presence;
      presence.kind = ServerPresence::Kind::Possible;
      presence.why = std::string(kServerLockFile) + " cannot be examined: " + presence.lock.why;
      break;
  }
  // Reached by the Unproven and Possible cases. The record is kept when it loads, since it says
  // which port to ask.
  auto record = ServerInfo::load(index_dir);
  if (record) presence.record = std::move(*record);
  // Possible keeps the reason set above, which tells why the lock could not be examined.
  if (presence.kind == ServerPresence::Kind::Unproven) {
    presence.why = record ? "not announced yet" : unannounced(record.error());
  }
  return presence;
}

namespace {

// A member of a "status" result of the form {"device":D,"inode":I,"path":P}.
std::optional<ServedDir> dir_member(const nlohmann::json& status_result, const char* name) {
  // Device and inode are both required, as they make up the identity that gets compared. The path
  // is only for display and for finding the directory again, so it stays empty when absent or not
  // a string.
  if (!status_result.is_object()) return std::nullopt;
  const auto member = status_result.find(name);
  if (member == status_result.end() || !member->is_object()) return std::nullopt;
  const auto device = unsigned_member(*member, "device");
  const auto inode = unsigned_member(*member, "inode");
  if (!device || !inode) return std::nullopt;
  ServedDir dir{{*device, *inode}, {}};
  if (const auto path = member->find("path"); path != member->end() && path->is_string()) {
    dir.path = path->get<std::string>();
  }
  return dir;
}

}  // namespace

std::optional<ServedDir> served_dir(const nlohmann::json& status_result) {
  return dir_member(status_result, kServedDirMember);
}

std::optional<ServedDir> served_root(const nlohmann::json& status_result) {
  return dir_member(status_result, kServedRootMember);
}

// The identity of the root the server works on, without sending a request. The lock's mark is
// preferred, but only when it is marked for this directory and the kind is Live or Starting;
// otherwise a status already fetched from a Live server is used.
std::optional<DirIdentity> served_root_identity(const ServerPresence& presence) {
  const bool marked_here = presence.lock.holder == LockProbe::Holder::ThisDir &&
                           (presence.kind == ServerPresence::Kind::Live ||
                            presence.kind == ServerPresence::Kind::Starting);
  if (marked_here && presence.lock.mark->root) return presence.lock.mark->root;
  if (presence.kind == ServerPresence::Kind::Live && presence.status) {
    if (auto root = served_root(*presence.status)) return root->identity;
  }
  return std::nullopt;
}

// Fetches the status at most once per success: it is stored in `presence`, and later calls reuse
// it. After a failed request nothing is stored, so the next call asks again.
std::optional<ServedDir> ask_served_root(ServerPresence& presence, std::chrono::milliseconds wait) {
  if (!presence.status && presence.record) {
    // Asked on the side: what `presence` says of the lock's holder stays as it is.
    ServerPresence asking;
    asking.record = presence.record;
    presence.status = status_of_record_server(asking, wait);
  }
  if (!presence.status) return std::nullopt;
  return served_root(*presence.status);
}

// Settles an Unproven presence by asking the server its record names; any other kind, or one
// without a record, is returned untouched. A server that names this directory makes it Live. If it
// gives no usable answer, names no directory or names another one, the kind stays Unproven and
// `answer` and `why` tell the cases apart.
ServerPresence identify_server(const fs::path& index_dir, ServerPresence presence,
                               std::chrono::milliseconds wait) {
  if (presence.kind != ServerPresence::Kind::Unproven || !presence.record) return presence;
  presence.status = status_of_record_server(presence, wait);
  if (!presence.status) return presence;
  const std::optional<ServedDir> served = served_dir(*presence.status);
  if (!served) {
    presence.answer = ServerPresence::Answer::NoDirectory;
    presence.why =
        "it does not say which index directory it serves (a server of an earlier release)";
    return presence;
  }
  // Directories are compared by device and inode, so two paths to the same directory match. If
  // this directory's identity cannot be read, the server is not taken to be its own.
  const std::optional<DirIdentity> own = dir_identity(index_dir);
  if (own && served->identity == *own) {
    presence.kind = ServerPresence::Kind::Live;
    presence.answer = ServerPresence::Answer::ThisDirectory;
    presence.why.clear();
    return presence;
  }
  // A lock without a mark, linked from another directory as well, while the record names the
  // server of another directory: the lock is that directory's, held by that server (a
  // hard-linked copy of a served directory, whose server's mark was erased).
  if (presence.lock.holder == LockProbe::Holder::Unmarked && presence.lock.shared) {
    // A fresh presence drops the record and status of the other directory's server, and the caller
    // sees the same kind as for a lock nobody holds.
    return ServerPresence{};
  }
  presence.answer = ServerPresence::Answer::OtherDirectory;
  presence.why = "its record " + std::string(kServerInfoFile) +
                 " names the server of another index directory (" + named(*served) + ")";
  return presence;
}

// True only when the server named by the record in index_dir answers, says it serves the directory
// in `mark`, and does not hold a lock of its own under that directory's path. Anything that cannot
// be established, such as a missing record or no reply, gives false.
bool held_by_marked_directory_server(const fs::path& index_dir, const LockMark& mark,
                                     std::chrono::milliseconds wait) {
  ServerPresence asking;
  auto record = ServerInfo::load(index_dir);
  if (!record) return false;
  asking.record = std::move(*record);
  const std::optional<nlohmann::json> status = status_of_record_server(asking, wait);
  if (!status) return false;
  const std::optional<ServedDir> served = served_dir(*status);
  return served && served->identity == mark.dir &&
         !holds_lock_of_its_own(*served, asking.record->port);
}

// Returns a record only when the lock's mark and the record agree on the port. The server is not
// asked, so a running server behind an unmarked lock also gives nullopt.
std::optional<ServerInfo> load_live_server(const fs::path& index_dir) {
  ServerPresence presence = find_server(index_dir);
  if (presence.kind != ServerPresence::Kind::Live) return std::nullopt;
  return std::move(presence.record);
}

// Deletes the record a stopped server left behind, and returns true only if it was deleted. The
// order matters: the record is checked first, a shared lock file is replaced next, and the unlink
// happens while this function holds the lock.
bool remove_left_over_record(const fs::path& index_dir) {
  const fs::path record = index_dir / kServerInfoFile;
  struct stat st {};
  // Only a regular file of the current effective user qualifies; lstat makes a symbolic link fail
  // the test rather than its target being judged.
  if (::lstat(record.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  if (zorvid_core::foreign_index_entry(index_dir, zorvid_core::kServerRecordFile,
                                       zorvid_core::IndexFileCheck::Contents)) {
    return false;
  }
  // A lock shared with the directory a hard-linked copy came from is that directory's: the copy
  // gets one of its own, which no server holds yet.
  zorvid_core::PublisherPatience patience(zorvid_core::IndexDirLock::kReaderPatience);
  replace_shared_lock_file(index_dir, patience, [&index_dir](const LockMark& mark) {
    return held_by_marked_directory_server(index_dir, mark);
  });
  // Made as the server makes it, should the record have come without it, so that a server
  // starting now meets the shared lock.
  const ScopedFd lock(::open((index_dir / kServerLockFile).c_str(),
                             O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat lock_st {};
  // Opening does not follow a symbolic link or stall on a FIFO, but other kinds of file can still
  // open, so the type is checked on the descriptor.
  if (!lock.valid() || ::fstat(lock.get(), &lock_st) != 0 || !S_ISREG(lock_st.st_mode)) {
    return false;
  }
  // Refused at once while someone holds the lock exclusively, and the record then stays. When
  // granted, it is kept until the function returns, after the unlink, so no one can take the lock
  // exclusively in between.
  if (::flock(lock.get(), LOCK_SH | LOCK_NB) != 0) return false;
  return ::unlink(record.c_str()) == 0;
}

// Reads and parses the record, and notes the owner and mode of the file it came from. Both are
// taken from the open descriptor, so they describe the file whose bytes were read even if the name
// is replaced meanwhile. The errno of a failed open is passed on, as `unannounced` tells a missing
// record by ENOENT.
Result<ServerInfo> ServerInfo::load(const fs::path& index_dir) {
  const fs::path path = index_dir / kServerInfoFile;
  // Non-blocking, so that a FIFO planted under the name cannot stall the client.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return unexpected(Error::io_errno(errno));
  ScopedFd owner(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(Error::io_errno(errno));
  if (!S_ISREG(st.st_mode)) return unexpected(Error::io(path.string() + " is not a regular file"));
  auto text = read_whole(fd, kMaxRecordBytes, path);
  if (!text) return unexpected(text.error());
  if (!zorvid_core::is_valid_utf8(*text)) {
    return unexpected(Error::io("stream did not contain valid UTF-8"));
  }
  auto info = parse(*text);
  if (!info) return info;
  // Only the permission bits of the mode are kept. check_trusted refuses a ServerInfo without this
  // part, so one made by parse alone cannot be used to connect.
  info->file = RecordFile{path, true, static_cast<std::uint32_t>(st.st_uid),
                          static_cast<std::uint32_t>(st.st_mode & 07777)};
  return info;
}

// Accepts {"pid":4321,"port":7700} and the array form [4321,7700]. Other members of an object are
// ignored, a repeated one is an error, and the `file` part is left unset.
Result<ServerInfo> ServerInfo::parse(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return unexpected(value.error());
  std::optional<std::uint64_t> pid;
  std::optional<std::uint64_t> port;
  if (value->is_array()) {
    // The record's two values in field order, process id first.
    if (value->size() != 2) {
      return unexpected(Error::json("invalid length " + std::to_string(value->size()) +
                                    ", expected struct ServerInfo with 2 elements"));
    }
    pid = unsigned_value((*value)[0]);
    port = unsigned_value((*value)[1]);
  } else if (value->is_object()) {
    // Presence is tested apart from the value, so a missing field and one of the wrong type get
    // different messages.
    if (!value->contains("pid")) return unexpected(Error::json("missing field `pid`"));
    if (!value->contains("port")) return unexpected(Error::json("missing field `port`"));
    pid = unsigned_member(*value, "pid");
    port = unsigned_member(*value, "port");
  } else {
    return unexpected(Error::json(std::string("invalid type: ") + value->type_name() +
                                  ", expected struct ServerInfo"));
  }
  ServerInfo info;
  if (!pid || *pid > std::numeric_limits<std::uint32_t>::max()) {
    return unexpected(Error::json("invalid value for `pid`: expected an unsigned 32-bit integer"));
  }
  // Checked before narrowing: port 70000 is refused here, while the cast alone would turn it into
  // 4464.
  if (!port || *port > std::numeric_limits<std::uint16_t>::max()) {
    return unexpected(Error::json("invalid value for `port`: expected an unsigned 16-bit integer"));
  }
  info.pid = static_cast<std::uint32_t>(*pid);
  info.port = static_cast<std::uint16_t>(*port);
  return info;
}

// Failures are ignored, so calling it when the record is already gone does no harm.
void ServerInfo::cleanup(const fs::path& index_dir) {
  std::error_code ignored;
  fs::remove(index_dir / kServerInfoFile, ignored);
}

// Works on the text of the two tables alone. A matching listener of another user decides the
// outcome even if this user has one on the same port too.
AppResult<void> check_listener_owner(std::string_view proc_net_tcp, std::string_view proc_net_tcp6,
                                     std::uint16_t port, std::uint32_t uid) {
  ListenerScan scan;
  scan_listeners(proc_net_tcp, false, port, uid, scan);
  scan_listeners(proc_net_tcp6, true, port, uid, scan);
  if (scan.foreign_uid) return listener_of_another_user(port, *scan.foreign_uid);
  if (!scan.found) return no_listener(port);
  return {};
}

// Makes sure both the record and the listener belong to the current effective user before anything
// is sent. The file's attributes are those noted by ServerInfo::load. The listener's owner is then
// asked from the socket interface; if that gives neither an owner nor a clear "no socket", the
// /proc tables decide.
AppResult<void> check_trusted(const ServerInfo& info) {
  if (!info.file) return unexpected(AppError("the server record was not read from a file"));
  const RecordFile& file = *info.file;
  const std::uint32_t uid = ::geteuid();
  const std::string name = file.path.string();
  if (!file.regular) return unexpected(AppError(name + " is not a regular file"));
  if (file.owner_uid != uid) {
    return unexpected(
        AppError(name + " belongs to another user (uid " + std::to_string(file.owner_uid) + ")"));
  }
  if ((file.mode & (S_IWGRP | S_IWOTH)) != 0) {
    return unexpected(AppError(name + " is writable by group or others"));
  }
  if (auto owners = SocketOwners::open()) {
    const OwnerAnswer listener = owners->loopback_listener(info.port);
    if (listener.kind == OwnerAnswer::Kind::Owner) {
      if (listener.uid != uid) return listener_of_another_user(info.port, listener.uid);
      return {};
    }
    if (listener.kind == OwnerAnswer::Kind::NoSocket) return no_listener(info.port);
  }
  // Only where sock_diag cannot answer: the whole tables of the machine's sockets are read.
  auto tcp = read_proc_table("/proc/net/tcp", false);
  if (!tcp) return unexpected(tcp.error());
  auto tcp6 = read_proc_table("/proc/net/tcp6", true);
  if (!tcp6) return unexpected(tcp6.error());
  return check_listener_owner(*tcp, *tcp6, info.port, uid);
}

// Returns a connected socket owned by the caller. The ownership check runs first, so no connection
// is opened to a listener of another user found there. Without a timeout, connecting may block for
// as long as the system allows.
AppResult<ScopedFd> connect_to_server(const ServerInfo& info,
                                      std::optional<std::chrono::milliseconds> timeout) {
  if (auto trusted = check_trusted(info); !trusted) return unexpected(trusted.error());
  ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return unexpected(AppError::os(errno));
  // Has to come before connect, which the send timeout also covers.
  if (timeout) {
    // SO_SNDTIMEO also bounds connect().
    if (!set_timeout(fd.get(), SO_RCVTIMEO, *timeout) ||
        !set_timeout(fd.get(), SO_SNDTIMEO, *timeout)) {
      return unexpected(AppError::os(errno));
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(info.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return unexpected(AppError::os(errno));
  }
  return fd;
}

// Zero or a negative installed value selects the default.
std::chrono::milliseconds reply_read_timeout() {
  const auto installed = installed_read_timeout.load();
  return installed > 0 ? std::chrono::milliseconds(installed) : kReplyReadTimeout;
}

void install_reply_read_timeout(std::chrono::milliseconds timeout) noexcept {
  installed_read_timeout.store(timeout.count());
}

// Builds a request such as {"id":1,"jsonrpc":"2.0","method":"status"} followed by a newline; a
// null `params` leaves that member out. The compact form escapes line breaks inside strings, so
// the final newline is the only one and can mark the end of the request.
AppResult<std::string> request_line(std::string_view method, const nlohmann::json* params) {
  nlohmann::json request = nlohmann::json::object();
  request["id"] = 1;
  request["jsonrpc"] = "2.0";
  request["method"] = std::string(method);
  if (params != nullptr) request["params"] = *params;
  try {
    // The strict handler throws on text that is not valid UTF-8, which becomes an error here
    // instead of altered text being sent.
    return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return unexpected(AppError("cannot encode the request: " + strip_exception_tag(e.what())));
  }
}

// Sends everything or returns an error; some bytes may have gone out before the error. The
// deadline covers the whole request, not each piece.
AppResult<void> send_all(int fd, std::string_view bytes, Deadline deadline) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // could end the process. With a deadline the send must not block, as that could outlast the time
  // left after poll.
  const int flags = deadline ? MSG_NOSIGNAL | MSG_DONTWAIT : MSG_NOSIGNAL;
  while (!bytes.empty()) {
    if (const int err = wait_ready(fd, POLLOUT, deadline); err == ETIMEDOUT) {
      return unexpected(AppError("the server did not take the request in time"));
    } else if (err != 0) {
      return unexpected(AppError::os(err));
    }
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), flags);
    if (n < 0) {
      // With a deadline, EAGAIN means the socket was not ready after all, so the loop waits again.
      // Without one it comes from the socket's own send timeout and is an error.
      if (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      return unexpected(AppError::os(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Returns the next piece of at most `capacity` bytes, or 0 once the server has closed its side.
// `first` only selects the wording of the timeout error.
AppResult<std::size_t> read_some(int fd, char* buffer, std::size_t capacity,
                                 std::optional<std::chrono::milliseconds> wait, bool first) {
  // The bound starts now: time the caller spent elsewhere since its last read never counts.
  Deadline deadline;
  if (wait) deadline = std::chrono::steady_clock::now() + *wait;
  const int flags = deadline ? MSG_DONTWAIT : 0;
  for (;;) {
    if (const int err = wait_ready(fd, POLLIN, deadline); err == ETIMEDOUT) {
      return unexpected(AppError(first ? "the server's reply did not arrive in time"
                                       : "the server's reply stalled: nothing arrived in time"));
    } else if (err != 0) {
      return unexpected(AppError::os(err));
    }
    const ssize_t n = ::recv(fd, buffer, capacity, flags);
    if (n < 0) {
      if (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      return unexpected(AppError::os(errno));
    }
    return static_cast<std::size_t>(n);
  }
}

// Reads up to the first newline, which is left out, along with any bytes after it in the same
// chunk: "ab\ncd" gives "ab". That suits one reply per connection. `wait` bounds each pause, not
// the whole reply, so with one second, pieces 900 ms apart all arrive in time.
AppResult<std::string> read_reply_line(int fd, std::size_t max_bytes,
                                       std::optional<std::chrono::milliseconds> wait) {
  std::string line;
  std::array<char, kReadBuffer> buf{};
  for (bool first = true;; first = false) {
    auto got = read_some(fd, buf.data(), buf.size(), wait, first);
    if (!got) return unexpected(got.error());
    // A connection closed before a newline yields what has come so far, perhaps nothing; the JSON
    // parser then rejects an empty or cut-off reply.
    if (*got == 0) return line;
    const std::string_view chunk(buf.data(), *got);
    const std::size_t newline = chunk.find('\n');
    const std::string_view part = chunk.substr(0, newline);
    // line.size() never exceeds max_bytes, because this check precedes each append, so the
    // subtraction cannot wrap. The newline does not count towards the limit.
    if (part.size() > max_bytes - line.size()) {
      return unexpected(
          AppError("server reply is longer than " + std::to_string(max_bytes) + " bytes"));
    }
    line.append(part);
    if (newline != std::string_view::npos) return line;
  }
}

// Parses exactly one JSON value: text after it, comments and repeated keys are errors. Used for
// the record file as well as for replies.
Result<nlohmann::json> parse_json_strict(std::string_view text) {
  StrictDomBuilder builder;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json, true, false);
  if (!ok) {
    return unexpected(Error::json(builder.error().empty() ? "invalid JSON" : builder.error()));
  }
  return builder.take();
}

// Recognises the one error reply worth retrying. Both the code and the message must match, so
// another error that shares the code is not taken for it.
bool refused_for_want_of_a_descriptor(const nlohmann::json& reply) {
  if (!reply.is_object()) return false;
  const auto error = reply.find("error");
  if (error == reply.end() || !error->is_object()) return false;
  const auto code = error->find("code");
  const auto message = error->find("message");
  return code != error->end() && code->is_number_integer() && *code == kNoDescriptorCode &&
         message != error->end() && message->is_string() && *message == kNoDescriptorToSpare;
}

// Repeats the attempt while the server answers that it has no descriptor to spare; any other reply
// or a failure is returned at once. Pauses grow from 50 to 100, 200 and then 400 ms. At least one
// attempt is made, and the time attempts take counts towards the limit.
AppResult<nlohmann::json> attempt_until_admitted(const Attempt& attempt) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kFirstPause(50);
  constexpr std::chrono::milliseconds kLongestPause(400);
  const Clock::time_point end = Clock::now() + kConnectionWait;
  for (std::chrono::milliseconds pause = kFirstPause;; pause = std::min(pause * 2, kLongestPause)) {
    AppResult<nlohmann::json> reply = attempt();
    if (!reply || !refused_for_want_of_a_descriptor(*reply)) return reply;
    const Clock::time_point now = Clock::now();
    if (now >= end) return reply;
    // The last pause is cut to end at the limit, so one more attempt follows it before the refusal
    // is returned.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, end - now));
  }
}

// Looks for a refusal the server may have written before it closed the connection without taking
// the request. Anything else, or silence for 100 ms, gives nullopt and the caller reports its own
// send error.
std::optional<nlohmann::json> refusal_sent_before_closing(int fd) {
  auto line = read_reply_line(fd, kReadBuffer, std::chrono::milliseconds(100));
  if (!line) return std::nullopt;
  auto reply = parse_json_strict(*line);
  if (!reply || !refused_for_want_of_a_descriptor(*reply)) return std::nullopt;
  return std::move(*reply);
}

// One request and one reply on a connection of its own, which is closed on return. The timeout is
// applied anew to each stage: connecting, sending the whole request, and each wait for more of the
// reply. The result may still be an error reply, which reply_result sorts out.
AppResult<nlohmann::json> call(const ServerInfo& info, const std::string& request,
                               std::optional<std::chrono::milliseconds> timeout) {
  auto fd = connect_to_server(info, timeout);
  if (!fd) return unexpected(fd.error());
  Deadline deadline;
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
  if (auto sent = send_all(fd->get(), request, deadline); !sent) {
    // A refusal is returned as a normal reply, so attempt_until_admitted can recognise it and try
    // again.
    if (auto refusal = refusal_sent_before_closing(fd->get())) return std::move(*refusal);
    return unexpected(sent.error());
  }
  auto line = read_reply_line(fd->get(), kMaxReplyBytes, timeout);
  if (!line) return unexpected(line.error());
  auto reply = parse_json_strict(*line);
  if (!reply) return unexpected(AppError(reply.error()));
  return std::move(*reply);
}

// Takes the reply by value so the result can be moved out instead of copied. An "error" member
// outranks "result"; without a text message in it, the error reads "unknown error". A reply with
// neither member, or one that is not an object, gives no_result_message.
AppResult<nlohmann::json> reply_result(nlohmann::json reply, std::string_view no_result_message) {
  if (reply.is_object()) {
    const auto error = reply.find("error");
    if (error != reply.end()) {
      std::string message = "unknown error";
      if (error->is_object()) {
        const auto text = error->find("message");
        if (text != error->end() && text->is_string()) message = text->get<std::string>();
      }
      return unexpected(AppError(Error::server(message)));
    }
    const auto result = reply.find("result");
    if (result != reply.end()) return std::move(*result);
  }
  return unexpected(AppError(std::string(no_result_message)));
}

}  // namespace zorvid::serve
