#include "search/reply_reader.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "rpc/serve_info.h"
#include "text/encoding.h"

namespace zorvid::search {

using nlohmann::json;

namespace {

// Nesting deeper than this is refused rather than followed.
constexpr int kMaxDepth = 256;
constexpr std::size_t kReadBytes = 64 * 1024;

// How a failure leaves the parser: the reply is unusable, with this error.
// The first byte in [at, end) that ends a string's run of plain bytes: a quote, a backslash or
// a control character; `end` when there is none. Sets `high` when the run holds a byte above
// 0x7F (which only then needs checking as UTF-8). Sixteen bytes at a time where the processor
// can compare them at once: a row's text is most of a reply.
const char* plain_run_end(const char* at, const char* end, bool& high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - at >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // A byte is a control character (below 0x20) when its unsigned maximum with 0x1F is 0x1F.
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, last_control), last_control);
    const __m128i stops = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)), control);
    const int mask = _mm_movemask_epi8(stops);
    // The bytes above 0x7F are the ones with their top bit set.
    const int above = _mm_movemask_epi8(bytes);
    if (mask != 0) {
      const int stop = __builtin_ctz(static_cast<unsigned>(mask));
      if ((above & ((1 << stop) - 1)) != 0) high = true;
      return at + stop;
    }
    if (above != 0) high = true;
    at += 16;
  }
#endif
  for (; at < end; ++at) {
    const auto c = static_cast<unsigned char>(*at);
    if (c == '"' || c == '\\' || c < 0x20) return at;
    if (c > 0x7F) high = true;
  }
  return end;
}

struct Stop {
  AppError error;
};

[[noreturn]] void json_fault(const std::string& what) {
  throw Stop{AppError(zorvid_core::Error::json(what))};
}

ReplyRow::Type row_type(std::string_view text) {
  if (text == "match") return ReplyRow::Type::Match;
  if (text == "context") return ReplyRow::Type::Context;
  if (text == "binary") return ReplyRow::Type::Binary;
  return ReplyRow::Type::Other;
}

bool is_unsigned(const json& v) { return v.is_number_unsigned(); }

}  // namespace

ReplyRow row_from_json(const json& row) {
  ReplyRow out;
  if (!row.is_object()) return out;
  auto find = [&](const char* key) -> const json* {
    const auto it = row.find(key);
    return it == row.end() ? nullptr : &*it;
  };
  if (const json* v = find("type"); v != nullptr && v->is_string()) {
    out.type = row_type(v->get_ref<const std::string&>());
  }
  if (const json* v = find("file"); v != nullptr && v->is_string()) out.file = v->get<std::string>();
  if (const json* v = find("content"); v != nullptr && v->is_string()) {
    out.content = v->get<std::string>();
  }
  const auto number = [&](const char* key) -> std::uint64_t {
    const json* v = find(key);
    return v != nullptr && is_unsigned(*v) ? v->get<std::uint64_t>() : 0;
  };
  out.line = number("line");
  out.offset = number("offset");
  out.term = number("term");
  out.lines = number("lines");
  if (const json* v = find("bytes"); v != nullptr && is_unsigned(*v)) {
    out.searched_bytes = v->get<std::uint64_t>();
  }
  if (const json* v = find("spans"); v != nullptr && v->is_array()) {
    out.span_elements = v->size();
    for (const json& pair : *v) {
      if (pair.is_array() && pair.size() >= 2 && is_unsigned(pair[0]) && is_unsigned(pair[1])) {
        out.spans.push_back({pair[0].get<std::uint64_t>(), pair[1].get<std::uint64_t>()});
      }
    }
  }
  if (const json* v = find("columns"); v != nullptr && v->is_array()) {
    for (const json& c : *v) {
      if (is_unsigned(c)) out.columns.push_back(c.get<std::uint64_t>());
    }
  }
  return out;
}

// A pull parser over the source's bytes. Each value is read by the function for what the
// caller expects there; anything else in its place is read (checked) and left at its default.
class ReplyReader::Parser {
 public:
  Parser(const Source& source, std::size_t max_value_bytes,
         const std::vector<std::string>& dropped)
      : source_(source),
        max_value_bytes_(max_value_bytes),
        dropped_(dropped),
        buffer_(new char[kReadBytes]) {}
  // Reads result[member], when it is an array, as strings for `on_element` instead of rows.
  Parser(const Source& source, std::size_t max_value_bytes,
         const std::vector<std::string>& dropped, const std::string& member,
         const StringSink& on_element)
      : Parser(source, max_value_bytes, dropped) {
    array_key_ = member;
    on_string_ = &on_element;
  }

  json read(const RowSink& on_row, bool* rows_seen) {
    skip_space();
    json reply;
    if (peek() == '{') {
      reply = read_envelope(on_row, rows_seen);
    } else {
      reply = captured_value();
    }
    // Nothing but white space may follow, up to the end of the line.
    for (;;) {
      const int c = peek();
      if (c < 0 || c == '\n') break;
      if (c != ' ' && c != '\t' && c != '\r') fault("unexpected character after the value");
      ++pos_;
    }
    return reply;
  }

 private:
  // ------------------------------------------------------------------------------------------
  // Bytes.

  // The byte steps run for every byte of a reply outside its texts' plain runs: kept inline,
  // with the refill out of their way.
  [[gnu::always_inline]] int peek() {
    if (pos_ == end_ && !fill()) [[unlikely]] return -1;
    return static_cast<unsigned char>(buffer_[pos_]);
  }
  [[gnu::always_inline]] int next() {
    const int c = peek();
    if (c >= 0) {
      ++pos_;
      if (capture_ != nullptr) capture_->push_back(static_cast<char>(c));
      count_value_byte(1);
    }
    return c;
  }
  [[gnu::noinline]] bool fill() {
    if (ended_) return false;
    auto got = source_(buffer_.get(), kReadBytes);
    if (!got) throw Stop{got.error()};
    if (*got == 0) {
      ended_ = true;
      return false;
    }
    pos_ = 0;
    end_ = *got;
    return true;
  }
  void count_value_byte(std::size_t n) {
    value_bytes_ += n;
    if (value_bytes_ > max_value_bytes_) {
      throw Stop{AppError("server reply is longer than " + std::to_string(max_value_bytes_) +
                          " bytes")};
    }
  }
  void begin_value() { value_bytes_ = 0; }

  [[noreturn]] void fault(const std::string& what) {
    if (ended_ && pos_ == end_) json_fault("parse error: unexpected end of input; " + what);
    json_fault("parse error: " + what);
  }

  // Compact JSON has no space between its tokens: the next byte is mostly already the token.
  [[gnu::always_inline]] void skip_space() {
    if (pos_ < end_ && static_cast<unsigned char>(buffer_[pos_]) > ' ') [[likely]] return;
    skip_space_slow();
  }
  void skip_space_slow() {
    for (;;) {
      const int c = peek();
      if (c == ' ' || c == '\t' || c == '\r') {
        next();
      } else if (c == '\n') {
        // A newline ends the line, so inside the value it is the end of the reply.
        fault("the reply line ended inside its value");
      } else {
        return;
      }
    }
  }
  void expect(char wanted, const char* what) {
    skip_space();
    if (next() != static_cast<unsigned char>(wanted)) fault(std::string("expected ") + what);
  }
  // The ':' after a member's key, and the space before its value.
  void colon() {
    expect(':', "':'");
    skip_space();
  }

  // An array, at its '[': `element` reads each element, one value each.
  template <typename Element>
  void each_element(Element&& element) {
    next();  // [
    skip_space();
    if (peek() == ']') {
      next();
      return;
    }
    for (;;) {
      element();
      skip_space();
      const int d = next();
      if (d == ']') return;
      if (d != ',') fault("expected ',' or ']'");
    }
  }

  // An object, at its '{': `member` gets each key as soon as it is read and reads the rest of
  // the member (colon() and the value).
  template <typename Member>
  void each_member(Member&& member) {
    next();  // {
    skip_space();
    if (peek() == '}') {
      next();
      return;
    }
    std::string key;
    for (;;) {
      read_string(key);
      member(key);
      skip_space();
      const int d = next();
      if (d == '}') return;
      if (d != ',') fault("expected ',' or '}'");
    }
  }

  // ------------------------------------------------------------------------------------------
  // Scalars.

  // A string literal (at its opening quote) into `out`.
  void read_string(std::string& out) {
    skip_space();
    if (next() != '"') fault("expected a string");
    out.clear();
    bool high = false;  // a raw byte above 0x7F was read (escapes write valid UTF-8)
    for (;;) {
      if (peek() < 0) fault("unterminated string");
      // The run of plain bytes within the buffer.
      const std::size_t run = static_cast<std::size_t>(
          plain_run_end(buffer_.get() + pos_, buffer_.get() + end_, high) - buffer_.get());
      if (run != pos_) {
        const std::size_t n = run - pos_;
        out.append(buffer_.get() + pos_, n);
        if (capture_ != nullptr) capture_->append(buffer_.get() + pos_, n);
        pos_ = run;
        count_value_byte(n);
        continue;
      }
      const int c = next();
      if (c == '"') break;
      if (c < 0x20) fault("control character in a string");
      // A backslash.
      const int e = next();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t code = read_hex4();
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (next() != '\\' || next() != 'u') fault("lone surrogate in a string");
            const std::uint32_t low = read_hex4();
            if (low < 0xDC00 || low > 0xDFFF) fault("lone surrogate in a string");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            fault("lone surrogate in a string");
          }
          append_utf8(out, code);
          break;
        }
        default: fault("invalid escape in a string");
      }
    }
    if (high && !zorvid_core::is_valid_utf8(out)) fault("invalid UTF-8 in a string");
  }
  std::uint32_t read_hex4() {
    std::uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = next();
      code <<= 4;
      if (h >= '0' && h <= '9') {
        code |= static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        code |= static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        code |= static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        fault("invalid \\u escape");
      }
    }
    return code;
  }
  static void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // A number (at its first character): its value when it is a non-negative integer that fits
  // 64 bits, the form a JSON reader keeps as an unsigned integer; none for any other number.
  std::optional<std::uint64_t> read_number() {
    skip_space();
    bool negative = false;
    bool integral = true;
    bool overflow = false;
    std::uint64_t value = 0;
    if (peek() == '-') {
      next();
      negative = true;
    }
    int c = peek();
    if (c < '0' || c > '9') fault("invalid number");
    if (c == '0') {
      next();
    } else {
      while ((c = peek()) >= '0' && c <= '9') {
        next();
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) overflow = true;
        value = value * 10 + digit;
      }
    }
    if (peek() == '.') {
      next();
      integral = false;
      if ((c = peek()) < '0' || c > '9') fault("invalid number");
      while ((c = peek()) >= '0' && c <= '9') next();
    }
    if (peek() == 'e' || peek() == 'E') {
      next();
      integral = false;
      if (peek() == '+' || peek() == '-') next();
      if ((c = peek()) < '0' || c > '9') fault("invalid number");
      while ((c = peek()) >= '0' && c <= '9') next();
    }
    if (negative || !integral || overflow) return std::nullopt;
    return value;
  }

  void read_literal() {
    skip_space();
    const int c = peek();
    const char* word = c == 't' ? "true" : c == 'f' ? "false" : "null";
    for (const char* p = word; *p != '\0'; ++p) {
      if (next() != static_cast<unsigned char>(*p)) fault("invalid literal");
    }
  }

  // Any value, checked and dropped (or captured by the caller's capture_).
  void skip_value(int depth) {
    if (depth > kMaxDepth) fault("nesting too deep");
    skip_space();
    const int c = peek();
    if (c == '"') {
      read_string(scratch_);
    } else if (c == '{') {
      std::vector<std::string> keys;
      each_member([&](const std::string& key) {
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
          json_fault("duplicate field `" + key + "`");
        }
        keys.push_back(key);
        colon();
        skip_value(depth + 1);
      });
    } else if (c == '[') {
      each_element([&] { skip_value(depth + 1); });
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      read_number();
    } else if (c == 't' || c == 'f' || c == 'n') {
      read_literal();
    } else {
      fault("unexpected character");
    }
  }

  // The next value as a JSON value, through the strict whole-text reader.
  json captured_value() {
    std::string text;
    capture_ = &text;
    begin_value();
    skip_space();
    skip_value(1);
    capture_ = nullptr;
    auto parsed = serve::parse_json_strict(text);
    if (!parsed) throw Stop{AppError(parsed.error())};
    return std::move(*parsed);
  }

  // ------------------------------------------------------------------------------------------
  // The reply's shape.

  json read_envelope(const RowSink& on_row, bool* rows_seen) {
    json reply = json::object();
    each_member([&](const std::string& key) {
      if (reply.contains(key)) json_fault("duplicate field `" + key + "`");
      colon();
      if (key == "result" && peek() == '{') {
        reply[key] = read_result(on_row, rows_seen);
      } else {
        reply[key] = captured_value();
      }
    });
    return reply;
  }

  json read_result(const RowSink& on_row, bool* rows_seen) {
    json result = json::object();
    bool matches_seen = false;
    std::vector<std::string> dropped_seen;
    each_member([&](const std::string& key) {
      const bool dropped = std::find(dropped_.begin(), dropped_.end(), key) != dropped_.end();
      if (result.contains(key) || (key == array_key_ && matches_seen) ||
          (dropped && std::find(dropped_seen.begin(), dropped_seen.end(), key) !=
                          dropped_seen.end())) {
        json_fault("duplicate field `" + key + "`");
      }
      colon();
      if (dropped) {
        dropped_seen.push_back(key);
        begin_value();
        skip_value(1);
      } else if (key == array_key_ && peek() == '[') {
        matches_seen = true;
        if (rows_seen != nullptr) *rows_seen = true;
        if (on_string_ != nullptr) {
          read_string_elements(*on_string_);
        } else {
          read_rows(on_row);
        }
      } else {
        result[key] = captured_value();
      }
    });
    return result;
  }

  void read_rows(const RowSink& on_row) {
    ReplyRow row;
    std::string spare_file;
    each_element([&] {
      // Each row starts from the defaults, in the buffers of the row before it.
      row.type = ReplyRow::Type::Match;
      if (row.file) {
        spare_file = std::move(*row.file);
        row.file.reset();
      }
      row.content.clear();
      row.line = row.offset = row.term = row.lines = 0;
      row.spans.clear();
      row.span_elements = 0;
      row.columns.clear();
      row.searched_bytes.reset();
      spare_file_ = &spare_file;
      begin_value();
      read_row(row);
      if (auto taken = on_row(row); !taken) throw Stop{taken.error()};
    });
  }

  void read_string_elements(const StringSink& on_element) {
    std::string text;
    each_element([&] {
      begin_value();
      skip_space();
      std::string* element = nullptr;
      if (peek() == '"') {
        read_string(text);
        element = &text;
      } else {
        skip_value(2);
      }
      if (auto taken = on_element(element); !taken) throw Stop{taken.error()};
    });
  }

  void read_row(ReplyRow& row) {
    skip_space();
    if (peek() != '{') {
      skip_value(1);
      return;
    }
    enum Known : unsigned {
      kType = 1, kFile = 2, kContent = 4, kLine = 8, kOffset = 16, kTerm = 32, kLines = 64,
      kSpans = 128, kColumns = 256, kBytes = 512,
    };
    unsigned seen = 0;
    std::vector<std::string> others;
    each_member([&](const std::string& key) {
      unsigned bit = 0;
      // By length first: every row has most of these keys.
      switch (key.size()) {
        case 4:
          if (key == "type") bit = kType;
          else if (key == "file") bit = kFile;
          else if (key == "line") bit = kLine;
          else if (key == "term") bit = kTerm;
          break;
        case 5:
          if (key == "lines") bit = kLines;
          else if (key == "spans") bit = kSpans;
          else if (key == "bytes") bit = kBytes;
          break;
        case 6:
          if (key == "offset") bit = kOffset;
          break;
        case 7:
          if (key == "content") bit = kContent;
          else if (key == "columns") bit = kColumns;
          break;
        default:
          break;
      }
      if (bit != 0) {
        if ((seen & bit) != 0) json_fault("duplicate field `" + key + "`");
        seen |= bit;
      } else {
        if (std::find(others.begin(), others.end(), key) != others.end()) {
          json_fault("duplicate field `" + key + "`");
        }
        others.push_back(key);
      }
      colon();
      const int c = peek();
      switch (bit) {
        case kType:
          if (c == '"') {
            read_string(scratch_);
            row.type = row_type(scratch_);
          } else {
            skip_value(2);
          }
          break;
        case kFile:
          if (c == '"') {
            row.file.emplace(std::move(*spare_file_));
            read_string(*row.file);
          } else {
            skip_value(2);
          }
          break;
        case kContent:
          if (c == '"') {
            read_string(row.content);
          } else {
            skip_value(2);
          }
          break;
        case kLine: row.line = unsigned_or_zero(); break;
        case kOffset: row.offset = unsigned_or_zero(); break;
        case kTerm: row.term = unsigned_or_zero(); break;
        case kLines: row.lines = unsigned_or_zero(); break;
        case kSpans: read_spans(row); break;
        case kColumns: read_columns(row); break;
        case kBytes: read_bytes(row); break;
        default: skip_value(2);
      }
    });
  }

  std::uint64_t unsigned_or_zero() {
    const int c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) return read_number().value_or(0);
    skip_value(2);
    return 0;
  }

  // A number element when it is one, as read_number; other values are skipped.
  std::optional<std::uint64_t> element_number(int depth, bool& is_unsigned_number) {
    skip_space();
    const int c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      auto value = read_number();
      is_unsigned_number = value.has_value();
      return value;
    }
    is_unsigned_number = false;
    skip_value(depth);
    return std::nullopt;
  }

  void read_spans(ReplyRow& row) {
    if (peek() != '[') {
      skip_value(2);
      return;
    }
    each_element([&] {
      ++row.span_elements;
      skip_space();
      if (peek() != '[') {
        skip_value(3);
        return;
      }
      std::optional<std::uint64_t> values[2];
      bool good[2] = {false, false};
      std::size_t n = 0;
      each_element([&] {
        bool ok = false;
        auto value = element_number(4, ok);
        if (n < 2) {
          values[n] = value;
          good[n] = ok;
        }
        ++n;
      });
      if (n >= 2 && good[0] && good[1]) row.spans.push_back({*values[0], *values[1]});
    });
  }

  void read_bytes(ReplyRow& row) {
    const int c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      row.searched_bytes = read_number();
    } else {
      skip_value(2);
    }
  }

  void read_columns(ReplyRow& row) {
    if (peek() != '[') {
      skip_value(2);
      return;
    }
    each_element([&] {
      bool ok = false;
      if (auto value = element_number(3, ok); ok) row.columns.push_back(*value);
    });
  }

  const Source& source_;
  std::size_t max_value_bytes_;
  const std::vector<std::string>& dropped_;  // result members read and not kept
  // Not zero-filled: a short reply touches only the pages it is read into.
  std::unique_ptr<char[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  std::size_t value_bytes_ = 0;
  std::string* capture_ = nullptr;
  std::string scratch_;
  std::string* spare_file_ = nullptr;  // the buffer the next row's "file" is read into
  std::string array_key_ = "matches";    // the result member read element by element
  const StringSink* on_string_ = nullptr;  // set: that member is an array of strings
};

ReplyReader::ReplyReader(Source source, std::size_t max_value_bytes)
    : source_(std::move(source)), max_value_bytes_(max_value_bytes) {}

AppResult<json> ReplyReader::read(const RowSink& on_row, bool* rows_seen) {
  if (rows_seen != nullptr) *rows_seen = false;
  Parser parser(source_, max_value_bytes_, dropped_);
  try {
    return parser.read(on_row, rows_seen);
  } catch (Stop& stop) {
    return unexpected(std::move(stop.error));
  }
}

AppResult<json> ReplyReader::read_strings(const std::string& member,
                                          const StringSink& on_element, bool* seen) {
  if (seen != nullptr) *seen = false;
  Parser parser(source_, max_value_bytes_, dropped_, member, on_element);
  try {
    return parser.read([](ReplyRow&) -> AppResult<void> { return {}; }, seen);
  } catch (Stop& stop) {
    return unexpected(std::move(stop.error));
  }
}

}  // namespace zorvid::search
