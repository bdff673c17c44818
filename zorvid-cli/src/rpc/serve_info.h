// serve_info.h: the index server's discovery record ("serve.json" in the index directory) and
// the client side of the server's JSON-RPC exchange: deciding whether a record may be trusted,
// connecting to the loopback port it announces, the request line, reading one bounded reply
// line and reading the reply envelope; whether a server holds the directory is read from its lock
// file (server_lock.h), and where the lock does not show the holder's port, from the answer of
// the record's server (identify_server). The search client, the --files listing and `zorvid
// status` use it; the server writes the record while it runs and removes it when it stops.
//
// Nothing here keeps state; every function may run on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mapped_file.h"
#include "rpc/server_lock.h"
#include "sys/app_error.h"

namespace zorvid::serve {

inline constexpr const char* kServerInfoFile = "serve.json";

// The largest reply line a client reads; a longer one is a failed request, not an allocation
// that grows without bound.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 30;

// What ServerInfo::load saw of the record file, taken from the descriptor it read through.
struct RecordFile {
  std::filesystem::path path;
  bool regular = false;
  std::uint32_t owner_uid = 0;
  std::uint32_t mode = 0;  // st_mode permission bits
};

// The discovery record of a running server: its process id and the TCP port on 127.0.0.1 on
// which it accepts connections. Clients use only the port; the pid is for people.
struct ServerInfo {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::optional<RecordFile> file;  // set by load(): whom the record belongs to

  // Reads index_dir/serve.json whole and parses it. Io when it cannot be read (a missing file
  // included) or is not UTF-8; Json when it is neither an object with integer members "pid"
  // (u32) and "port" (u16) nor an array of exactly those two integers in that order, when a
  // member is given twice, or when anything but white space follows the value. Other members
  // are ignored. It neither connects nor looks at the process.
  static zorvid_core::Result<ServerInfo> load(const std::filesystem::path& index_dir);

  // The record from its text, as load() reads it; `file` stays absent.
  static zorvid_core::Result<ServerInfo> parse(std::string_view text);

  // Removes index_dir/serve.json; any failure (a file already gone) is ignored.
  static void cleanup(const std::filesystem::path& index_dir);
};

// What a client can tell of a server of index_dir, by what every process that can open the
// directory sees alike: the lock file (server_lock.h), the record and, where those two leave it
// open, the answer of the record's server (identify_server).
struct ServerPresence {
  enum class Kind {
    // No server holds the directory: a record there was left by a server that ended without
    // removing it (killed, or stopped by SIGTERM), or came with a copy of the directory (a
    // plain copy, or a hard-linked one whose lock a server of the original holds).
    None,
    // A server holds the directory and listens on the port `record` announces: the port its
    // lock's mark names, or one whose server showed in its own answer that it serves index_dir.
    Live,
    // A server of index_dir holds it and listens nowhere yet (its mark names no port): it has
    // taken in nothing the index on disk lacks.
    Starting,
    // The lock is held exclusively and nothing shows the port of its holder: no mark (a server
    // of an earlier release, which writes none, or one whose mark was erased), the mark of
    // another directory in a file of index_dir's alone (left by an earlier holder), a mark
    // whose port the record does not name, or no record that reads; and the record's server, where
    // identify_server asked it, did not show that it serves index_dir. The holder may be a
    // server of index_dir that has taken in changes the index on disk lacks.
    Unproven,
    // The lock cannot be examined here (another user's) while a record is there: a server may
    // hold the directory, or none.
    Possible,
  };
  // What the record's server said of the index directory it serves.
  enum class Answer {
    NotAsked,        // find_server asks nothing; nor does identify_server unless Unproven
    NoAnswer,        // not trusted, silent, refused or unusable: `why` says which
    NoDirectory,     // it answers without naming one, as servers of earlier releases answer
    ThisDirectory,   // index_dir itself (Live)
    OtherDirectory,  // another one: its record is not the lock holder's
  };
  Kind kind = Kind::None;
  std::optional<ServerInfo> record;  // Live; Starting, Unproven and Possible where it reads
  std::string why;  // Starting, Unproven, Possible: why no port can be taken ("not announced yet")
  LockProbe lock;   // what serve.lock said
  Answer answer = Answer::NotAsked;
  std::optional<nlohmann::json> status;  // the "status" result it answered with, if any
};

// The presence of a server of index_dir. Takes no lock that a starting server could meet for
// longer than a moment, reads no process's /proc entries (a pid means nothing in another pid
// namespace), and connects to nothing.
ServerPresence find_server(const std::filesystem::path& index_dir);

// The member of a server's "status" result that names the index directory it serves:
// {"device":D,"inode":I,"path":P}, the identity every process sees alike (DirIdentity) and its
// path for people. Servers of earlier releases do not send it.
inline constexpr const char* kServedDirMember = "index_dir";

struct ServedDir {
  DirIdentity identity;
  std::string path;
};

// The kServedDirMember of a "status" result; nothing when it is missing or is not an object of
// the unsigned integers "device" and "inode" (a missing or mistyped "path" reads as empty).
std::optional<ServedDir> served_dir(const nlohmann::json& status_result);

// How long identify_server waits on the record's server at each step: a working server
// answers a "status" request at once, and no client waits long on a silent port.
inline constexpr std::chrono::milliseconds kIdentifyWait = std::chrono::seconds(5);

// `presence` (find_server of index_dir) once the record's server is asked which index directory
// it serves, where the presence is Unproven and its record reads: one "status" request
// (check_trusted first, as for any request; connecting, sending and each read bounded by
// `wait`; a server with no descriptor to spare asked again as attempt_until_admitted does).
// Live when the answer names index_dir's identity. None when it names another directory while
// the lock is held without a mark and linked from another directory as well: that directory's
// server holds it (a hard-linked copy of a served directory, the mark erased). Otherwise
// Unproven still, with what the server said and why. Any other presence is returned as it is.
ServerPresence identify_server(const std::filesystem::path& index_dir, ServerPresence presence,
                               std::chrono::milliseconds wait = kIdentifyWait);

// The member of a server's "status" result that names the source root it serves, in the form
// of kServedDirMember. The index on disk may record another root (another tree's build put into
// the directory under the running server); what the server answers for is this one. Servers of
// earlier releases do not send it.
inline constexpr const char* kServedRootMember = "root";

// The kServedRootMember of a "status" result, read as served_dir reads its member.
std::optional<ServedDir> served_root(const nlohmann::json& status_result);

// The root the server of `presence` serves, as it says it: the root its lock's mark names (a
// mark for index_dir, Live or Starting), else the kServedRootMember of the "status" answer
// identify_server got. Nothing where it says neither (a server of an earlier release, or one
// not asked).
std::optional<DirIdentity> served_root_identity(const ServerPresence& presence);

// The root the record's server of `presence` serves, with its path: from the "status" answer
// identify_server got, else asked now as identify_server asks (bounded by `wait` at each step;
// the answer is kept in `presence.status`). Nothing where there is no record, no answer, or an
// answer that does not name it.
std::optional<ServedDir> ask_served_root(ServerPresence& presence,
                                         std::chrono::milliseconds wait = kIdentifyWait);

// The MarkedHolderProof (server_lock.h) for the holder of index_dir's lock file that its mark
// says is the server of another directory, `mark.dir`: the server that index_dir's record names
// is asked, as identify_server asks it (bounded by `wait` at each step), and its own "status"
// answer names that very directory, while the lock file under that directory's own name (where
// the path it answers leads there) is not one it holds marked with its port. A server holds one
// lock file only: where it holds that directory's own, the holder of index_dir's is another
// process (a server of an earlier release, whose record, written once it listens, has not yet
// replaced the one that came with the copy). No record, no answer, an answer naming no directory
// (an earlier release's) or another one, are no proof.
bool held_by_marked_directory_server(const std::filesystem::path& index_dir, const LockMark& mark,
                                     std::chrono::milliseconds wait = kIdentifyWait);

// The record of a Live server of index_dir: what every client reads before it talks to a
// server. Nothing otherwise, without a message.
std::optional<ServerInfo> load_live_server(const std::filesystem::path& index_dir);

// Removes index_dir/serve.json when it is a left-over record of this program: a regular file of
// the effective user that reads as a server's record (zorvid_core::foreign_index_entry with
// contents), while no server of index_dir holds the directory's serve.lock. A lock file shared
// with another directory (a hard-linked copy), or held by another directory's server
// (held_by_marked_directory_server), is first replaced by one of index_dir's own
// (replace_shared_lock_file), so a record that came with the copy goes as well. The lock is
// held shared while the record is judged and removed, so that no server starting meanwhile
// writes its own record in between. A file that does not read as a record, and any record
// while a server of index_dir holds (or may hold) the lock, stay as they are. Returns whether a
// record was removed.
bool remove_left_over_record(const std::filesystem::path& index_dir);

// Whether a client may talk to the server a record announces. Anyone who can write the index
// directory can plant a record, and anyone on the machine can listen on a loopback port, so
// the client sends its patterns only to a server of its own user:
// - the record was read by load() from a regular file owned by the effective user and not
//   writable by group or others;
// - the listening socket that receives connections to 127.0.0.1 on port `info.port` (bound to
//   127.0.0.1 or to any address, IPv4 or dual-stack IPv6) belongs to the effective user, as
//   the kernel answers for that one socket (socket_owner.h). Where sock_diag is unavailable,
//   some such listener must exist and every one must belong to the effective user, as the uid
//   column of /proc/net/tcp and tcp6 says.
// Fails with a message naming the reason. Both clients and `status` check through this one
// function (connect_to_server calls it).
AppResult<void> check_trusted(const ServerInfo& info);

// The listener test of check_trusted without sock_diag, over the texts of /proc/net/tcp and
// /proc/net/tcp6 (an empty tcp6 text when IPv6 is absent), for `uid`.
AppResult<void> check_listener_owner(std::string_view proc_net_tcp, std::string_view proc_net_tcp6,
                                     std::uint16_t port, std::uint32_t uid);

// check_trusted, then a TCP connection to 127.0.0.1:info.port. With `timeout`, each read and
// write (and the connect itself) gives up after that long; without it they may block for
// ever. Socket failures carry the system's text ("Connection refused (os error 111)").
AppResult<zorvid_core::ScopedFd> connect_to_server(
    const ServerInfo& info, std::optional<std::chrono::milliseconds> timeout);

// How long one read of a reply waits for the server's bytes. The time counts only while the
// client waits on the server: a client that stops reading for a while (its output goes to a
// paused pager) has its next read waiting this long again.
inline constexpr std::chrono::milliseconds kReplyReadTimeout = std::chrono::seconds(300);

// kReplyReadTimeout, or the bound the test build of the program installed.
std::chrono::milliseconds reply_read_timeout();

// For the test build only (it installs it from its environment before anything runs): a
// shorter bound on each read, so that tests of silent servers and paused clients take seconds.
void install_reply_read_timeout(std::chrono::milliseconds timeout) noexcept;

// A point in time by which an exchange step must be done; none waits for ever.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The compact request {"id":1,"jsonrpc":"2.0","method":M,"params":P} followed by "\n", keys in
// ascending order; without `params` the member is left out. Fails when a text inside `params`
// is not valid UTF-8 (sending a repaired pattern would search for something else).
AppResult<std::string> request_line(std::string_view method, const nlohmann::json* params);

// Writes all of `bytes` to the socket (no SIGPIPE); the system's text on failure, and
// "the server did not take the request in time" when `deadline` passes first.
AppResult<void> send_all(int fd, std::string_view bytes, Deadline deadline = std::nullopt);

// Reads what has arrived of a reply, up to `capacity` bytes: the count, 0 at the end of the
// stream, the system's text on failure, or, when nothing arrives within `wait` from this call
// (bytes already waiting are taken however late the call comes), "the server's reply did not
// arrive in time" (`first`: nothing of the reply has come yet) or "the server's reply stalled:
// nothing arrived in time". Without `wait` it waits for ever.
AppResult<std::size_t> read_some(int fd, char* buffer, std::size_t capacity,
                                 std::optional<std::chrono::milliseconds> wait, bool first);

// Reads one line through an 8192-byte buffer: up to and without its "\n", or up to the end of
// the stream. A read failure carries the system's text; a line longer than `max_bytes` fails
// with "server reply is longer than {max_bytes} bytes". Each read waits up to `wait` (read_some):
// a reply that keeps coming is never cut off.
AppResult<std::string> read_reply_line(
    int fd, std::size_t max_bytes = kMaxReplyBytes,
    std::optional<std::chrono::milliseconds> wait = std::nullopt);

// Parses one JSON text strictly: a key repeated in any object fails with "duplicate field
// `{key}`", text after the value (other than white space) fails, and the JSON reader's own
// descriptions lose their "[json.exception...]" tag. Json errors.
zorvid_core::Result<nlohmann::json> parse_json_strict(std::string_view text);

// One request on a new connection (connect_to_server), its reply line read and parsed
// strictly; the connection is closed on return. `timeout` bounds connecting, sending the
// request, and each read of the reply: a reply that keeps arriving is read to its end, one
// that stops for `timeout` fails.
AppResult<nlohmann::json> call(const ServerInfo& info, const std::string& request,
                               std::optional<std::chrono::milliseconds> timeout);

// The one line a server sends on a connection it has no descriptor to spare for, before it
// closes it: {"error":{"code":kNoDescriptorCode,"message":kNoDescriptorToSpare},"id":null,
// "jsonrpc":"2.0"}. It comes first on the connection, often before the request has arrived.
inline constexpr std::int32_t kNoDescriptorCode = -32001;
inline constexpr const char* kNoDescriptorToSpare =
    "the server has no descriptor to spare for another connection; try again once one closes";

// Whether `reply` is that refusal (the same code answers other requests "not ready", so the
// message decides).
bool refused_for_want_of_a_descriptor(const nlohmann::json& reply);

// How long a client refused for want of a descriptor goes on asking. Connections close all the
// time and the server takes the next one as soon as one has; past this the client goes on
// without the server.
inline constexpr std::chrono::milliseconds kConnectionWait = std::chrono::seconds(3);

// One request on a new connection: its reply, or why there is none.
using Attempt = std::function<AppResult<nlohmann::json>()>;

// Makes `attempt` and, while its reply is the refusal, makes it again after a pause (50 ms,
// doubling up to 400 ms) until kConnectionWait has passed since the first. Returns the last
// outcome: still the refusal when no attempt was admitted.
AppResult<nlohmann::json> attempt_until_admitted(const Attempt& attempt);

// After sending the request failed: the refusal, when that is what the server sent before it
// closed the connection (it may have closed it before the request arrived). Reads only what
// has arrived, waiting at most 100 ms for the rest of its line.
std::optional<nlohmann::json> refusal_sent_before_closing(int fd);

// The "result" of a reply, reading "error" first: a reply with "error" fails with "server
// error: {}" and its "message" when that is a text, else "unknown error"; a reply without
// "result" fails with `no_result_message`. "id" and "code" are not read.
AppResult<nlohmann::json> reply_result(nlohmann::json reply, std::string_view no_result_message);

}  // namespace zorvid::serve
