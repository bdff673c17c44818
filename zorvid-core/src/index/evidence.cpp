// The evidence file is read through nlohmann's SAX interface into a plain tree so that a member
// repeated inside one entry can still be refused (a parsed tree keeps only the last), while a
// path given twice keeps its last entry. "c" and "v" are then checked member by member: a bad
// identity or version is dropped, never an error, so one odd entry cannot cost the whole file.
#include "index/evidence.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <vector>

#include "base/blake3.h"
#include "base/mapped_file.h"
#include "text/encoding.h"
#include "index/ondisk.h"

namespace zorvid_core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kEvidenceFile = "filestamps.json";
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Builds a json tree from SAX events; a key repeated inside an object at one of the strict
// depths (bit d of the mask for depth d, the root object being depth 1) fails with
// "duplicate field `{}`".
class StrictTreeBuilder : public nlohmann::json_sax<json> {
 public:
  explicit StrictTreeBuilder(json& root, unsigned strict_depths)
      : root_(root), strict_depths_(strict_depths) {}

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) override {
    // The empty object goes into its parent while the parent is still on top of the stack; only
    // then does its own frame become the top, so that later keys and values land in it.
    json* slot = place(json::object());
    stack_.push_back(Frame{slot, {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    // The stack size is the depth of the object that owns this key, since its frame is already
    // pushed; arrays count as levels too. A mask of 4 has bit 2 set, so only keys read with two
    // frames open are checked. The size test keeps the shift count below 32, and keys are
    // collected only at strict depths.
    if (stack_.size() < 32 && (strict_depths_ >> stack_.size() & 1u) != 0 &&
        !f.keys.insert(k).second) {
      error_ = "duplicate field `" + k + "`";
      // Returning false stops the parser without a parse_error event, so this message is the one
      // that error() reports.
      return false;
    }
    f.pending_key = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    json* slot = place(json::array());
    stack_.push_back(Frame{slot, {}, {}});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; the rest is the useful part.
    if (auto pos = error_.find("] "); pos != std::string::npos) error_.erase(0, pos + 2);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // One open object or array. The pointer leads into the tree under construction and stays good
  // because nothing is added to a parent while its child is open, so the parent's storage does not
  // move.
  struct Frame {
    json* value;
    // The key that the next value of an object is stored under; array frames leave it empty.
    std::string pending_key;
    std::set<std::string> keys;
  };

  // Puts a value where the next one belongs: as the root, at the end of the open array, or under
  // the pending key of the open object. The address returned is the value's place in the tree,
  // which the start events keep in the new frame.
  json* place(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back().value;
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // The lookup creates the member or finds an earlier one, and the assignment replaces it whole.
    // This is how the last of repeated keys wins at depths that are not strict.
    json& slot = top[stack_.back().pending_key];
    slot = std::move(v);
    return &slot;
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }

  json& root_;
  unsigned strict_depths_;
  std::vector<Frame> stack_;
  std::string error_;
};

}  // namespace

Result<json> parse_json_strict(std::string_view text, unsigned strict_depths) {
  json root;
  StrictTreeBuilder builder(root, strict_depths);
  // sax_parse reports failure by its result, and the builder has kept the reason. A partly built
  // root is dropped with the error.
  if (!json::sax_parse(text, &builder)) return unexpected(Error::json(builder.error()));
  return root;
}

std::string json_type_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      // dump adds the quotes and escapes. It throws on invalid UTF-8 by default, which
      // read_file_evidence has ruled out before it parses.
      return "string " + v.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

namespace {

std::string type_text(const json& v) { return json_type_text(v); }

std::optional<std::uint64_t> as_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // The parser delivers non-negative integers as unsigned, so this branch serves signed values
  // from trees built in other ways. Negative numbers, floats such as 3.0 and strings give nothing.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const json& v) {
  // is_number_integer is true for unsigned values as well, hence the second test. An unsigned
  // value is accepted below only up to 2^63 - 1, as the cast could not keep a larger one.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  return std::nullopt;
}

// The members of a record in declaration order, from either its object or its array form.
// Object form: only the named members (each at most once, as the tree keeps one), all required
// ones present. Nothing when the value does not read as the record.
std::optional<std::vector<const json*>> record_members(const json& v,
                                                       std::initializer_list<const char*> names,
                                                       std::size_t required) {
  // A slot stays null when its member is absent. The pointers lead into v, so v must outlive the
  // result.
  std::vector<const json*> out(names.size(), nullptr);
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::size_t i = 0;
      for (const char* n : names) {
        if (it.key() == n) break;
        ++i;
      }
      // One unknown member refuses the whole record.
      if (i == names.size()) return std::nullopt;
      out[i] = &it.value();
    }
  } else if (v.is_array()) {
    // In the array form position decides the member, so only trailing ones can be left out: with
    // six names and five required, 5 or 6 elements pass.
    if (v.size() < required || v.size() > names.size()) return std::nullopt;
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
  } else {
    return std::nullopt;
  }
  // This matters for the object form; an array that passed the length test has filled these slots.
  for (std::size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) return std::nullopt;
  }
  return out;
}

std::optional<VersionTime> read_version_time(const json& v) {
  auto m = record_members(v, {"before_epoch", "seconds", "nanos"}, 3);
  if (!m || !(*m)[0]->is_boolean()) return std::nullopt;
  auto seconds = as_u64(*(*m)[1]);
  auto nanos = as_u64(*(*m)[2]);
  // The range is tested on the 64-bit value before narrowing, so 2^32 is refused rather than
  // wrapped to 0. Values from one billion up still pass here and are refused by to_file_time.
  if (!seconds || !nanos || *nanos > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return VersionTime{(*m)[0]->get<bool>(), *seconds, static_cast<std::uint32_t>(*nanos)};
}

// The time a VersionTime stands for, when its nanoseconds are in range and it fits.
std::optional<FileTime> to_file_time(const VersionTime& t) {
  // A VersionTime is a distance from the epoch plus a direction, while a FileTime counts its
  // nanoseconds forward from a whole second, before the epoch too. The rest converts one into the
  // other.
  if (t.nanos >= kNanosPerSecond) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!t.before_epoch) {
    if (t.seconds > kMax) return std::nullopt;
    return FileTime{static_cast<std::int64_t>(t.seconds), t.nanos};
  }
  if (t.nanos == 0) {
    // The smallest int64 has magnitude 2^63, one more than the largest, so that single value is
    // returned as a constant; negating it after a cast would overflow.
    if (t.seconds > kMax + 1) return std::nullopt;
    return FileTime{t.seconds == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                          : -static_cast<std::int64_t>(t.seconds),
                    0};
  }
  if (t.seconds > kMax) return std::nullopt;
  // The second is rounded down and the nanoseconds count up from it. For 1.25 s before the epoch,
  // seconds 1 and nanos 250000000 become -2 and 750000000. With seconds at kMax the result is
  // exactly the int64 minimum.
  return FileTime{-static_cast<std::int64_t>(t.seconds) - 1,
                  static_cast<std::uint32_t>(kNanosPerSecond - t.nanos)};
}

// Rebuilds a stored version only when it agrees with the mtime and size of its own entry. Any
// misfit gives nothing, and read_file_evidence then keeps the entry without a version.
std::optional<FileVersion> read_version(const json& v, std::uint64_t mtime, std::uint64_t size) {
  // Only five members are required here, so a record without "unix" gets past this call and is
  // refused further down.
  auto m = record_members(v, {"schema", "platform", "size", "modified", "created", "unix"}, 5);
  if (!m) return std::nullopt;
  auto schema = as_u64(*(*m)[0]);
  if (!schema || *schema != 1) return std::nullopt;
  if (!(*m)[1]->is_string() || (*m)[1]->get<std::string>() != "linux") return std::nullopt;
  auto vsize = as_u64(*(*m)[2]);
  if (!vsize || *vsize != size) return std::nullopt;
  auto modified = read_version_time(*(*m)[3]);
  if (!modified) return std::nullopt;
  auto modified_time = to_file_time(*modified);
  if (!modified_time) return std::nullopt;
  // The stamp's mtime is unsigned, so a time before the epoch is compared as 0: seconds of -2
  // match an mtime of 0.
  const std::uint64_t whole =
      modified_time->seconds < 0 ? 0 : static_cast<std::uint64_t>(modified_time->seconds);
  if (whole != mtime) return std::nullopt;
  std::optional<FileTime> created_time;
  // A null creation time is accepted and stays unset, but a malformed one refuses the whole
  // version.
  if (!(*m)[4]->is_null()) {
    auto created = read_version_time(*(*m)[4]);
    if (!created) return std::nullopt;
    created_time = to_file_time(*created);
    if (!created_time) return std::nullopt;
  }
  // The pointer is null when the member is absent, while a JSON null is a value of its own; both
  // must be ruled out before the record is read.
  if ((*m)[5] == nullptr || (*m)[5]->is_null()) return std::nullopt;
  auto u = record_members(*(*m)[5], {"device", "inode", "change_seconds", "change_nanos"}, 4);
  if (!u) return std::nullopt;
  auto device = as_u64(*(*u)[0]);
  auto inode = as_u64(*(*u)[1]);
  auto change_seconds = as_i64(*(*u)[2]);
  auto change_nanos = as_i64(*(*u)[3]);
  if (!device || !inode || !change_seconds || !change_nanos) return std::nullopt;
  // The nanoseconds are held as a signed 64-bit number, so both ends of the range need a test.
  if (*change_nanos < 0 || *change_nanos >= kNanosPerSecond) return std::nullopt;
  FileVersion version;
  version.mtime = mtime;
  version.size = size;
  version.unix_part = UnixVersionPart{*device, *inode, *change_seconds, *change_nanos};
  version.modified = modified_time;
  version.created = created_time;
  return version;
}

// Appends the decimal text of an integer, as std::to_string writes it.
template <typename Integer>
void append_number(std::string& out, Integer value) {
  // The longest 64-bit texts, such as -9223372036854775808, take 20 characters, so to_chars cannot
  // run out of room and its error code is not looked at.
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

// True when the JSON text of `s` is `s` in quotes: printable ASCII without '"' or '\\'.
bool is_plain_json_text(std::string_view s) {
  for (const char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative; the cast makes them compare as
    // large values, so non-ASCII text is left to the JSON library.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

// The member names must match those in read_version_time: record_members refuses an unknown name,
// and the version would be lost on the next read.
void append_version_time(std::string& out, const VersionTime& t) {
  out += "{\"before_epoch\":";
  out += t.before_epoch ? "true" : "false";
  out += ",\"seconds\":";
  append_number(out, t.seconds);
  out += ",\"nanos\":";
  append_number(out, t.nanos);
  out += '}';
}

}  // namespace

ContentId ContentId::from_indexed_bytes(std::string_view bytes) {
  // The domain prefix ties the identity to what decode_for_index produced and to the posting
  // semantics; changing either must change every identity.
  static constexpr char kPrefix[] =
      "zorvid/content-id/v1\0decode_for_index-output\0binary-and-posting-semantics-v2";
  Blake3Hasher hasher;
  // The length is passed explicitly because the prefix contains NUL bytes, at which a C string
  // would end. The subtraction leaves out only the terminating one.
  hasher.update(std::string_view(kPrefix, sizeof kPrefix - 1));
  hasher.update(bytes);
  const Blake3Hash hash = hasher.finalize();
  Bytes id{};
  std::copy_n(hash.begin(), id.size(), id.begin());
  return ContentId(id);
}

std::optional<ContentId> ContentId::parse_hex(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  Bytes bytes{};
  for (std::size_t i = 0; i < 32; ++i) {
    const char c = text[i];
    unsigned nibble;
    if (c >= '0' && c <= '9') {
      nibble = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      // Uppercase digits are refused, so an identity has a single text form, the one to_hex
      // writes.
      nibble = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    // Two digits make a byte, the high half first: for "a7", 'a' sets 0xa0 and '7' then completes
    // it to 0xa7.
    bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] | (i % 2 == 0 ? nibble << 4 : nibble));
  }
  return ContentId(bytes);
}

std::string ContentId::to_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(32);
  for (std::uint8_t b : bytes_) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// Only stamps are filled, so content_id and version find nothing for these paths until
// insert_verified adds them.
FileEvidence FileEvidence::from_stamps(PathMap<FileStamp> stamps) {
  FileEvidence e;
  e.stamps = std::move(stamps);
  return e;
}

void FileEvidence::insert_verified(std::string path, FileStamp stamp,
                                   std::optional<ContentId> content_id,
                                   std::optional<FileVersion> version) {
  // A version that fails any of these tests also removes the stored one, which described an
  // earlier state of the path.
  if (version && version->is_trusted() && version->mtime == stamp.mtime &&
      version->size == stamp.size) {
    versions.insert_or_assign(path, std::move(*version));
  } else {
    versions.erase(path);
  }
  if (content_id) {
    content_ids.insert_or_assign(path, *content_id);
  } else {
    content_ids.erase(path);
  }
  // The stamp goes in last because this call moves the path, which the calls above still had to
  // read.
  stamps.insert_or_assign(std::move(path), stamp);
}

void FileEvidence::insert(std::string path, FileStamp stamp, std::optional<ContentId> content_id) {
  insert_verified(std::move(path), stamp, content_id, std::nullopt);
}

std::optional<FileStamp> FileEvidence::remove(const std::string& path) {
  versions.erase(path);
  content_ids.erase(path);
  auto it = stamps.find(path);
  // The identity and version are gone by now even when the path had no stamp.
  if (it == stamps.end()) return std::nullopt;
  // Copied out first, since erasing the entry ends the life of what the iterator refers to.
  FileStamp stamp = it->second;
  stamps.erase(it);
  return stamp;
}

void FileEvidence::clear() {
  stamps.clear();
  content_ids.clear();
  versions.clear();
}

const FileVersion* FileEvidence::version(const std::string& path) const {
  auto v = versions.find(path);
  if (v == versions.end() || !v->second.is_trusted()) return nullptr;
  auto s = stamps.find(path);
  if (s == stamps.end()) return nullptr;
  // The stamp is compared again on lookup because the maps are open members, and a stamp can be
  // changed there without its version. The pointer returned leads into the map and is good only
  // until that entry is erased.
  if (s->second.mtime != v->second.mtime || s->second.size != v->second.size) return nullptr;
  return &v->second;
}

// Unlike version, this does not consult the stamps: an identity is returned even for a path that
// has none.
std::optional<ContentId> FileEvidence::content_id(const std::string& path) const {
  auto it = content_ids.find(path);
  if (it == content_ids.end()) return std::nullopt;
  return it->second;
}

// The predicate runs separately over each map, up to three times for one path, so it must give the
// same answer each time or the maps would disagree.
void FileEvidence::retain(const std::function<bool(const std::string&)>& keep) {
  std::erase_if(stamps, [&](const auto& kv) { return !keep(kv.first); });
  std::erase_if(content_ids, [&](const auto& kv) { return !keep(kv.first); });
  std::erase_if(versions, [&](const auto& kv) { return !keep(kv.first); });
}

Result<FileEvidence> read_file_evidence(const fs::path& index_dir) {
  const fs::path path = index_dir / kEvidenceFile;
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec || !fs::exists(path, ec)) return FileEvidence{};
  auto read = read_whole_file(path);
  if (!read) return unexpected(Error::io(std::string(kEvidenceFile) + ": " + read.error().payload()));
  const std::string& text = *read;
  if (!is_valid_utf8(text)) return unexpected(Error::io("stream did not contain valid UTF-8"));

  // Bit 2 makes the entry objects strict: {"a":{"size":1,"size":2}} fails as a whole, while a
  // second "a" in the root, at depth 1, replaces the first. Repeats inside "v" lie deeper and keep
  // the last.
  auto parsed = parse_json_strict(text, 1u << 2);
  if (!parsed) return unexpected(parsed.error());
  const json& root = *parsed;
  if (!root.is_object()) {
    return unexpected(Error::json("invalid type: " + type_text(root) + ", expected a map"));
  }
  FileEvidence evidence;
  for (auto it = root.begin(); it != root.end(); ++it) {
    const json& entry = it.value();
    const json* mtime_v = nullptr;
    const json* size_v = nullptr;
    const json* c = nullptr;
    const json* v = nullptr;
    if (entry.is_object()) {
      auto get = [&](const char* name) -> const json* {
        auto f = entry.find(name);
        // Absent members come back as null. The pointers lead into the parsed tree, which lives
        // until the function returns.
        return f == entry.end() ? nullptr : &*f;
      };
      mtime_v = get("mtime");
      size_v = get("size");
      c = get("c");
      v = get("v");
      if (mtime_v == nullptr) return unexpected(Error::json("missing field `mtime`"));
      if (size_v == nullptr) return unexpected(Error::json("missing field `size`"));
    } else if (entry.is_array()) {
      // The positional form is mtime, size, c, v, with the last two optional.
      if (entry.size() < 2 || entry.size() > 4) {
        return unexpected(Error::json("invalid length " + std::to_string(entry.size()) +
                                      ", expected struct EvidenceEntry with 2 to 4 elements"));
      }
      mtime_v = &entry[0];
      size_v = &entry[1];
      if (entry.size() > 2) c = &entry[2];
      if (entry.size() > 3) v = &entry[3];
    } else {
      return unexpected(
          Error::json("invalid type: " + type_text(entry) + ", expected struct EvidenceEntry"));
    }
    // From the stamp's two numbers no error is forgiven: one wrong type fails the whole read,
    // unlike the identity and version below.
    auto mtime = as_u64(*mtime_v);
    if (!mtime) {
      return unexpected(Error::json("invalid type: " + type_text(*mtime_v) + ", expected u64"));
    }
    auto size = as_u64(*size_v);
    if (!size) {
      return unexpected(Error::json("invalid type: " + type_text(*size_v) + ", expected u64"));
    }
    std::optional<ContentId> id;
    // A value that is not a string, or not 32 lowercase hex digits, leaves the identity empty.
    if (c != nullptr && c->is_string()) id = ContentId::parse_hex(c->get_ref<const std::string&>());
    std::optional<FileVersion> version;
    if (v != nullptr && !v->is_null()) version = read_version(*v, *mtime, *size);
    evidence.insert_verified(it.key(), FileStamp{*mtime, *size}, id, std::move(version));
  }
  return evidence;
}

// One pass over the stamps in path order. The texts of paths (and of the platform name) that
// need no escaping are copied as they are; the others go through the JSON library, which
// escapes them and replaces invalid UTF-8 in paths.
std::string render_file_evidence(const FileEvidence& evidence) {
  using Entry = std::pair<const std::string, FileStamp>;
  // The map has no useful order, so pointers to its entries are sorted instead of copies of them.
  // They stay good because the evidence is not changed here. Equal evidence thus gives equal text.
  std::vector<const Entry*> entries;
  entries.reserve(evidence.stamps.size());
  for (const Entry& kv : evidence.stamps) entries.push_back(&kv);
  std::sort(entries.begin(), entries.end(),
            [](const Entry* a, const Entry* b) { return a->first < b->first; });
  std::string out = "{";
  // An estimate of 320 bytes an entry to save reallocations; longer text simply makes the string
  // grow.
  out.reserve(entries.size() * 320 + 2);
  bool first = true;
  for (const Entry* entry : entries) {
    const std::string& path = entry->first;
    const FileStamp& stamp = entry->second;
    if (!first) out += ',';
    first = false;
    if (is_plain_json_text(path)) {
      out += '"';
      out += path;
      out += '"';
    } else {
      // The replace handler matters because a path can hold arbitrary bytes, on which the default
      // handler would throw.
      out += json(path).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    out += ":{\"mtime\":";
    append_number(out, stamp.mtime);
    out += ",\"size\":";
    append_number(out, stamp.size);
    if (auto id = evidence.content_id(path)) {
      out += ",\"c\":\"";
      out += id->to_hex();
      out += '"';
    }
    // The lookup applies the trust and stamp tests, so a version that no longer matches its stamp
    // is left out while the entry itself is still written.
    if (const FileVersion* version = evidence.version(path)) {
      if (auto p = version->persisted()) {
        out += ",\"v\":{\"schema\":";
        append_number(out, p->schema);
        out += ",\"platform\":";
        if (is_plain_json_text(p->platform)) {
          out += '"';
          out += p->platform;
          out += '"';
        } else {
          out += json(p->platform).dump();
        }
        out += ",\"size\":";
        append_number(out, p->size);
        out += ",\"modified\":";
        append_version_time(out, p->modified);
        out += ",\"created\":";
        if (p->created) {
          append_version_time(out, *p->created);
        } else {
          // The member is written even without a value, because read_version requires it to be
          // present and reads null as no creation time.
          out += "null";
        }
        const UnixVersionPart& u = *p->unix_part;
        out += ",\"unix\":{\"device\":";
        append_number(out, u.device);
        out += ",\"inode\":";
        append_number(out, u.inode);
        out += ",\"change_seconds\":";
        append_number(out, u.change_seconds);
        out += ",\"change_nanos\":";
        append_number(out, u.change_nanos);
        // These braces close "unix" and "v"; the one after the block closes the entry.
        out += "}}";
      }
    }
    out += '}';
  }
  out += '}';
  return out;
}

Result<void> write_file_evidence(const FileEvidence& evidence, const fs::path& index_dir) {
  // The text is complete before the file is created, so an exception while rendering leaves an
  // older file as it was.
  const std::string text = render_file_evidence(evidence);
  auto file = FileSink::create(index_dir / kEvidenceFile, 0);
  if (!file) return unexpected(file.error());
  if (auto r =
          file->write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      !r) {
    return r;
  }
  // The result of closing is passed on, so a failure that shows only at that point still reaches
  // the caller.
  return file->close();
}

Result<void> remove_file_evidence(const fs::path& index_dir) {
  // ENOENT counts as success, so the call can be repeated or made before any evidence was written.
  if (::unlink((index_dir / kEvidenceFile).c_str()) != 0 && errno != ENOENT) {
    return unexpected(Error::io_errno(errno));
  }
  return {};
}

}  // namespace zorvid_core
