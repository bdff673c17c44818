// Reading is strict, so it runs on the parser's SAX events rather than on a parsed tree, which
// would keep only one of two equal member names. A small state machine reads one record in
// either form: the object form (members in any order, unknown members skipped whole, a known
// member given twice refused) or the positional form (the members' values in declaration order,
// the last four optional). The events of the "visibility" value are handed to
// PathVisibility's own SAX reader, so its duplicate checks hold inside the record as well.
#include "index/meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/mapped_file.h"
#include "index/ondisk.h"
#include "text/encoding.h"

namespace zorvid_core {
namespace {

// The order of these values is a contract. Each one indexes kFieldNames and seen_ and is also the
// member's position in the positional form. The first kRequiredFields are the ones that must be
// present, and everything before kPostingsStamp can be read by position. A member inserted in the
// middle would shift the meaning of positional records, so new ones belong just before
// kFieldCount.
enum Field : std::size_t {
  kVersionField,
  kNumFiles,
  kNumTrigrams,
  kCreatedAt,
  kUpdatedAt,
  kRootPath,
  kComplete,
  kHiddenComplete,
  kVisibility,
  kFileTableId,
  kPostingsStamp,
  kRootIdentity,
  kFieldCount,
};

// Must stay in the order of Field, with one name for each value. The array's size is fixed by
// kFieldCount, so a forgotten name would leave a null pointer at the end, which member() would
// then compare with a string.
constexpr std::array<const char*, kFieldCount> kFieldNames = {
    "version",    "num_files",     "num_trigrams",   "created_at",
    "updated_at", "root_path",     "complete",       "hidden_complete",
    "visibility", "file_table_id", "postings_stamp", "root_identity"};

// Also the size of the stamp_ buffer, which both number arrays share, so kIdentityNumbers must not
// grow beyond it.
constexpr std::size_t kStampNumbers = 6;
constexpr std::size_t kIdentityNumbers = 4;

// Members of the positional form, which records of earlier versions used: the stamp of the
// postings and the root's identity are read from the object form only.
constexpr std::size_t kPositionalFields = kPostingsStamp;

// Members that must be present, checked in this order.
constexpr std::size_t kRequiredFields = 6;

constexpr const char* kExpectedStruct = "struct IndexMeta";

// The replace handler matters here: with the default one, dump throws on invalid UTF-8, and
// building an error message would itself fail.
std::string quote_json(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string invalid_type(const std::string& what, const char* expected) {
  return "invalid type: " + what + ", expected " + expected;
}

// For example, 31 bytes in file_table_id give "invalid length 31, expected an array of length 32".
std::string invalid_length(std::size_t n, const char* expected) {
  return "invalid length " + std::to_string(n) + ", expected " + expected;
}

// Strips nlohmann's "[json.exception.parse_error.101] " tag; the rest says what and where.
std::string exception_text(const std::string& what) {
  if (!what.empty() && what.front() == '[') {
    const std::size_t close = what.find("] ");
    if (close != std::string::npos) return what.substr(close + 2);
  }
  return what;
}

// One SAX event, as the record reader dispatches it.
struct Event {
  // Integer means a number written with a minus sign, since nlohmann reports other whole numbers
  // as Unsigned. A whole number too large for 64 bits arrives as Float.
  enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, StartObject, StartArray };
  Kind kind;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_value = 0;
  // Borrowed from the parser's callback or from the caller, so it is valid only while that event
  // is being handled. Whatever is to be kept must be copied.
  const std::string* text = nullptr;  // the string, or the float's text

  std::string describe() const {
    switch (kind) {
      case Kind::Null:
        return "null";
      case Kind::Boolean:
        return std::string("boolean `") + (boolean ? "true" : "false") + "`";
      case Kind::Integer:
        return "integer `" + std::to_string(integer) + "`";
      case Kind::Unsigned:
        return "integer `" + std::to_string(unsigned_value) + "`";
      case Kind::Float:
        return "floating point `" + *text + "`";
      case Kind::String:
        return "string " + quote_json(*text);
      case Kind::StartObject:
        return "map";
      case Kind::StartArray:
        return "sequence";
    }
    return "value";
  }
};

// Callbacks are packed into an Event and go through value(), which acts on mode_. Ends and keys
// have their own paths, and so do strings and containers inside the visibility value. A callback
// that returns false stops the parser, and the reason is then held in error_ until take() is
// called.
class MetaReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return value({Event::Kind::Null}); }
  bool boolean(bool v) override { return value({Event::Kind::Boolean, v}); }
  bool number_integer(number_integer_t v) override {
    return value({Event::Kind::Integer, false, v});
  }
  bool number_unsigned(number_unsigned_t v) override {
    return value({Event::Kind::Unsigned, false, 0, v});
  }
  bool number_float(number_float_t, const string_t& text) override {
    return value({Event::Kind::Float, false, 0, 0, &text});
  }
  bool string(string_t& v) override {
    // Goes straight to the nested reader because an Event holds only a const pointer, while this
    // passes on the parser's mutable string. forward_event() therefore refuses String events.
    if (mode_ == Mode::Visibility) return forward([&](auto& r) { return r.string(v); });
    return value({Event::Kind::String, false, 0, 0, &v});
  }
  // JSON text has no binary values. The override exists because the SAX interface requires it.
  bool binary(binary_t&) override { return fail("unexpected binary value"); }
  bool start_object(std::size_t n) override {
    if (mode_ == Mode::Visibility) return forward([&](auto& r) { return r.start_object(n); });
    return value({Event::Kind::StartObject});
  }
  bool start_array(std::size_t n) override {
    if (mode_ == Mode::Visibility) return forward([&](auto& r) { return r.start_array(n); });
    return value({Event::Kind::StartArray});
  }
  bool key(string_t& k) override {
    switch (mode_) {
      case Mode::Visibility:
        return forward([&](auto& r) { return r.key(k); });
      // Names inside a skipped value are not looked at, so repeated ones there are accepted, as
      // are repeated unknown members of the record itself.
      case Mode::Skip:
        return true;
      case Mode::Members:
        return member(k);
      default:
        return fail("unexpected object key");
    }
  }
  bool end_object() override { return end(true); }
  bool end_array() override { return end(false); }
  // Also called for text that follows a finished record, when mode_ is already Done. That is why
  // take() looks at error_ before it looks at the mode.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (!error_) error_ = exception_text(e.what());
    return false;
  }

  // Moves the record out, so call it once, after the parse has ended.
  Result<IndexMeta> take() {
    if (error_) return unexpected(Error::json(*error_));
    if (mode_ != Mode::Done) return unexpected(Error::json("incomplete IndexMeta value"));
    return std::move(meta_);
  }

 private:
  enum class Mode {
    Start,       // before the record's value
    Members,     // object form: a member name or the end of the object
    Elements,    // positional form: an element or the end of the array
    Value,       // the value of field_
    Skip,        // inside a value that is skipped whole
    Visibility,  // inside the visibility value, handed to its own reader
    TableId,     // inside the file_table_id array
    Stamp,       // inside the postings_stamp or root_identity array
    Done,
    Failed,
  };

  // Keeps the first reason if there are several, and returns false so that a handler can end with
  // "return fail(...)" and stop the parser in the same step.
  bool fail(std::string text) {
    if (!error_) error_ = std::move(text);
    mode_ = Mode::Failed;
    return false;
  }

  // Back to the enclosing record after a member's value.
  void value_done() { mode_ = positional_ ? Mode::Elements : Mode::Members; }

  // The name is marked as seen before its value arrives, so a second occurrence is refused even if
  // the first value was null. An unknown name starts a skip at depth 0.
  bool member(const std::string& name) {
    for (std::size_t f = 0; f < kFieldCount; ++f) {
      if (name != kFieldNames[f]) continue;
      if (seen_[f]) return fail("duplicate field `" + name + "`");
      seen_[f] = true;
      field_ = f;
      mode_ = Mode::Value;
      return true;
    }
    skip_depth_ = 0;
    mode_ = Mode::Skip;
    return true;
  }

  // The first event of a value, in whatever position it stands.
  bool value(const Event& e) {
    switch (mode_) {
      case Mode::Start:
        if (e.kind == Event::Kind::StartObject) {
          mode_ = Mode::Members;
          return true;
        }
        if (e.kind == Event::Kind::StartArray) {
          positional_ = true;
          mode_ = Mode::Elements;
          return true;
        }
        return fail(invalid_type(e.describe(), kExpectedStruct));
      case Mode::Elements:
        if (elements_ < kPositionalFields) {
          // The index is taken before the count goes up: the first element gets field_ 0, the
          // version, and elements_ becomes 1. There is no Value mode in between, because the event
          // in hand already is the value.
          field_ = elements_++;
          seen_[field_] = true;
          return field_value(e);
        }
        ++elements_;  // surplus: skipped, counted for the error at the end
        return skip(e);
      case Mode::Value:
        return field_value(e);
      case Mode::Skip:
        return skip(e);
      case Mode::Visibility:
        return forward_event(e);
      case Mode::TableId:
        return table_byte(e);
      case Mode::Stamp:
        return stamp_number(e);
      default:
        return fail("unexpected " + e.describe());
    }
  }

  // Counts open containers. For {"a":[1]} the depth goes to 1 and 2, the number leaves it at 2,
  // and the two ends in end() bring it to 1 and then 0, where the record resumes. A scalar at
  // depth 0 is the whole value, so it ends the skip at once.
  bool skip(const Event& e) {
    mode_ = Mode::Skip;
    if (e.kind == Event::Kind::StartObject || e.kind == Event::Kind::StartArray) {
      ++skip_depth_;
    } else if (skip_depth_ == 0) {
      value_done();
    }
    return true;
  }

  // Runs one event on the nested reader and then asks whether its value is complete. Only that
  // reader knows which closing bracket ends the visibility value, so the check has to follow each
  // event, and mode_ stays Visibility until it succeeds.
  template <typename Call>
  bool forward(Call call) {
    if (!call(visibility_reader_)) {
      return fail(visibility_reader_.error().value_or("invalid visibility value"));
    }
    if (visibility_reader_.done()) {
      auto visibility = visibility_reader_.take();
      if (!visibility) return fail(visibility.error().payload());
      meta_.visibility = std::move(*visibility);
      value_done();
    }
    return true;
  }

  // Carries scalars other than strings. Strings and container starts reach the nested reader from
  // string(), start_object() and start_array(), or from field_value() when they are the first
  // event of the value.
  bool forward_event(const Event& e) {
    switch (e.kind) {
      case Event::Kind::Null:
        return forward([](auto& r) { return r.null(); });
      case Event::Kind::Boolean:
        return forward([&](auto& r) { return r.boolean(e.boolean); });
      case Event::Kind::Integer:
        return forward([&](auto& r) { return r.number_integer(e.integer); });
      case Event::Kind::Unsigned:
        return forward([&](auto& r) { return r.number_unsigned(e.unsigned_value); });
      case Event::Kind::Float:
        // An Event does not keep the numeric value of a float, so the nested reader gets 0 and
        // must rely on the text.
        return forward([&](auto& r) { return r.number_float(0, *e.text); });
      default:
        return fail("unexpected event inside visibility");
    }
  }

  // The upper bound comes from T, while the type argument is used only in messages, so the two
  // must be kept in step. With a 32-bit T, 4294967295 is stored, and 4294967296 gives "invalid
  // value: integer `4294967296`, expected u32".
  template <typename T>
  bool unsigned_field(const Event& e, T& out, const char* type) {
    if (e.kind == Event::Kind::Unsigned) {
      if (e.unsigned_value > std::numeric_limits<T>::max()) {
        return fail("invalid value: " + e.describe() + ", expected " + type);
      }
      out = static_cast<T>(e.unsigned_value);
      value_done();
      return true;
    }
    // A negative number has the right type but lies out of range, so it is reported as an invalid
    // value. A float such as 1.0 is an invalid type even though it is whole.
    if (e.kind == Event::Kind::Integer) {
      return fail("invalid value: " + e.describe() + ", expected " + type);
    }
    return fail(invalid_type(e.describe(), type));
  }

  // There is no conversion: 0, 1 and null are refused like any other value that is not a boolean.
  bool bool_field(const Event& e, bool& out) {
    if (e.kind != Event::Kind::Boolean) return fail(invalid_type(e.describe(), "a boolean"));
    out = e.boolean;
    value_done();
    return true;
  }

  // Takes the first event of the value of field_. Scalars are stored and finished here through
  // value_done(). Arrays of numbers only reset their counter and set a mode, and the result is
  // stored when end() sees the closing bracket.
  bool field_value(const Event& e) {
    switch (field_) {
      case kVersionField:
        return unsigned_field(e, meta_.version, "u32");
      case kNumFiles:
        return unsigned_field(e, meta_.num_files, "u64");
      case kNumTrigrams:
        return unsigned_field(e, meta_.num_trigrams, "u64");
      case kCreatedAt:
        return unsigned_field(e, meta_.created_at, "u64");
      case kUpdatedAt:
        return unsigned_field(e, meta_.updated_at, "u64");
      case kRootPath:
        if (e.kind != Event::Kind::String) return fail(invalid_type(e.describe(), "a string"));
        meta_.root_path = *e.text;
        value_done();
        return true;
      case kComplete:
        return bool_field(e, meta_.complete);
      case kHiddenComplete:
        return bool_field(e, meta_.hidden_complete);
      case kVisibility:
        // Set before the event is forwarded, because a scalar may complete the value at once, and
        // forward() then sets the mode back to that of the record. Setting it afterwards would
        // overwrite that.
        mode_ = Mode::Visibility;
        visibility_reader_ = PathVisibility::SaxReader();
        if (e.kind == Event::Kind::StartObject) {
          // The largest size_t is nlohmann's mark for an unknown member count, which is also what
          // its JSON text parser passes.
          return forward([](auto& r) { return r.start_object(std::size_t(-1)); });
        }
        if (e.kind == Event::Kind::StartArray) {
          return forward([](auto& r) { return r.start_array(std::size_t(-1)); });
        }
        if (e.kind == Event::Kind::String) {
          // The copy gives the call a mutable string, since the event's text is const.
          std::string text = *e.text;
          return forward([&](auto& r) { return r.string(text); });
        }
        return forward_event(e);
      case kFileTableId:
        // Null means the same as leaving the member out: no id. render() writes null when there is
        // none.
        if (e.kind == Event::Kind::Null) {
          meta_.file_table_id.reset();
          value_done();
          return true;
        }
        if (e.kind != Event::Kind::StartArray) {
          return fail(invalid_type(e.describe(), "an array of length 32"));
        }
        table_len_ = 0;
        mode_ = Mode::TableId;
        return true;
      case kPostingsStamp:
        return start_numbers(e, meta_.postings_stamp, "an array of length 6");
      case kRootIdentity:
        return start_numbers(e, meta_.root_identity, "an array of length 4");
      default:
        return fail("unexpected value");
    }
  }

  bool stamp_number(const Event& e) {
    if (e.kind != Event::Kind::Unsigned) return fail(invalid_type(e.describe(), "u64"));
    // Numbers beyond the buffer are dropped but still counted, so the error at the closing bracket
    // names the true length. Seven numbers leave stamp_len_ at 7 and give "invalid length 7".
    if (stamp_len_ < stamp_.size()) stamp_[stamp_len_] = e.unsigned_value;
    ++stamp_len_;
    return true;
  }

  // Counts surplus bytes in the same way as stamp_number(). 256 and -1 are invalid values, while a
  // string or a nested array is an invalid type.
  bool table_byte(const Event& e) {
    if (e.kind == Event::Kind::Unsigned && e.unsigned_value <= 255) {
      if (table_len_ < table_.size())
        table_[table_len_] = static_cast<std::uint8_t>(e.unsigned_value);
      ++table_len_;
      return true;
    }
    if (e.kind == Event::Kind::Unsigned || e.kind == Event::Kind::Integer) {
      return fail("invalid value: " + e.describe() + ", expected u8");
    }
    return fail(invalid_type(e.describe(), "u8"));
  }

  bool end(bool is_object) {
    switch (mode_) {
      case Mode::Visibility:
        return forward([&](auto& r) { return is_object ? r.end_object() : r.end_array(); });
      case Mode::Skip:
        // Reaching 0 means the container that started the skip has closed. Ends at a greater depth
        // belong to values nested in it.
        if (skip_depth_ > 0 && --skip_depth_ == 0) value_done();
        return true;
      case Mode::TableId:
        if (table_len_ != table_.size()) {
          return fail(invalid_length(table_len_, "an array of length 32"));
        }
        meta_.file_table_id = table_;
        value_done();
        return true;
      case Mode::Stamp:
        // Both number arrays are read in the same mode, so field_ tells which one has just closed.
        return field_ == kRootIdentity ? end_identity() : end_stamp();
      case Mode::Members:
        // Reports the first absent member in declaration order, whatever order the input used: an
        // empty object gives "missing field `version`".
        for (std::size_t f = 0; f < kRequiredFields; ++f) {
          if (!seen_[f]) return fail(std::string("missing field `") + kFieldNames[f] + "`");
        }
        mode_ = Mode::Done;
        return true;
      case Mode::Elements:
        // Accepts 6 to 10 elements. Members that were not given keep the defaults of IndexMeta.
        // With 11 elements the last one has been skipped but counted, so the record fails here
        // with "invalid length 11".
        if (elements_ < kRequiredFields || elements_ > kPositionalFields) {
          return fail(invalid_length(elements_, "struct IndexMeta with 10 elements"));
        }
        mode_ = Mode::Done;
        return true;
      default:
        return fail("unexpected end of a value");
    }
  }

  // The start of a member that is null (none) or an array of numbers, which Mode::Stamp reads.
  template <typename Numbers>
  bool start_numbers(const Event& e, std::optional<Numbers>& field, const char* expected) {
    if (e.kind == Event::Kind::Null) {
      field.reset();
      value_done();
      return true;
    }
    if (e.kind != Event::Kind::StartArray) return fail(invalid_type(e.describe(), expected));
    // Only the counter is reset. Old numbers may remain in stamp_ after an earlier array, but the
    // end functions demand an exact length, so each slot they read has been written by the current
    // array.
    stamp_len_ = 0;
    mode_ = Mode::Stamp;
    return true;
  }

  bool end_stamp() {
    if (stamp_len_ != kStampNumbers) {
      return fail(invalid_length(stamp_len_, "an array of length 6"));
    }
    // The order is inode, size and modification time of lookup.bin, then the same for index.bin.
    // render() writes the numbers in this order, so the two must change together.
    meta_.postings_stamp =
        PostingsStamp{{stamp_[0], stamp_[1], stamp_[2]}, {stamp_[3], stamp_[4], stamp_[5]}};
    value_done();
    return true;
  }

  bool end_identity() {
    if (stamp_len_ != kIdentityNumbers) {
      return fail(invalid_length(stamp_len_, "an array of length 4"));
    }
    // Checked before the conversion to bool below, where a 2 would otherwise quietly become false.
    if (stamp_[3] > 1)
      return fail("invalid value: integer `" + std::to_string(stamp_[3]) + "`, expected 0 or 1");
    meta_.root_identity = RootIdentity{stamp_[0], stamp_[1], stamp_[2], stamp_[3] == 1};
    value_done();
    return true;
  }

  Mode mode_ = Mode::Start;
  // Set by the record's first event and not changed afterwards. value_done() uses it to choose the
  // mode to return to.
  bool positional_ = false;
  std::array<bool, kFieldCount> seen_{};
  std::size_t field_ = 0;
  std::size_t elements_ = 0;
  std::size_t skip_depth_ = 0;
  PathVisibility::SaxReader visibility_reader_;
  Blake3Hash table_{};
  std::size_t table_len_ = 0;
  std::array<std::uint64_t, kStampNumbers> stamp_{};
  std::size_t stamp_len_ = 0;
  // Starts from the defaults, which is what optional members keep when the input omits them.
  IndexMeta meta_ = IndexMeta{};
  std::optional<std::string> error_;
};

}  // namespace

IndexMeta IndexMeta::create(std::string root_path, std::uint64_t num_files,
                            std::uint64_t num_trigrams, std::chrono::system_clock::time_point now) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which as an unsigned number would be huge. It
  // is recorded as 0 instead.
  const std::uint64_t stamp = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  IndexMeta meta;
  meta.root_path = std::move(root_path);
  meta.num_files = num_files;
  meta.num_trigrams = num_trigrams;
  meta.created_at = stamp;
  meta.updated_at = stamp;
  return meta;
}

Result<IndexMeta> IndexMeta::parse(std::string_view text) {
  MetaReader reader;
  // The returned bool is not needed, since a failure is already recorded in the reader and take()
  // reports it. Strict mode makes text after the record an error.
  nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                            /*strict=*/true,
                            /*ignore_comments=*/false);
  return reader.take();
}

Result<IndexMeta> IndexMeta::load(const std::filesystem::path& index_dir) {
  const std::filesystem::path path = index_dir / "meta.json";
  struct stat st {};
  // Any failure of stat counts as a missing index, not just an absent file. Errors from reading a
  // file that does exist are passed on as they are.
  if (::stat(path.c_str(), &st) != 0) return unexpected(Error::index_not_found(index_dir.string()));
  auto bytes = read_whole_file(path);
  if (!bytes) return unexpected(bytes.error());
  const std::string_view text = *bytes;
  // The whole text is checked before parsing, so bad bytes anywhere give this one message instead
  // of a parser error.
  if (!is_valid_utf8(text)) return unexpected(Error::io("stream did not contain valid UTF-8"));
  return parse(text);
}

// Writes the object form, in which ordered_json keeps the members in the order they are added. A
// missing file_table_id is written as null, while a missing stamp or identity is left out. parse()
// accepts either.
Result<std::string> IndexMeta::render() const {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["version"] = version;
  doc["num_files"] = num_files;
  doc["num_trigrams"] = num_trigrams;
  doc["created_at"] = created_at;
  doc["updated_at"] = updated_at;
  doc["root_path"] = root_path;
  doc["complete"] = complete;
  doc["hidden_complete"] = hidden_complete;
  doc["visibility"] = visibility.to_json();
  if (file_table_id) {
    nlohmann::ordered_json bytes = nlohmann::ordered_json::array();
    for (std::uint8_t b : *file_table_id) bytes.push_back(b);
    doc["file_table_id"] = std::move(bytes);
  } else {
    doc["file_table_id"] = nullptr;
  }
  if (postings_stamp) {
    const PostingsStamp& p = *postings_stamp;
    doc["postings_stamp"] =
        nlohmann::ordered_json::array({p.lookup.inode, p.lookup.size, p.lookup.mtime_ns,
                                       p.index.inode, p.index.size, p.index.mtime_ns});
  }
  if (root_identity) {
    const RootIdentity& r = *root_identity;
    // The flag is written as 0 or 1 because stamp_number() accepts only unsigned numbers in this
    // array.
    doc["root_identity"] = nlohmann::ordered_json::array(
        {r.device, r.inode, r.birth_ns, static_cast<std::uint64_t>(r.index_in_root ? 1 : 0)});
  }
  // dump throws if a string such as root_path is not valid UTF-8. The exception is turned into an
  // error result here, so no altered path is written.
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return unexpected(Error::json(exception_text(e.what())));
  }
}

// Works on an open descriptor, so the stamp describes the file that was opened even if its path is
// replaced meanwhile. A modification time of 2 s and 5 ns becomes 2000000005.
Result<PostingsFileStamp> file_stamp(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(Error::io_errno(errno));
  const auto ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return PostingsFileStamp{static_cast<std::uint64_t>(st.st_ino),
                           static_cast<std::uint64_t>(st.st_size), ns};
}

// Follows a symbolic link to its target. A path that cannot be examined and one that is not a
// directory both give no identity. index_in_root is not filled in here.
std::optional<RootIdentity> read_dir_identity(const std::filesystem::path& dir) {
  struct statx st {};
  if (::statx(AT_FDCWD, dir.c_str(), 0, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0 ||
      !S_ISDIR(st.stx_mode)) {
    return std::nullopt;
  }
  RootIdentity identity;
  identity.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  identity.inode = st.stx_ino;
  // Not every file system records a birth time, and the returned mask tells whether this one did.
  // Otherwise birth_ns keeps its default, and match_directory() treats 0 as unknown.
  if ((st.stx_mask & STATX_BTIME) != 0 && st.stx_btime.tv_sec >= 0) {
    identity.birth_ns =
        static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1'000'000'000u + st.stx_btime.tv_nsec;
  }
  return identity;
}

// Inode numbers can be reused after a directory is deleted, so equal device and inode alone give
// only InodeOnly. Birth times settle it when both are known: 100 against 100 is Same, 100 against
// 200 is Different. index_in_root takes no part in the comparison.
DirectoryMatch match_directory(const RootIdentity& recorded, const RootIdentity& found) {
  if (recorded.device != found.device || recorded.inode != found.inode) {
    return DirectoryMatch::Different;
  }
  if (recorded.birth_ns == 0 || found.birth_ns == 0) return DirectoryMatch::InodeOnly;
  return recorded.birth_ns == found.birth_ns ? DirectoryMatch::Same : DirectoryMatch::Different;
}

std::optional<std::string> postings_change(const PostingsStamp& recorded,
                                           const PostingsStamp& found) {
  // The inode is left out, so a file that has a new inode but the same size and modification time
  // counts as unchanged.
  const auto same = [](const PostingsFileStamp& a, const PostingsFileStamp& b) {
    return a.size == b.size && a.mtime_ns == b.mtime_ns;
  };
  const bool lookup = same(recorded.lookup, found.lookup);
  const bool index = same(recorded.index, found.index);
  if (lookup && index) return std::nullopt;
  // At least one file differs at this point, so if lookup.bin is the same, it must be index.bin
  // that changed.
  const char* files = lookup ? "index.bin" : index ? "lookup.bin" : "lookup.bin and index.bin";
  return std::string(files) + " changed since the index was written";
}

// Gives both stamps or none: if either file cannot be opened or examined, there is no result.
std::optional<PostingsStamp> read_postings_stamp(const std::filesystem::path& index_dir) {
  PostingsStamp out;
  // The pairs hold pointers into out, so writing through the copied pair still fills the result.
  for (auto [name, stamp] : {std::pair{"lookup.bin", &out.lookup}, {"index.bin", &out.index}}) {
    // O_NOFOLLOW makes the open fail if the file itself is a symbolic link, which then counts as
    // having no stamp.
    const ScopedFd fd(::open((index_dir / name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return std::nullopt;
    auto got = file_stamp(fd.get());
    if (!got) return std::nullopt;
    *stamp = *got;
  }
  return out;
}

// The postings files must be in place before this is called, since their current stamp goes into
// the record. If they cannot be read, the stamp already held is written instead.
Result<void> IndexMeta::save(const std::filesystem::path& index_dir) const {
  auto text = [&] {
    if (auto stamp = read_postings_stamp(index_dir); stamp && stamp != postings_stamp) {
      // The fresh stamp is put into a copy, so this object keeps its old postings_stamp after
      // saving.
      IndexMeta stamped = *this;
      stamped.postings_stamp = stamp;
      return stamped.render();
    }
    return render();
  }();
  if (!text) return unexpected(text.error());
  auto sink = FileSink::create(index_dir / "meta.json", text->size());
  if (!sink) return unexpected(sink.error());
  if (auto written =
          sink->write(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
      !written) {
    return written;
  }
  // The result of closing is returned, so a failure that shows only at that point still reaches
  // the caller.
  return sink->close();
}

// Hashes the content of files.bin in pieces of up to 64 KiB, so memory use does not depend on the
// file's size. An empty file still gives a hash, that of no input.
Result<Blake3Hash> read_file_table_id(const std::filesystem::path& index_dir) {
  auto fd = ScopedFd::open_read(index_dir / "files.bin");
  if (!fd) return unexpected(fd.error());
  Blake3Hasher hasher;
  std::vector<std::uint8_t> buffer(65536);
  while (true) {
    const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return unexpected(Error::io_errno(errno));
    }
    if (n == 0) break;
    // A read may return less than the buffer holds, so only the n bytes just read are hashed. The
    // rest is left over from earlier reads.
    hasher.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hasher.finalize();
}

}  // namespace zorvid_core
