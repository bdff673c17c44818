// Json.cpp: JSON values over RapidJSON documents.
//
// Every document and every node operation uses one process-wide CrtAllocator (plain malloc,
// realloc and free), so a node can be copied into, swapped with or removed from any document
// without knowing which document it belongs to. A handle's Impl holds a shared pointer to its
// node: for a value that owns its document the pointer owns the document and points at its
// root; for a view it is an aliasing pointer into another value's document that shares the
// ownership of that whole document.
//
// Documents built through the API nest as deep as a program asks, so every copy, comparison and
// release of a subtree, and the event walks of writing and validation, go through the explicit-
// stack walks of JsonNodes.hpp; RapidJSON's own recurse once per level.

// First: it sets RapidJSON's size type for every RapidJSON header after it.
#include "shared_core/json/JsonNodes.hpp"
// Then the rest of RapidJSON.
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/pointer.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>
#include <optional>
#include <ostream>
#include <sstream>
#include <string_view>

#include "shared_core/json/Json.hpp"
#include "shared_core/json/JsonSchemaDocument.hpp"
#include "shared_core/json/JsonSchemaPattern.hpp"
#include "shared_core/json/JsonSchemaRefs.hpp"
#include "shared_core/json/JsonStateAllocator.hpp"

namespace brenlo::core::json {

namespace {

using detail::Allocator;
using detail::copyOf;
using detail::Document;
using detail::emitNode;
using detail::equalNodes;
using detail::findMember;
using detail::findMemberValue;
using detail::g_allocator;
using detail::isContainer;
using detail::memberAt;
using detail::nestingDepth;
using detail::Node;
using detail::nodeCount;
using detail::Pointer;
using detail::releaseNode;
using detail::SchemaDocument;
using detail::SchemaValidator;
using Buffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, Allocator>;

constexpr std::size_t kParseStackCapacity = 1024;
constexpr std::size_t kWriteBufferCapacity = 256;
// The reader checks each number's grammar and range but hands over its text; the document gets
// the value converted here (see addNumber).
constexpr unsigned kParseFlags =
    rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag |
    rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;

// Frees a document's nodes one level at a time before the document itself.
struct DocumentRelease {
  void operator()(Document* document) const {
    releaseNode(*document);
    delete document;
  }
};

std::shared_ptr<Node> newDocument(rapidjson::Type type) {
  std::shared_ptr<Document> document(new Document(&g_allocator, kParseStackCapacity, &g_allocator),
                                     DocumentRelease());
  if (type == rapidjson::kObjectType) document->SetObject();
  if (type == rapidjson::kArrayType) document->SetArray();
  return document;
}

void setString(Node& node, const char* text, std::size_t length) {
  node.SetString(text, length, g_allocator);
}

// A deep copy of `source` swapped into `target`; copying first keeps this sound when `source`
// lies inside `target` or `target` inside `source`.
void copyInto(Node& target, const Node& source) {
  if (&target == &source) return;
  Node copy = copyOf(source);
  releaseNode(target);
  target.Swap(copy);
}

void eraseMember(Node& object, std::size_t index) {
  releaseNode(memberAt(object, index).value);
  object.EraseMember(object.MemberBegin() + static_cast<std::ptrdiff_t>(index));
}

// Passes every event of RapidJSON's handler interface on to `Handler`; the wrappers below derive
// from it and hide the events they change. The member names are those the interface calls.
// NOLINTBEGIN(readability-identifier-naming)
template <typename Handler>
class Forwarding {
 public:
  explicit Forwarding(Handler& handler) : m_handler(handler) {}
  bool Null() { return m_handler.Null(); }
  bool Bool(bool value) { return m_handler.Bool(value); }
  bool Int(int value) { return m_handler.Int(value); }
  bool Uint(unsigned value) { return m_handler.Uint(value); }
  bool Int64(int64_t value) { return m_handler.Int64(value); }
  bool Uint64(uint64_t value) { return m_handler.Uint64(value); }
  bool Double(double value) { return m_handler.Double(value); }
  bool RawNumber(const char* text, std::size_t length, bool copy) {
    return m_handler.RawNumber(text, length, copy);
  }
  bool RawValue(const char* text, std::size_t length, rapidjson::Type type) {
    return m_handler.RawValue(text, length, type);
  }
  bool String(const char* text, std::size_t length, bool copy) {
    return m_handler.String(text, length, copy);
  }
  bool StartObject() { return m_handler.StartObject(); }
  bool Key(const char* text, std::size_t length, bool copy) {
    return m_handler.Key(text, length, copy);
  }
  bool EndObject(std::size_t count) { return m_handler.EndObject(count); }
  bool StartArray() { return m_handler.StartArray(); }
  bool EndArray(std::size_t count) { return m_handler.EndArray(count); }

 protected:
  Handler& m_handler;
};

// Passes every event on to the writer, except that a NaN or an infinity becomes null: the
// writer itself would stop at it and leave the text cut short.
template <typename Handler>
class FiniteNumbers : public Forwarding<Handler> {
 public:
  using Forwarding<Handler>::Forwarding;
  bool Double(double value) {
    return std::isfinite(value) ? this->m_handler.Double(value) : this->m_handler.Null();
  }
};
// NOLINTEND(readability-identifier-naming)

// Objects and arrays nest at most this deep in parsed text. The reader recurses once per level, so
// deeper text would exhaust the stack (a thread's stack may be 1 MiB); parsing stops with the
// handler error (16) instead. Schema texts, validated values and pointer paths keep to the same
// bound, and indented writing indents no deeper.
constexpr std::size_t kMaxParseDepth = 1000;

// Surrogates. The reader joins a high-surrogate escape with the low-surrogate escape that must
// follow it and refuses a high one without it (9), but it takes a lone low-surrogate escape
// ("\udc00") as a character and stores three bytes that are not UTF-8, which no later parse or
// write accepts. The text of a string is UTF-8, so a lone surrogate is refused at parse time: an
// escape like the other broken pairs (9), a surrogate code unit of UTF-32 input as the invalid
// encoding it is (12). Every character the reader stores passes through the target encoding
// below; EscapeWatch tells whether it came from an escape and where that began.
struct SurrogateCheck {
  bool found = false;
  ParseErrorCode code = ParseErrorCode::NONE;
  std::size_t offset = 0;
};

// The check of the parse running on this thread, or null.
thread_local SurrogateCheck* t_surrogateCheck = nullptr;
// What EscapeWatch saw last on this thread: whether the last characters taken completed a \u
// escape, where that escape began, and where the last character taken began.
thread_local bool t_escapeJustEnded = false;
thread_local std::size_t t_escapeStart = 0;
thread_local std::size_t t_lastTaken = 0;

// NOLINTBEGIN(readability-identifier-naming)
// The reader's input stream, watched for \uXXXX escapes.
template <typename Stream>
class EscapeWatch {
 public:
  using Ch = typename Stream::Ch;
  explicit EscapeWatch(Stream& stream) : m_stream(stream) {}
  Ch Peek() const { return m_stream.Peek(); }
  Ch Take() {
    const std::size_t offset = m_stream.Tell();
    const Ch c = m_stream.Take();
    t_lastTaken = offset;
    t_escapeJustEnded = false;
    switch (m_state) {
      case State::Text:
        if (c == '\\') {
          m_state = State::Escape;
          t_escapeStart = offset;
        }
        break;
      case State::Escape:
        m_state = c == 'u' ? State::Digits : State::Text;
        m_digits = 4;
        break;
      case State::Digits:
        if (--m_digits == 0) {
          m_state = State::Text;
          t_escapeJustEnded = true;
        }
        break;
    }
    return c;
  }
  std::size_t Tell() const { return m_stream.Tell(); }
  rapidjson::UTFType GetType() const { return m_stream.GetType(); }
  // Only in-place parsing writes to the input, which this reader does not do.
  Ch* PutBegin() { return m_stream.PutBegin(); }
  void Put(Ch c) { m_stream.Put(c); }
  void Flush() { m_stream.Flush(); }
  std::size_t PutEnd(Ch* begin) { return m_stream.PutEnd(begin); }

 private:
  enum class State { Text, Escape, Digits };
  Stream& m_stream;
  State m_state = State::Text;
  int m_digits = 0;
};

// UTF-8 as the reader's target encoding, noting a surrogate it is asked to store.
struct CheckedUtf8 : rapidjson::UTF8<> {
  template <typename OutputStream>
  static void Encode(OutputStream& os, unsigned codepoint) {
    if (codepoint >= 0xD800 && codepoint <= 0xDFFF && t_surrogateCheck != nullptr &&
        !t_surrogateCheck->found) {
      t_surrogateCheck->found = true;
      if (t_escapeJustEnded) {
        t_surrogateCheck->code = ParseErrorCode::STRING_UNICODE_SURROGATE_INVALID;
        t_surrogateCheck->offset = t_escapeStart;
      } else {
        t_surrogateCheck->code = ParseErrorCode::STRING_INVALID_ENCODING;
        t_surrogateCheck->offset = t_lastTaken;
      }
    }
    rapidjson::UTF8<>::Encode(os, codepoint);
  }
};
// NOLINTEND(readability-identifier-naming)

// Numbers. The reader's own conversion to double is fast but not correctly rounded (1 or 2 units
// in the last place off for about one double in eight of what write() prints), so a document
// read and written again would drift. Integers that fit 64 bits become the integer kinds the
// reader would have chosen; every other number is converted with std::from_chars, which rounds
// correctly, so parse(write(x)) gives x back for every finite double. A number beyond the
// double range is refused as too big (13) at the number's offset, where the reader would have
// stored an infinity that write() prints as null; one too small for a double is a zero of its sign.

// Whether the number's magnitude is below 1 (the decimal exponent of its first significant digit
// is negative); for a conversion out of range, whether it underflowed rather than overflowed.
bool isBelowOne(std::string_view number) {
  const std::size_t exponentStart = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, exponentStart);
  long exponent = 0;
  if (exponentStart != std::string_view::npos) {
    std::string_view digits = number.substr(exponentStart + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
      digits.remove_prefix(1);
    for (const char digit : digits) {
      exponent = std::min(exponent * 10 + (digit - '0'), 1000000000L);  // far past any double
    }
    if (negative) exponent = -exponent;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return true;  // zero
  const long position =
      first < point ? static_cast<long>(point - first) - 1 : -static_cast<long>(first - point);
  return position + exponent < 0;
}

// The nearest double to a number text of the JSON grammar, below the smallest double a zero of its
// sign; false when the magnitude is beyond the largest double.
bool nearestDouble(std::string_view text, double& value) {
  value = 0.0;
  const auto converted = std::from_chars(text.data(), text.data() + text.size(), value);
  if (converted.ec != std::errc::result_out_of_range) return true;
  if (!isBelowOne(text)) return false;
  value = !text.empty() && text.front() == '-' ? -0.0 : 0.0;
  return true;
}

enum class NumberOutcome { Stored, Refused, TooBig };

// An integer of at most 64 bits as the kind the reader itself would have passed on.
template <typename Handler>
bool addInteger(Handler& handler, bool negative, uint64_t magnitude) {
  if (!negative) {
    return magnitude <= std::numeric_limits<unsigned>::max()
               ? handler.Uint(static_cast<unsigned>(magnitude))
               : handler.Uint64(magnitude);
  }
  if (magnitude <= uint64_t{1} << 31) {
    return handler.Int(static_cast<int>(-static_cast<int64_t>(magnitude)));
  }
  return handler.Int64(static_cast<int64_t>(~magnitude + 1));
}

// Converts the number text the reader accepted and passes it to `handler`.
template <typename Handler>
NumberOutcome addNumber(Handler& handler, std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  const char* const end = text.data() + text.size();
  if (text.find_first_of(".eE") == std::string_view::npos) {
    uint64_t magnitude = 0;
    const auto parsed = std::from_chars(text.data() + (negative ? 1 : 0), end, magnitude);
    const bool fits = parsed.ec == std::errc() && parsed.ptr == end &&
                      (!negative || magnitude <= uint64_t{1} << 63);
    if (fits) {
      return addInteger(handler, negative, magnitude) ? NumberOutcome::Stored
                                                      : NumberOutcome::Refused;
    }
  }
  double value = 0.0;
  if (!nearestDouble(text, value)) return NumberOutcome::TooBig;
  return handler.Double(value) ? NumberOutcome::Stored : NumberOutcome::Refused;
}

// The reader refuses some finite numbers as too big before it hands their text over: it gives up
// after 308 integer digits whatever exponent follows (1 and 400 zeros then e-300 is 1e100), and
// at an exponent past 308 plus the fraction digits it counted, also when every digit is zero
// (0e309). NumberText reads each number ahead of the reader. A number with more than
// kWideMagnitude integer digits, or with a positive exponent of at least kWideMagnitude, whose
// value is a finite double reaches the reader as that double's shortest scientific text, which
// the reader takes and which converts to the same double. Every other character reaches the
// reader unchanged, at the offset it had; the characters of a replaced number all tell the
// offset of its first.
constexpr std::size_t kWideMagnitude = 300;

// NOLINTBEGIN(readability-identifier-naming)
template <typename Stream>
class NumberText {
 public:
  using Ch = typename Stream::Ch;
  explicit NumberText(Stream& stream) : m_stream(stream) {}
  Ch Peek() {
    readAhead();
    return m_next < m_units.size() ? m_units[m_next].c : m_stream.Peek();
  }
  Ch Take() {
    readAhead();
    const Ch c = m_next < m_units.size() ? m_units[m_next++].c : m_stream.Take();
    follow(c);
    return c;
  }
  std::size_t Tell() const {
    return m_next < m_units.size() ? m_units[m_next].offset : m_stream.Tell();
  }
  rapidjson::UTFType GetType() const { return m_stream.GetType(); }
  // Only in-place parsing writes to the input, which this reader does not do.
  Ch* PutBegin() { return m_stream.PutBegin(); }
  void Put(Ch c) { m_stream.Put(c); }
  void Flush() { m_stream.Flush(); }
  std::size_t PutEnd(Ch* begin) { return m_stream.PutEnd(begin); }

 private:
  struct Unit {
    Ch c;
    std::size_t offset;
  };
  // Where the reader is: numbers start only between the tokens, outside strings and comments.
  enum class Context { TOKENS, STRING, ESCAPE, SLASH, LINE_COMMENT, BLOCK_COMMENT, COMMENT_STAR };

  static bool isDigit(Ch c) { return c >= '0' && c <= '9'; }

  void follow(Ch c) {
    switch (m_context) {
      case Context::TOKENS:
        if (c == '"') m_context = Context::STRING;
        if (c == '/') m_context = Context::SLASH;
        break;
      case Context::STRING:
        if (c == '\\') m_context = Context::ESCAPE;
        if (c == '"') m_context = Context::TOKENS;
        break;
      case Context::ESCAPE:
        m_context = Context::STRING;
        break;
      case Context::SLASH:
        m_context = c == '*'   ? Context::BLOCK_COMMENT
                    : c == '/' ? Context::LINE_COMMENT
                               : Context::TOKENS;
        break;
      case Context::LINE_COMMENT:
        if (c == '\n') m_context = Context::TOKENS;
        break;
      case Context::BLOCK_COMMENT:
        if (c == '*') m_context = Context::COMMENT_STAR;
        break;
      case Context::COMMENT_STAR:
        m_context = c == '/'   ? Context::TOKENS
                    : c == '*' ? Context::COMMENT_STAR
                               : Context::BLOCK_COMMENT;
        break;
    }
  }

  // When the reader is about to meet a number, buffers it (and replaces it, see above).
  void readAhead() {
    if (m_next < m_units.size() || m_context != Context::TOKENS) return;
    m_units.clear();
    m_next = 0;
    const Ch c = m_stream.Peek();
    if (c == '-' || isDigit(c)) readNumber();
  }

  void take() {
    m_units.push_back({m_stream.Peek(), m_stream.Tell()});
    m_stream.Take();
  }

  std::size_t takeDigits() {
    std::size_t count = 0;
    for (; isDigit(m_stream.Peek()); ++count) take();
    return count;
  }

  // Buffers the number's characters as the reader's grammar takes them, stopping where the text
  // leaves that grammar (the reader then fails at the same place).
  void readNumber() {
    if (m_stream.Peek() == '-') take();
    const std::size_t integerDigits = m_stream.Peek() == '0' ? (take(), 1) : takeDigits();
    if (integerDigits == 0) return;
    if (m_stream.Peek() == '.') {
      take();
      if (takeDigits() == 0) return;
    }
    bool negativeExponent = false;
    std::size_t exponent = 0;
    if (m_stream.Peek() == 'e' || m_stream.Peek() == 'E') {
      take();
      if (m_stream.Peek() == '+' || m_stream.Peek() == '-') {
        negativeExponent = m_stream.Peek() == '-';
        take();
      }
      const std::size_t first = m_units.size();
      if (takeDigits() == 0) return;
      for (std::size_t i = first; i < m_units.size(); ++i) {
        const auto digit = static_cast<std::size_t>(m_units[i].c - '0');
        exponent = std::min<std::size_t>(exponent * 10 + digit, 1000000000);
      }
    }
    if (integerDigits > kWideMagnitude || (!negativeExponent && exponent >= kWideMagnitude)) {
      replaceFiniteNumber();
    }
  }

  void replaceFiniteNumber() {
    std::string text;
    text.reserve(m_units.size());
    for (const Unit& unit : m_units) text += static_cast<char>(unit.c);
    double value = 0.0;
    if (!nearestDouble(text, value)) return;  // beyond the largest double: refused as it is
    char shortest[32];
    const auto written =
        std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific);
    const std::size_t offset = m_units.front().offset;
    m_units.clear();
    for (const char* c = shortest; c != written.ptr; ++c) {
      m_units.push_back({static_cast<Ch>(*c), offset});
    }
  }

  Stream& m_stream;
  Context m_context = Context::TOKENS;
  std::vector<Unit> m_units;  // the number read ahead (or its replacement)
  std::size_t m_next = 0;     // the next of m_units to hand out
};
// NOLINTEND(readability-identifier-naming)

// Passes every event on to `Handler`, refusing objects and arrays nested deeper than
// kMaxParseDepth: the reader recurses once per level, and so do the schema document and the
// validators built from a schema text.
// NOLINTBEGIN(readability-identifier-naming)
template <typename Handler>
class NestingLimit : public Forwarding<Handler> {
 public:
  using Forwarding<Handler>::Forwarding;
  bool StartObject() { return ++m_depth <= kMaxParseDepth && this->m_handler.StartObject(); }
  bool EndObject(std::size_t count) {
    --m_depth;
    return this->m_handler.EndObject(count);
  }
  bool StartArray() { return ++m_depth <= kMaxParseDepth && this->m_handler.StartArray(); }
  bool EndArray(std::size_t count) {
    --m_depth;
    return this->m_handler.EndArray(count);
  }

 private:
  std::size_t m_depth = 0;
};

// Passes every event on to the document being built, counting the depth of the nesting and
// converting numbers (addNumber); a number too big for a double stops the parse.
class ExactNumbers : public NestingLimit<Document> {
 public:
  ExactNumbers(Document& document, bool& numberTooBig)
      : NestingLimit(document), m_numberTooBig(numberTooBig) {}
  bool RawNumber(const char* text, std::size_t length, bool /*copy*/) {
    const NumberOutcome outcome = addNumber(m_handler, std::string_view(text, length));
    m_numberTooBig = outcome == NumberOutcome::TooBig;
    return outcome == NumberOutcome::Stored;
  }

 private:
  bool& m_numberTooBig;
};

// As ExactNumbers; a string that holds a surrogate stops the parse too.
class DepthLimit : public ExactNumbers {
 public:
  DepthLimit(Document& document, const SurrogateCheck& surrogates, bool& numberTooBig)
      : ExactNumbers(document, numberTooBig), m_surrogates(surrogates) {}
  bool String(const char* text, std::size_t length, bool copy) {
    return !m_surrogates.found && m_handler.String(text, length, copy);
  }
  bool Key(const char* text, std::size_t length, bool copy) {
    return !m_surrogates.found && m_handler.Key(text, length, copy);
  }

 private:
  const SurrogateCheck& m_surrogates;
};
// NOLINTEND(readability-identifier-naming)

using CompactWriter = rapidjson::Writer<Buffer, rapidjson::UTF8<>, rapidjson::UTF8<>, Allocator>;
using IndentingWriter =
    rapidjson::PrettyWriter<Buffer, rapidjson::UTF8<>, rapidjson::UTF8<>, Allocator>;

std::string compactText(const Node& node) {
  Buffer buffer(&g_allocator, kWriteBufferCapacity);
  CompactWriter writer(buffer, &g_allocator);
  FiniteNumbers<CompactWriter> handler(writer);
  emitNode(node, handler);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Indented text takes four spaces per level on every line, so its size grows with the square of
// the nesting (4 GB of spaces for a document 30,000 levels deep). Down to the nesting parse()
// accepts the text is indented; a container that opens deeper is written compactly, as one raw
// value of the indented text.
// NOLINTBEGIN(readability-identifier-naming)
class IndentLimit {
 public:
  explicit IndentLimit(IndentingWriter& writer) : m_indented(writer) {}
  bool Null() { return deep() ? m_compact->Null() : m_indented.Null(); }
  bool Bool(bool value) { return deep() ? m_compact->Bool(value) : m_indented.Bool(value); }
  bool Int(int value) { return deep() ? m_compact->Int(value) : m_indented.Int(value); }
  bool Uint(unsigned value) { return deep() ? m_compact->Uint(value) : m_indented.Uint(value); }
  bool Int64(int64_t value) { return deep() ? m_compact->Int64(value) : m_indented.Int64(value); }
  bool Uint64(uint64_t value) {
    return deep() ? m_compact->Uint64(value) : m_indented.Uint64(value);
  }
  bool Double(double value) { return deep() ? m_compact->Double(value) : m_indented.Double(value); }
  bool String(const char* text, std::size_t length, bool copy) {
    return deep() ? m_compact->String(text, length, copy) : m_indented.String(text, length, copy);
  }
  bool Key(const char* text, std::size_t length, bool copy) {
    return deep() ? m_compact->Key(text, length, copy) : m_indented.Key(text, length, copy);
  }
  bool StartObject() {
    if (!enter()) return m_indented.StartObject();
    return m_compact->StartObject();
  }
  bool StartArray() {
    if (!enter()) return m_indented.StartArray();
    return m_compact->StartArray();
  }
  bool EndObject(std::size_t count) {
    if (!deep()) {
      --m_depth;
      return m_indented.EndObject(count);
    }
    return m_compact->EndObject(count) && leave(rapidjson::kObjectType);
  }
  bool EndArray(std::size_t count) {
    if (!deep()) {
      --m_depth;
      return m_indented.EndArray(count);
    }
    return m_compact->EndArray(count) && leave(rapidjson::kArrayType);
  }

 private:
  bool deep() const { return m_compactDepth > 0; }

  // Counts a container that opens; true when it is written compactly.
  bool enter() {
    if (deep()) {
      ++m_compactDepth;
      return true;
    }
    if (m_depth < kMaxParseDepth) {
      ++m_depth;
      return false;
    }
    m_buffer.Clear();
    m_writer.emplace(m_buffer, &g_allocator);
    m_compact.emplace(*m_writer);
    m_compactDepth = 1;
    return true;
  }

  // Counts a compact container that closes; the outermost hands its text to the indented writer.
  bool leave(rapidjson::Type type) {
    if (--m_compactDepth > 0) return true;
    return m_indented.RawValue(m_buffer.GetString(), m_buffer.GetSize(), type);
  }

  FiniteNumbers<IndentingWriter> m_indented;
  Buffer m_buffer{&g_allocator, kWriteBufferCapacity};
  std::optional<CompactWriter> m_writer;
  std::optional<FiniteNumbers<CompactWriter>> m_compact;
  std::size_t m_depth = 0;
  std::size_t m_compactDepth = 0;
};
// NOLINTEND(readability-identifier-naming)

std::string indentedText(const Node& node) {
  Buffer buffer(&g_allocator, kWriteBufferCapacity);
  IndentingWriter writer(buffer, &g_allocator);
  IndentLimit handler(writer);
  emitNode(node, handler);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string uriFragment(const Pointer& pointer) {
  Buffer buffer(&g_allocator);
  pointer.StringifyUriFragment(buffer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string plainPointer(const Pointer& pointer) {
  Buffer buffer(&g_allocator);
  pointer.Stringify(buffer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Schema texts are strict JSON: no comments, no trailing commas, nothing after the value; nested
// deeper than kMaxParseDepth they stop the reader (16). Their numbers are read as parse() reads a
// value's, so that a bound or an "enum" value is the very number the same text gives in a value.
Error parseSchema(const std::string& schema, Document& document) {
  rapidjson::MemoryStream memory(schema.data(), schema.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
  NumberText<decltype(stream)> numbers(stream);
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, Allocator> reader(
      &g_allocator, kParseStackCapacity);
  rapidjson::ParseResult result;
  bool numberTooBig = false;
  auto generate = [&](Document& target) {
    ExactNumbers handler(target, numberTooBig);
    result = reader.Parse<rapidjson::kParseNumbersAsStringsFlag>(numbers, handler);
    return !result.IsError();
  };
  document.Populate(generate);
  if (!result.IsError()) return Success();
  // A number too big for a double is refused at its start, where the reader stopped.
  const auto code =
      numberTooBig ? ParseErrorCode::NUMBER_TOO_BIG : static_cast<ParseErrorCode>(result.Code());
  Error error(make_error_code(code), ERROR_LOCATION);
  error.addProperty("offset", std::to_string(result.Offset()));
  return error;
}

// A URI of a schema text for a message: at most kMaxUriBytes of it, with each byte that is not
// printable ASCII, and the quotation mark, percent-encoded.
std::string printableUri(std::string_view uri) {
  constexpr std::size_t kMaxUriBytes = 256;
  static const char kHex[] = "0123456789ABCDEF";
  std::string printable;
  for (const char c : uri.substr(0, kMaxUriBytes)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7F && byte != '"') {
      printable += c;
    } else {
      printable += {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
    }
  }
  if (uri.size() > kMaxUriBytes) printable += "...";
  return printable;
}

// The error, without its properties, for a schema text refused before it is built.
Error refusedSchema(const detail::SchemaReferenceFault& fault) {
  using Kind = detail::SchemaReferenceFault::Kind;
  const auto code = make_error_code(ParseErrorCode::UNSPECIFIC_SYNTAX_ERROR);
  switch (fault.kind) {
    case Kind::TOO_LONG:
      return Error(code,
                   "The schema's references lead through more than " +
                       std::to_string(kMaxParseDepth) + " references in a row",
                   ERROR_LOCATION);
    case Kind::MALFORMED:
      return Error(code,
                   "The schema's \"" + std::string(fault.keyword) +
                       "\" holds what JSON Schema draft 4 does not allow there",
                   ERROR_LOCATION);
    case Kind::NOT_OBJECT:
      return Error(code, "The schema is not a JSON object, as JSON Schema draft 4 requires",
                   ERROR_LOCATION);
    case Kind::REMOTE:
      return Error(code,
                   "The schema's \"$ref\" names another document, \"" +
                       printableUri(fault.document) +
                       "\", and only references within the schema are followed",
                   ERROR_LOCATION);
    case Kind::LOOP:
    case Kind::UNRESOLVED:
    case Kind::NOT_SCHEMA:
      break;
  }
  return Error(code, ERROR_LOCATION);
}

// A schema text that is not an object, or whose references loop, lead to a value that is not a
// schema, follow each other more than kMaxParseDepth times in a row, or are not followed where a
// validator meets them, or whose subschema keywords hold what draft 4 does not allow there, is
// refused (code 17) before a schema document is built from it; "schema" names the schema that
// holds the reference or the keyword (# for the text), and "keyword" is "$ref" or that keyword
// (none for a text that is not an object). The references of the schemas that validators apply
// are made readable in place. `*appliedNodes` receives the number of schema nodes a validator can
// apply.
Error checkSchemaReferences(Node& schema, std::size_t* appliedNodes) {
  const std::optional<detail::SchemaReferenceFault> fault =
      detail::prepareSchemaReferences(schema, kMaxParseDepth, appliedNodes);
  if (!fault) return Success();
  Error error = refusedSchema(*fault);
  error.addProperty("schema", uriFragment(fault->location));
  if (fault->keyword != nullptr) error.addProperty("keyword", fault->keyword);
  return error;
}

// The schema document gives each name of "dependencies" that lists other names a flag for each
// property name of its schema, in every object of the text: a schema of 600 KB took 1.7 GB and
// seconds to build. A schema whose flags take more than this is refused.
constexpr std::size_t kMaxDependencyFlagBytes = std::size_t{320} << 20;

Error checkSchemaBuild(const Node& schema) {
  if (detail::dependencyFlagBytes(schema) <= kMaxDependencyFlagBytes) return Success();
  return Error(make_error_code(ParseErrorCode::TERMINATION),
               "Validation was stopped: the schema's \"dependencies\" need more than " +
                   std::to_string(kMaxDependencyFlagBytes) + " bytes to build",
               ERROR_LOCATION);
}

// The schema text parsed into `document` and checked; `*appliedNodes` as checkSchemaReferences
// gives it.
Error prepareSchema(const std::string& schema, Document& document, std::size_t* appliedNodes) {
  Error error = parseSchema(schema, document);
  if (!error) error = checkSchemaReferences(document, appliedNodes);
  if (!error) error = checkSchemaBuild(document);
  return error;
}

// A value is validated no deeper than parsed text nests: the validator keeps a state per level that
// every later event walks, and a schema that applies to each level again nests one validator in
// another per level, each event recursing through them.
Error checkValidatedDepth(const Node& node) {
  if (nestingDepth(node, kMaxParseDepth) <= kMaxParseDepth) return Success();
  return Error(make_error_code(ParseErrorCode::TERMINATION),
               "The value is nested deeper than " + std::to_string(kMaxParseDepth) + " levels",
               ERROR_LOCATION);
}

// What one validation may take: steps of work (StateAllocator: a step for each block of a
// validator's state, and for each event a step per block held when it comes) and memory held.
struct StateBudget {
  std::size_t steps;
  std::size_t bytes;
};

// Where no subschema reaches a value along more than one way, each value is checked against each
// schema node at most once along each path from the root (a child validator and its two stacks,
// the state of an object's properties, each event to it and to the validators of its ancestors):
// the budget gives kStepsPerPair to each value, schema node and level of nesting. A validator
// nested in another for each level keeps a state for each level below it, so the memory grows
// with the square of the depth: kBytesPerLevelPair for each schema node and pair of levels. The
// schema nodes counted are those a validator can apply (the schemas it reaches, their keywords and
// the names of their "required" and "dependencies"): data beside them ("default", "examples",
// unused definitions, the values of "enum") would otherwise raise the bound of a runaway validation
// to minutes and gigabytes. Whatever the sizes, the states held stay within kMaxStateBytes.
//
// Beyond that every validation gets kMinStateSteps and kMinStateBytes. The validator tries every
// branch of "oneOf" and "anyOf" on each value at once, so an ordinary recursive schema (an
// expression that is a number, an operation or a call) keeps a child validator alive for each
// branch that has not failed yet, nested once per level: the work doubles at each level, and a
// sum of 16 terms (361 bytes, about a second) holds 280 MB of states in 13.7 million steps. The
// two minimums let such values through, about a second of work. Work that grows with no bound
// stops after a few seconds: states created and dropped at once are cheap, and use up the steps
// (a schema that doubles the ways at each of 28 levels: 2.3 KB, 41 s unbounded, stopped in about
// 2 s); states held at once are slow, each a fresh block of memory, and use up the bytes (a value
// 18 deep reached along two ways at each level: 15 s unbounded, stopped in about 1 s).
constexpr std::size_t kMinStateSteps = std::size_t{1} << 26;
constexpr std::size_t kStepsPerPair = 8;
constexpr std::size_t kMinStateBytes = std::size_t{320} << 20;
constexpr std::size_t kBytesPerLevelPair = 32;
constexpr std::size_t kMaxStateBytes = std::size_t{1} << 30;

// `base` plus the product of `factors`, at most the largest size.
std::size_t budgetOf(std::size_t base, std::initializer_list<std::size_t> factors) {
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
  std::size_t product = 1;
  for (const std::size_t factor : factors) {
    if (factor != 0 && product > (kMost - base) / factor) return kMost;
    product *= factor;
  }
  return base + product;
}

// The budget of validating `value` against a schema of `schemas` applied nodes.
StateBudget stateBudget(const Node& value, std::size_t schemas) {
  const std::size_t values = nodeCount(value);
  const std::size_t levels = nestingDepth(value, kMaxParseDepth) + 1;
  return {budgetOf(kMinStateSteps, {kStepsPerPair, values, schemas, levels}),
          std::min(budgetOf(kMinStateBytes, {kBytesPerLevelPair, schemas, levels, levels}),
                   kMaxStateBytes)};
}

// Passes each event of a value on to a validator, charging its allocator a step for each block the
// validator holds: every validator alive takes the event, and one that creates nothing still works
// on each.
class ChargingHandler {
 public:
  ChargingHandler(SchemaValidator& validator, detail::StateAllocator& allocator)
      : m_validator(validator), m_allocator(allocator) {}

  bool Null() { return charged().Null(); }
  bool Bool(bool value) { return charged().Bool(value); }
  bool Int(int value) { return charged().Int(value); }
  bool Uint(unsigned value) { return charged().Uint(value); }
  bool Int64(int64_t value) { return charged().Int64(value); }
  bool Uint64(uint64_t value) { return charged().Uint64(value); }
  bool Double(double value) { return charged().Double(value); }
  bool String(const char* text, rapidjson::SizeType length, bool copy) {
    return charged().String(text, length, copy);
  }
  bool StartObject() { return charged().StartObject(); }
  bool Key(const char* text, rapidjson::SizeType length, bool copy) {
    return charged().Key(text, length, copy);
  }
  bool EndObject(rapidjson::SizeType count) { return charged().EndObject(count); }
  bool StartArray() { return charged().StartArray(); }
  bool EndArray(rapidjson::SizeType count) { return charged().EndArray(count); }

 private:
  SchemaValidator& charged() {
    m_allocator.charge(m_allocator.heldBlocks());
    return m_validator;
  }

  SchemaValidator& m_validator;
  detail::StateAllocator& m_allocator;
};

// The error of a validation stopped for want of memory.
Error outOfMemoryError() {
  return Error(make_error_code(ParseErrorCode::TERMINATION),
               "Validation was stopped: there was not enough memory to validate the value "
               "against the schema",
               ERROR_LOCATION);
}

// The error of a schema whose patterns need more to compile than `budget`, the bound of compiling
// them while the schema is checked.
Error patternCompileError(const detail::StateBudgetExhausted& stop,
                          const detail::StateAllocator& budget) {
  const std::string bound = stop.limit == detail::StateBudgetExhausted::Limit::bytes
                                ? std::to_string(budget.maxHeldBytes()) + " bytes"
                                : std::to_string(budget.budget()) + " steps";
  const std::string message =
      "Validation was stopped: compiling the schema's patterns needs more than the bound of ";
  return Error(make_error_code(ParseErrorCode::TERMINATION), message + bound, ERROR_LOCATION);
}

// prepareSchema, with the patterns a validator applies compiled into `patterns` as the check
// meets them. The validation's own bounds are known only once the schema is checked, so compiling
// is bounded by the least bounds of any validation: past them, the validation is stopped with code
// 16 (whatever else the check found).
Error prepareSchemaAndPatterns(const std::string& schema, Document& document,
                               std::size_t* appliedNodes, detail::CompiledPatterns& patterns) {
  detail::StateAllocator compileBudget(kMinStateSteps, kMinStateBytes);
  const detail::PatternBudget::Use compileBudgetInUse(compileBudget);
  const detail::CompiledPatterns::Use patternsInUse(patterns);
  Error error = prepareSchema(schema, document, appliedNodes);
  if (const auto& stop = patterns.checkStop()) return patternCompileError(*stop, compileBudget);
  return error;
}

// A schema validator whose states come from a StateAllocator with the budget of one validation.
// A pass that uses up the budget, or meets an allocation that fails, stops with an exception
// half-way through an event; the validator is then abandoned: never used or destroyed again, its
// blocks released with the allocator. The schema's compiled patterns count towards the budget:
// the memory they hold for the whole validation, and the work of compiling them in its first pass.
class BoundedValidator {
 public:
  BoundedValidator(const SchemaDocument& document, StateBudget budget,
                   detail::CompiledPatterns& patterns)
      : m_allocator(budget.steps, budget.bytes),
        m_validator(new (m_allocator.Malloc(sizeof(SchemaValidator)))
                        SchemaValidator(document, &m_allocator)),
        m_patterns(patterns) {}
  BoundedValidator(const BoundedValidator&) = delete;
  BoundedValidator& operator=(const BoundedValidator&) = delete;
  ~BoundedValidator() {
    if (!m_abandoned) m_validator->~SchemaValidator();
  }

  // Validates `node` from a fresh start, with the whole budget. False when the budget or memory
  // ran out; the validator is then abandoned, and run must not be called again.
  bool run(const Node& node) {
    m_validator->Reset();
    m_allocator.restartCount();
    const detail::PatternBudget::Use patternBudget(m_allocator);
    const detail::CompiledPatterns::Use patternsInUse(m_patterns);
    try {
      if (!m_patternsCharged) {
        m_patternsCharged = true;
        m_allocator.holdOutside(m_patterns.heldBytes());
        m_allocator.charge(m_patterns.compileSteps());
      }
      ChargingHandler handler(*m_validator, m_allocator);
      emitNode(node, handler);
      return true;
    } catch (const detail::StateBudgetExhausted& stop) {
      m_abandoned = true;
      m_stop = stop;
      return false;
    } catch (const std::bad_alloc&) {
      m_abandoned = true;
      m_outOfMemory = true;
      return false;
    }
  }

  const SchemaValidator& validator() const { return *m_validator; }

  // The error of a run that returned false, naming the bound it reached.
  Error budgetError() const {
    if (m_outOfMemory) return outOfMemoryError();
    return Error(make_error_code(ParseErrorCode::TERMINATION),
                 "Validation was stopped: the value needs more work to validate against the "
                 "schema than the bound of " +
                     reachedBound(),
                 ERROR_LOCATION);
  }

 private:
  std::string reachedBound() const {
    using Limit = detail::StateBudgetExhausted::Limit;
    switch (m_stop.limit) {
      case Limit::bytes:
        return std::to_string(m_allocator.maxHeldBytes()) + " bytes of validator states";
      case Limit::searchStates:
        return std::to_string(m_stop.searchStates) + " states of one search of a pattern";
      case Limit::steps:
        break;
    }
    return std::to_string(m_allocator.budget()) + " steps";
  }

  detail::StateAllocator m_allocator;
  SchemaValidator* m_validator;
  detail::CompiledPatterns& m_patterns;
  bool m_patternsCharged = false;
  bool m_abandoned = false;
  bool m_outOfMemory = false;
  detail::StateBudgetExhausted m_stop;
};

std::string invalidKeyword(const SchemaValidator& validator) {
  const char* keyword = validator.GetInvalidSchemaKeyword();
  return keyword == nullptr ? std::string() : std::string(keyword);
}

// The create rule of a pointer path adds null elements to arrays on the way, up to and including
// the index a token names. More than this many new elements in one call are refused, which keeps
// an index such as 99999999999999 from asking for more memory than there is.
constexpr std::size_t kMaxNewElements = std::size_t{1} << 20;

bool isAppendToken(const Pointer::Token& token) {
  return token.length == 1 && token.name[0] == '-';
}

// An array that the create rule grows, planned before anything changes: the token that grows it
// and the array it becomes, empty but with room for all its elements.
struct ArrayGrowth {
  std::size_t token;
  Node room;
};

Error pointerError(int code, const std::string& message, const Pointer::Token& token,
                   const ErrorLocation& location) {
  Error error("json-pointer", code, message, location);
  error.addProperty("token", std::string(token.name, token.length));
  return error;
}

// Walks the path from `root` as the create rule will, without changing anything, and sets aside
// the memory of every array it grows: each becomes one entry of `growths`, in path order. Fails
// when the new elements would pass kMaxNewElements or their memory cannot be had.
Error planArrayGrowth(const Node& root, const Pointer& pointer, std::vector<ArrayGrowth>& growths) {
  const Node* node = &root;  // null: a node the create rule makes, null until the next token
  std::size_t added = 0;
  for (std::size_t i = 0; i < pointer.GetTokenCount(); ++i) {
    const Pointer::Token& token = pointer.GetTokens()[i];
    const bool isArray = node != nullptr && node->IsArray();
    const bool isObject = node != nullptr && node->IsObject();
    if (!isArray && (token.index == rapidjson::kPointerInvalidIndex || isObject)) {
      node = isObject ? findMemberValue(*node, token.name, token.length) : nullptr;
      continue;
    }
    if (isArray && token.index == rapidjson::kPointerInvalidIndex && !isAppendToken(token)) {
      node = nullptr;  // a name turns the array into an object
      continue;
    }
    const std::size_t size = isArray ? node->Size() : 0;  // anything else becomes []
    const std::size_t index = isAppendToken(token) ? size : token.index;
    if (index < size) {
      node = &(*node)[index];
      continue;
    }
    if (index - size >= kMaxNewElements - added) {
      return pointerError(
          1,
          "The path would add more than " + std::to_string(kMaxNewElements) + " elements to arrays",
          token, ERROR_LOCATION);
    }
    added += index - size + 1;
    growths.push_back({i, Node(rapidjson::kArrayType)});
    Node& room = growths.back().room;
    room.Reserve(index + 1, g_allocator);
    if (room.Begin() == nullptr) {
      return pointerError(1, "There is no memory for the elements the path adds", token,
                          ERROR_LOCATION);
    }
    node = nullptr;
  }
  return Success();
}

// Moves the elements of `array` into `room` (an empty array with space set aside), fills the rest
// of that space with nulls and makes the result the array.
void growArray(Node& array, Node& room) {
  for (std::size_t i = 0; i < array.Size(); ++i) room.PushBack(array[i], g_allocator);
  while (room.Size() < room.Capacity()) {
    Node null;
    room.PushBack(null, g_allocator);
  }
  array.Swap(room);
}

// Walks the path from `root` with the create rule and returns the node it ends at. The arrays it
// grows take their memory from `growths`, planned by planArrayGrowth for this path and root.
Node& createAlongPointer(Node& root, const Pointer& pointer, std::vector<ArrayGrowth>& growths) {
  Node* node = &root;
  std::size_t nextGrowth = 0;
  for (std::size_t i = 0; i < pointer.GetTokenCount(); ++i) {
    const Pointer::Token& token = pointer.GetTokens()[i];
    if (node->IsArray() && isAppendToken(token)) {
      growArray(*node, growths[nextGrowth++].room);
      node = &(*node)[node->Size() - 1];
      continue;
    }
    if (token.index == rapidjson::kPointerInvalidIndex ? !node->IsObject() : !isContainer(*node)) {
      const bool object = token.index == rapidjson::kPointerInvalidIndex;
      releaseNode(*node);
      if (object) {
        node->SetObject();
      } else {
        node->SetArray();
      }
    }
    if (node->IsArray()) {
      if (token.index >= node->Size()) growArray(*node, growths[nextGrowth++].room);
      node = &(*node)[token.index];
      continue;
    }
    std::size_t index = findMember(*node, token.name, token.length);
    if (index == node->MemberCount()) {
      Node name;
      setString(name, token.name, token.length);
      Node null;
      node->AddMember(name, null, g_allocator);
    }
    node = &memberAt(*node, index).value;
  }
  return *node;
}

// Whether storing `value` at `pointer` below `root` is refused: a document nested deeper than
// parsing allows, or arrays grown past kMaxNewElements.
Error checkPointerDepth(const Pointer& pointer, const Node& value) {
  const std::size_t tokens = pointer.GetTokenCount();
  if (tokens <= kMaxParseDepth &&
      nestingDepth(value, kMaxParseDepth - tokens) <= kMaxParseDepth - tokens) {
    return Success();
  }
  Error error("json-pointer", 2,
              "The value would be nested deeper than " + std::to_string(kMaxParseDepth) + " levels",
              ERROR_LOCATION);
  error.addProperty("depth", std::to_string(tokens));
  return error;
}

// The code unit of the input that ends at `end`, read in the detected encoding.
unsigned codeUnitBefore(const std::string& input, std::size_t end, rapidjson::UTFType type) {
  std::size_t size = 1;
  bool bigEndian = false;
  switch (type) {
    case rapidjson::kUTF16LE:
      size = 2;
      break;
    case rapidjson::kUTF16BE:
      size = 2;
      bigEndian = true;
      break;
    case rapidjson::kUTF32LE:
      size = 4;
      break;
    case rapidjson::kUTF32BE:
      size = 4;
      bigEndian = true;
      break;
    default:
      break;
  }
  if (end < size || end > input.size()) return 0x5C;  // unknown: keep the reader's code
  unsigned unit = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(input[end - size + i]);
    unit = bigEndian ? (unit << 8) | byte : unit | (static_cast<unsigned>(byte) << (8 * i));
  }
  return unit;
}

// Removes the value at `pointer` below `root`: the first member of a name, or an element whose
// index is below the size. A path that does not lead anywhere removes nothing.
void removeAt(Node& root, const Pointer& pointer) {
  const std::size_t count = pointer.GetTokenCount();
  if (count == 0) return;
  const Pointer::Token* tokens = pointer.GetTokens();
  Node* node = &root;
  for (std::size_t i = 0; i <= count - 1; ++i) {
    const Pointer::Token& token = tokens[i];
    const bool last = i == count - 1;
    if (node->IsObject()) {
      const std::size_t index = findMember(*node, token.name, token.length);
      if (index >= node->MemberCount()) return;
      if (last) {
        eraseMember(*node, index);
        return;
      }
      node = &memberAt(*node, index).value;
    } else if (node->IsArray()) {
      if (token.index == rapidjson::kPointerInvalidIndex || token.index >= node->Size()) return;
      if (last) {
        releaseNode((*node)[token.index]);
        node->Erase(node->Begin() + static_cast<std::ptrdiff_t>(token.index));
        return;
      }
      node = &(*node)[token.index];
    } else {
      return;
    }
  }
}

void collectDefaults(const Node& schema, Object& result);

}  // namespace

struct Value::Impl {
  std::shared_ptr<Node> node;
  // A view of a node inside another handle's document.
  bool view = false;
};

struct Object::Member::Impl {
  std::shared_ptr<Node> value;
  std::string name;
};

// The library's own access to a handle's node.
struct ValueAccess {
  static Node& node(const Value& value) { return *value.m_impl->node; }

  // A new Impl looking at the same node, sharing its document.
  static std::shared_ptr<Value::Impl> viewImpl(const Value& value) {
    auto impl = std::make_shared<Value::Impl>();
    impl->node = value.m_impl->node;
    impl->view = true;
    return impl;
  }

  static Value view(const Value& owner, Node& node) {
    auto impl = std::make_shared<Value::Impl>();
    impl->node = std::shared_ptr<Node>(owner.m_impl->node, &node);
    impl->view = true;
    return Value(std::move(impl));
  }

  // Only a handle that alone looks at its own document may give its content away: a view or a
  // handle shared through getObject or getArray is copied from instead, so that
  // `target["x"] = source["y"]` does not empty the source's member.
  static bool mayTakeFrom(const Value& source) {
    return !source.m_impl->view && source.m_impl.use_count() == 1;
  }

  static Value copyOf(const Node& node) {
    Value value;
    copyInto(*value.m_impl->node, node);
    return value;
  }

  // The node as an object, turning anything else into an empty object first.
  static Node& asObject(const Value& value) {
    Node& n = node(value);
    if (!n.IsObject()) {
      releaseNode(n);
      n.SetObject();
    }
    return n;
  }

  static Node& asArray(const Value& value) {
    Node& n = node(value);
    if (!n.IsArray()) {
      releaseNode(n);
      n.SetArray();
    }
    return n;
  }

  // The node emptied of its content, ready to take a scalar.
  static Node& released(const Value& value) {
    Node& n = node(value);
    releaseNode(n);
    return n;
  }

  static Value member(const Object& object, const char* name, std::size_t length) {
    Node& n = asObject(object);
    std::size_t index = findMember(n, name, length);
    if (index == n.MemberCount()) {
      Node key;
      setString(key, name, length);
      Node null;
      n.AddMember(key, null, g_allocator);
    }
    return view(object, memberAt(n, index).value);
  }
};

namespace {

void collectDefaults(const Node& schema, Object& result) {
  if (!schema.IsObject()) return;
  const Node* type = findMemberValue(schema, "type", 4);
  const Node* properties = findMemberValue(schema, "properties", 10);
  if (type == nullptr || !type->IsString() ||
      std::string(type->GetString(), type->GetStringLength()) != "object") {
    return;
  }
  if (properties == nullptr || !properties->IsObject()) return;
  for (std::size_t i = 0; i < properties->MemberCount(); ++i) {
    const Node::Member& property = memberAt(*properties, i);
    if (!property.value.IsObject()) continue;
    const std::string name(property.name.GetString(), property.name.GetStringLength());
    const Node* fallback = findMemberValue(property.value, "default", 7);
    if (fallback != nullptr) {
      result[name] = ValueAccess::copyOf(*fallback);
      continue;
    }
    Object nested;
    collectDefaults(property.value, nested);
    if (!nested.isEmpty()) result[name] = nested;
  }
}

}  // namespace

// Type names

std::ostream& operator<<(std::ostream& stream, const Type& type) {
  return stream << typeAsString(type);
}

std::string typeAsString(Type type) {
  switch (type) {
    case Type::ARRAY:
      return "<Array>";
    case Type::BOOLEAN:
      return "<Boolean>";
    case Type::INTEGER:
      return "<Integer>";
    case Type::OBJECT:
      return "<Object>";
    case Type::STRING:
      return "<String>";
    case Type::REAL:
      return "<Real>";
    case Type::NULL_TYPE:
      return "<Null>";
    default:
      return "<Unknown>";
  }
}

// Error categories

// Boost's category base has a protected non-virtual destructor; the categories are never
// destroyed through it (one static instance each).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class JsonParseErrorCategory : public brenlo_boost::system::error_category {
 public:
  using brenlo_boost::system::error_category::message;
  const char* name() const noexcept override;
  std::string message(int code) const override;
};

class JsonPointerParseErrorCategory : public brenlo_boost::system::error_category {
 public:
  using brenlo_boost::system::error_category::message;
  const char* name() const noexcept override;
  std::string message(int code) const override;
};
#pragma GCC diagnostic pop

const char* JsonParseErrorCategory::name() const noexcept { return "json-parse"; }

std::string JsonParseErrorCategory::message(int code) const {
  switch (code) {
    case 0:
      return "No error.";
    case 1:
      return "The document is empty.";
    case 2:
      return "The document root must not be followed by other values.";
    case 3:
      return "Invalid value.";
    case 4:
      return "Missing a name for object member.";
    case 5:
      return "Missing a colon after a name of object member.";
    case 6:
      return "Missing a comma or '}' after an object member.";
    case 7:
      return "Missing a comma or ']' after an array element.";
    case 8:
      return "Incorrect hex digit after \\u escape in string.";
    case 9:
      return "The surrogate pair in string is invalid.";
    case 10:
      return "Invalid escape character in string.";
    case 11:
      return "Missing a closing quotation mark in string.";
    case 12:
      return "Invalid encoding in string.";
    case 13:
      return "Number too big to be stored in double.";
    case 14:
      return "Miss fraction part in number.";
    case 15:
      return "Miss exponent in number.";
    case 16:
      return "Terminate parsing due to Handler error.";
    case 17:
      return "Unspecific syntax error.";
    default:
      return "Unknown error.";
  }
}

const char* JsonPointerParseErrorCategory::name() const noexcept { return "json-pointer-parse"; }

std::string JsonPointerParseErrorCategory::message(int /*code*/) const {
  return "Pointer parse failure - see error code";
}

const brenlo_boost::system::error_category& jsonParseCategory() {
  static const JsonParseErrorCategory category;
  return category;
}

const brenlo_boost::system::error_category& jsonPointerParseCategory() {
  static const JsonPointerParseErrorCategory category;
  return category;
}

brenlo_boost::system::error_code make_error_code(ParseErrorCode code) {
  return brenlo_boost::system::error_code(static_cast<int>(code), jsonParseCategory());
}

brenlo_boost::system::error_code make_error_code(PointerParseErrorCode code) {
  return brenlo_boost::system::error_code(static_cast<int>(code), jsonPointerParseCategory());
}

Error jsonReadError(int code, const std::string& message, const ErrorLocation& location) {
  if (code == 0) return Success();
  return Error("JsonReadError", code, message, location);
}

bool isJsonReadError(const Error& error) { return error.getName() == "JsonReadError"; }

bool isMissingMemberError(const Error& error) {
  return isJsonReadError(error) && error.getCode() == 1;
}

namespace detail {

std::string incompatibleMemberMessage(const std::string& name, Type type,
                                      const std::string& typeName) {
  std::ostringstream stream;
  stream << "Member " << name << " has type " << type
         << " which is not compatible with requested type " << typeName << ".";
  return stream.str();
}

}  // namespace detail

// Value: construction and assignment

namespace {

std::shared_ptr<Value::Impl> newImpl(rapidjson::Type type) {
  auto impl = std::make_shared<Value::Impl>();
  impl->node = newDocument(type);
  return impl;
}

}  // namespace

Value::Value() : m_impl(newImpl(rapidjson::kNullType)) {}
Value::Value(const std::string& value) : Value() { *this = value; }
Value::Value(const char* value) : Value() { *this = value; }
Value::Value(int value) : Value() { *this = value; }
Value::Value(unsigned value) : Value() { *this = value; }
Value::Value(int64_t value) : Value() { *this = value; }
Value::Value(uint64_t value) : Value() { *this = value; }
Value::Value(float value) : Value() { *this = value; }
Value::Value(double value) : Value() { *this = value; }
Value::Value(bool value) : Value() { *this = value; }

Value::Value(const Value& other) : Value() { copyInto(*m_impl->node, *other.m_impl->node); }

Value::Value(Value&& other) noexcept : Value() {
  if (ValueAccess::mayTakeFrom(other)) {
    m_impl->node->Swap(*other.m_impl->node);
  } else {
    copyInto(*m_impl->node, *other.m_impl->node);
  }
}

Value::Value(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Value::~Value() = default;

Value& Value::operator=(const Value& other) {
  if (this == &other) return *this;
  copyInto(*m_impl->node, *other.m_impl->node);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other || m_impl->node == other.m_impl->node) return *this;
  if (ValueAccess::mayTakeFrom(other)) {
    m_impl->node->Swap(*other.m_impl->node);
  } else {
    copyInto(*m_impl->node, *other.m_impl->node);
  }
  return *this;
}

Value& Value::operator=(const std::string& value) { return *this = value.c_str(); }

Value& Value::operator=(const char* value) {
  // Copied before the node is replaced: the text may live inside this very node.
  Node text;
  setString(text, value, std::strlen(value));
  ValueAccess::released(*this).Swap(text);
  return *this;
}

Value& Value::operator=(int value) {
  ValueAccess::released(*this).SetInt(value);
  return *this;
}

Value& Value::operator=(unsigned value) {
  ValueAccess::released(*this).SetUint(value);
  return *this;
}

Value& Value::operator=(int64_t value) {
  ValueAccess::released(*this).SetInt64(value);
  return *this;
}

Value& Value::operator=(uint64_t value) {
  ValueAccess::released(*this).SetUint64(value);
  return *this;
}

Value& Value::operator=(float value) {
  ValueAccess::released(*this).SetDouble(static_cast<double>(value));
  return *this;
}

Value& Value::operator=(double value) {
  ValueAccess::released(*this).SetDouble(value);
  return *this;
}

Value& Value::operator=(bool value) {
  ValueAccess::released(*this).SetBool(value);
  return *this;
}

Value Value::clone() const { return Value(*this); }

// Value: parsing

Error Value::parse(const std::string& input) {
  Document document(&g_allocator, kParseStackCapacity, &g_allocator);
  rapidjson::MemoryStream memory(input.data(), input.size());
  rapidjson::AutoUTFInputStream<unsigned, rapidjson::MemoryStream> stream(memory);
  NumberText<decltype(stream)> numbers(stream);
  EscapeWatch<decltype(numbers)> watched(numbers);
  rapidjson::GenericReader<rapidjson::AutoUTF<unsigned>, CheckedUtf8, Allocator> reader(
      &g_allocator, kParseStackCapacity);
  rapidjson::ParseResult result;
  SurrogateCheck surrogates;
  bool numberTooBig = false;
  auto generate = [&](Document& target) {
    DepthLimit handler(target, surrogates, numberTooBig);
    struct Watching {
      explicit Watching(SurrogateCheck* check) { t_surrogateCheck = check; }
      ~Watching() { t_surrogateCheck = nullptr; }
    } watching(&surrogates);
    result = reader.Parse<kParseFlags>(watched, handler);
    return !result.IsError();
  };
  document.Populate(generate);
  if (result.IsError()) {
    auto code = static_cast<ParseErrorCode>(result.Code());
    std::size_t offset = result.Offset();
    if (surrogates.found) {
      code = surrogates.code;
      offset = surrogates.offset;
    } else if (numberTooBig) {
      code = ParseErrorCode::NUMBER_TOO_BIG;  // at the number's start, where the reader stopped
    }
    // This reader reports a raw control character inside a string as an invalid escape; it is
    // an encoding error, told apart by the character before the offset not being a backslash.
    if (code == ParseErrorCode::STRING_ESCAPE_INVALID &&
        codeUnitBefore(input, offset, stream.GetType()) < 0x20) {
      code = ParseErrorCode::STRING_INVALID_ENCODING;
    }
    return Error(make_error_code(code),
                 "An error occurred while parsing json. Offset: " + std::to_string(offset),
                 ERROR_LOCATION);
  }
  ValueAccess::released(*this).Swap(document);
  return Success();
}

// Qualified: Object and Array route their own string overload back through the C string one.
Error Value::parse(const char* input) { return Value::parse(std::string(input)); }

Error Value::parseAndValidate(const std::string& input, const std::string& schema) {
  Error error = parse(input);
  if (error) return error;
  return validate(schema);
}

// Value: type queries and getters

Type Value::getType() const {
  const Node& node = *m_impl->node;
  switch (node.GetType()) {
    case rapidjson::kNullType:
      return Type::NULL_TYPE;
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
      return Type::BOOLEAN;
    case rapidjson::kObjectType:
      return Type::OBJECT;
    case rapidjson::kArrayType:
      return Type::ARRAY;
    case rapidjson::kStringType:
      return Type::STRING;
    case rapidjson::kNumberType:
      return node.IsDouble() ? Type::REAL : Type::INTEGER;
  }
  return Type::UNKNOWN;
}

bool Value::isNull() const { return m_impl->node->IsNull(); }
bool Value::isArray() const { return getType() == Type::ARRAY; }
bool Value::isBool() const { return getType() == Type::BOOLEAN; }
bool Value::isObject() const { return getType() == Type::OBJECT; }
bool Value::isString() const { return getType() == Type::STRING; }
bool Value::isDouble() const { return m_impl->node->IsDouble(); }

bool Value::isFloat() const {
  if (!m_impl->node->IsDouble()) return false;
  const double value = m_impl->node->GetDouble();
  return value >= -3.4028234e38 && value <= 3.4028234e38;
}

bool Value::isInt() const { return m_impl->node->IsInt(); }
bool Value::isUInt() const { return m_impl->node->IsUint(); }
bool Value::isInt64() const { return m_impl->node->IsInt64(); }
bool Value::isUInt64() const { return m_impl->node->IsUint64(); }

template <>
bool Value::isType<int>() const {
  return !isNull() && getType() == Type::INTEGER;
}

std::string Value::getString() const {
  const Node& node = *m_impl->node;
  if (!node.IsString()) return std::string();
  return std::string(node.GetString(), node.GetStringLength());
}

bool Value::getBool() const { return m_impl->node->IsTrue(); }
int Value::getInt() const { return isInt() ? m_impl->node->GetInt() : 0; }
unsigned Value::getUInt() const { return isUInt() ? m_impl->node->GetUint() : 0; }
int64_t Value::getInt64() const { return isInt64() ? m_impl->node->GetInt64() : 0; }
uint64_t Value::getUInt64() const { return isUInt64() ? m_impl->node->GetUint64() : 0; }

double Value::getDouble() const {
  return m_impl->node->IsNumber() ? m_impl->node->GetDouble() : 0.0;
}

float Value::getFloat() const { return static_cast<float>(getDouble()); }

Object Value::getObject() const { return Object(Object::ShareTag(), m_impl); }
Array Value::getArray() const { return Array(Array::ShareTag(), m_impl); }

template <>
int Value::getValue<int>() const {
  return getInt();
}
template <>
unsigned Value::getValue<unsigned>() const {
  return getUInt();
}
template <>
float Value::getValue<float>() const {
  return getFloat();
}
template <>
double Value::getValue<double>() const {
  return getDouble();
}
template <>
std::string Value::getValue<std::string>() const {
  return getString();
}
template <>
Array Value::getValue<Array>() const {
  const Array shared = getArray();
  return Array(shared);  // a copy: the handle of getArray shares this node
}
template <>
Object Value::getValue<Object>() const {
  const Object shared = getObject();
  return Object(shared);
}
template <>
int64_t Value::getValue<int64_t>() const {
  return getInt64();
}
template <>
uint64_t Value::getValue<uint64_t>() const {
  return getUInt64();
}
template <>
bool Value::getValue<bool>() const {
  return getBool();
}

// Value: writing

std::string Value::write() const { return compactText(*m_impl->node); }

void Value::write(std::ostream& stream) const { stream << write(); }

std::string Value::writeFormatted() const { return indentedText(*m_impl->node); }

void Value::writeFormatted(std::ostream& stream) const { stream << writeFormatted(); }

// Value: pointers

Error Value::setValueAtPointerPath(const std::string& path, const Value& value) {
  const Pointer pointer(path.data(), path.size(), &g_allocator);
  if (!pointer.IsValid()) {
    Error error(make_error_code(static_cast<PointerParseErrorCode>(pointer.GetParseErrorCode())),
                ERROR_LOCATION);
    error.addProperty("offset", std::to_string(pointer.GetParseErrorOffset()));
    return error;
  }
  Error refused = checkPointerDepth(pointer, *value.m_impl->node);
  if (refused) return refused;
  std::vector<ArrayGrowth> growths;
  refused = planArrayGrowth(*m_impl->node, pointer, growths);
  if (refused) return refused;
  // Copied first: the value may lie inside the part of this document that the walk changes.
  Node copy = copyOf(*value.m_impl->node);
  Node& target = createAlongPointer(*m_impl->node, pointer, growths);
  releaseNode(target);
  target.Swap(copy);
  return Success();
}

Error Value::setValueAtPointerPath(const std::string& path, const std::string& value) {
  return setValueAtPointerPath(path, Value(value));
}
Error Value::setValueAtPointerPath(const std::string& path, const Object& value) {
  return setValueAtPointerPath(path, static_cast<const Value&>(value));
}
Error Value::setValueAtPointerPath(const std::string& path, const Array& value) {
  return setValueAtPointerPath(path, static_cast<const Value&>(value));
}
Error Value::setValueAtPointerPath(const std::string& path, int value) {
  return setValueAtPointerPath(path, Value(value));
}
Error Value::setValueAtPointerPath(const std::string& path, unsigned value) {
  return setValueAtPointerPath(path, Value(value));
}
Error Value::setValueAtPointerPath(const std::string& path, float value) {
  return setValueAtPointerPath(path, Value(value));
}
Error Value::setValueAtPointerPath(const std::string& path, double value) {
  return setValueAtPointerPath(path, Value(value));
}
Error Value::setValueAtPointerPath(const std::string& path, const char* value) {
  return setValueAtPointerPath(path, Value(value));
}
Error Value::setValueAtPointerPath(const std::string& path, int64_t value) {
  return setValueAtPointerPath(path, Value(value));
}
Error Value::setValueAtPointerPath(const std::string& path, uint64_t value) {
  return setValueAtPointerPath(path, Value(value));
}
Error Value::setValueAtPointerPath(const std::string& path, bool value) {
  return setValueAtPointerPath(path, Value(value));
}

// Value: schemas

// An allocation that fails while the schema is checked and built, or while a value is validated,
// ends the validation with an error.
Error Value::validate(const std::string& schema) const try {
  Document schemaText(&g_allocator, kParseStackCapacity, &g_allocator);
  std::size_t appliedNodes = 0;
  detail::CompiledPatterns patterns;
  Error error = prepareSchemaAndPatterns(schema, schemaText, &appliedNodes, patterns);
  if (!error) error = checkValidatedDepth(*m_impl->node);
  if (error) return error;
  const detail::ValidationSchema schemaDocument(schemaText);
  BoundedValidator bounded(schemaDocument.document(), stateBudget(*m_impl->node, appliedNodes),
                           patterns);
  if (!bounded.run(*m_impl->node)) return bounded.budgetError();
  const SchemaValidator& validator = bounded.validator();
  if (validator.IsValid()) return Success();
  Error invalid(make_error_code(ParseErrorCode::UNSPECIFIC_SYNTAX_ERROR), ERROR_LOCATION);
  invalid.addProperty("schema", uriFragment(validator.GetInvalidSchemaPointer()));
  invalid.addProperty("keyword", invalidKeyword(validator));
  invalid.addProperty("document", uriFragment(validator.GetInvalidDocumentPointer()));
  return invalid;
} catch (const std::bad_alloc&) {
  return outOfMemoryError();
}

// As validate, an allocation that fails ends the coercion with an error; the values removed
// before stay removed.
Error Value::coerce(const std::string& schema, std::vector<std::string>& violations) try {
  Document schemaText(&g_allocator, kParseStackCapacity, &g_allocator);
  std::size_t appliedNodes = 0;
  detail::CompiledPatterns patterns;
  Error error = prepareSchemaAndPatterns(schema, schemaText, &appliedNodes, patterns);
  if (!error) error = checkValidatedDepth(*m_impl->node);
  if (error) return error;
  const detail::ValidationSchema schemaDocument(schemaText);
  BoundedValidator bounded(schemaDocument.document(), stateBudget(*m_impl->node, appliedNodes),
                           patterns);
  const SchemaValidator& validator = bounded.validator();
  Pointer previous(&g_allocator);
  for (;;) {
    if (!bounded.run(*m_impl->node)) return bounded.budgetError();
    if (validator.IsValid()) return Success();
    const Pointer failed = validator.GetInvalidDocumentPointer();
    if (failed == previous) {
      Error invalid(make_error_code(ParseErrorCode::UNSPECIFIC_SYNTAX_ERROR), ERROR_LOCATION);
      invalid.addProperty("keyword", invalidKeyword(validator));
      invalid.addProperty("document", uriFragment(failed));
      return invalid;
    }
    previous = failed;
    violations.push_back(plainPointer(failed));
    removeAt(*m_impl->node, failed);
  }
} catch (const std::bad_alloc&) {
  return outOfMemoryError();
}

// Value: equality

bool Value::operator==(const Value& other) const {
  if (this == &other) return true;
  if (!m_impl || !other.m_impl || !m_impl->node || !other.m_impl->node) return false;
  if (m_impl->node.get() == other.m_impl->node.get()) return true;
  return equalNodes(*m_impl->node, *other.m_impl->node);
}

bool Value::operator!=(const Value& other) const { return !(*this == other); }

// Object

Object::Member::Member() = default;
Object::Member::Member(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

const std::string& Object::Member::getName() const {
  static const std::string kEmpty;
  return m_impl ? m_impl->name : kEmpty;
}

Value Object::Member::getValue() const {
  if (!m_impl) return Value();
  auto impl = std::make_shared<Value::Impl>();
  impl->node = m_impl->value;
  impl->view = true;
  return Value(std::move(impl));
}

bool Object::Member::isEmpty() const { return !m_impl; }

Object::Iterator::Iterator() : m_object(nullptr), m_index(0) {}
Object::Iterator::Iterator(const Object* object, std::size_t index)
    : m_object(object), m_index(index) {}

Object::Member Object::Iterator::operator*() const {
  if (m_object == nullptr || m_index >= m_object->getSize()) return Member();
  Node& node = ValueAccess::node(*m_object);
  Node::Member& member = memberAt(node, m_index);
  auto impl = std::make_shared<Member::Impl>();
  impl->value = std::shared_ptr<Node>(m_object->m_impl->node, &member.value);
  impl->name.assign(member.name.GetString(), member.name.GetStringLength());
  return Member(std::move(impl));
}

Object::Iterator& Object::Iterator::operator++() {
  if (m_object != nullptr && m_index < m_object->getSize()) ++m_index;
  return *this;
}

Object::Iterator Object::Iterator::operator++(int) {
  Iterator previous = *this;
  ++*this;
  return previous;
}

Object::Iterator& Object::Iterator::operator--() {
  if (m_index > 0) --m_index;
  return *this;
}

Object::Iterator Object::Iterator::operator--(int) {
  Iterator previous = *this;
  --*this;
  return previous;
}

bool Object::Iterator::operator==(const Iterator& other) const {
  return m_object == other.m_object && m_index == other.m_index;
}

bool Object::Iterator::operator!=(const Iterator& other) const { return !(*this == other); }

Object::Object() : Value(newImpl(rapidjson::kObjectType)) {}
Object::Object(const Object& other) : Object() { Value::operator=(other); }
Object::Object(Object&& other) : Object() { Value::operator=(other); }  // NOLINT

Object::Object(const Value& value) : Value(ValueAccess::viewImpl(value)) {}

Object::Object(ShareTag /*tag*/, std::shared_ptr<Value::Impl> impl) : Value(std::move(impl)) {}

Object::~Object() = default;

// The whole string is parsed, so text in UTF-16 or UTF-32 (with its zero bytes) reaches the
// reader intact.
Error Object::parse(const std::string& input) {
  static const std::string kSchema = "{ \"type\": \"object\" }";
  Error error = Value::parse(input);
  if (error) return error;
  return validate(kSchema);
}

Error Object::parse(const char* input) {
  static const std::string kSchema = "{ \"type\": \"object\" }";
  Error error = Value::parse(input);
  if (error) return error;
  return validate(kSchema);
}

Object& Object::operator=(const Object& other) {
  Value::operator=(other);
  return *this;
}

Object& Object::operator=(Object&& other) noexcept {
  Value::operator=(std::move(other));
  return *this;
}

Value Object::operator[](const std::string& name) {
  return ValueAccess::member(*this, name.data(), name.size());
}

Value Object::operator[](const char* name) {
  return ValueAccess::member(*this, name, std::strlen(name));
}

void Object::insert(const std::string& name, const std::string& value) { (*this)[name] = value; }
void Object::insert(const std::string& name, const Object& value) { (*this)[name] = value; }
void Object::insert(const std::string& name, const Array& value) { (*this)[name] = value; }
void Object::insert(const std::string& name, const Value& value) { (*this)[name] = value; }
void Object::insert(const std::string& name, int value) { (*this)[name] = value; }
void Object::insert(const std::string& name, unsigned value) { (*this)[name] = value; }
void Object::insert(const std::string& name, float value) { (*this)[name] = value; }
void Object::insert(const std::string& name, double value) { (*this)[name] = value; }
void Object::insert(const std::string& name, const char* value) { (*this)[name] = value; }
void Object::insert(const std::string& name, int64_t value) { (*this)[name] = value; }
void Object::insert(const std::string& name, uint64_t value) { (*this)[name] = value; }
void Object::insert(const std::string& name, bool value) { (*this)[name] = value; }

void Object::insert(const Member& member) {
  if (member.isEmpty()) return;
  // Copied first: the member may belong to this object and move when a member is appended.
  const Value value = member.getValue();
  (*this)[member.getName()] = value;
}

Object::Iterator Object::find(const std::string& name) const {
  const Node& node = ValueAccess::node(*this);
  if (!node.IsObject()) return end();
  const std::size_t index = findMember(node, name.data(), name.size());
  if (index >= node.MemberCount()) return end();
  return Iterator(this, index);
}

Object::Iterator Object::find(const char* name) const { return find(std::string(name)); }

bool Object::hasMember(const std::string& name) const { return find(name) != end(); }
bool Object::hasMember(const char* name) const { return find(name) != end(); }

bool Object::erase(const std::string& name) {
  Node& node = ValueAccess::node(*this);
  if (!node.IsObject()) return false;
  const std::size_t index = findMember(node, name.data(), name.size());
  if (index >= node.MemberCount()) return false;
  eraseMember(node, index);
  return true;
}

bool Object::erase(const char* name) { return erase(std::string(name)); }

Object::Iterator Object::erase(const Iterator& position) {
  Node& node = ValueAccess::node(*this);
  const std::size_t index = position.getIndex();
  if (node.IsObject() && index < node.MemberCount()) {
    eraseMember(node, index);
  }
  return Iterator(this, index);
}

std::size_t Object::getSize() const {
  const Node& node = ValueAccess::node(*this);
  return node.IsObject() ? node.MemberCount() : 0;
}

bool Object::isEmpty() const { return getSize() == 0; }

void Object::clear() { ValueAccess::released(*this).SetObject(); }

Object::Iterator Object::begin() const { return Iterator(this, 0); }
Object::Iterator Object::end() const { return Iterator(this, getSize()); }
Object::ReverseIterator Object::rbegin() const { return ReverseIterator(end()); }
Object::ReverseIterator Object::rend() const { return ReverseIterator(begin()); }

namespace {

// One object of a merge: the result, an empty object, receives the members of base and overlay.
struct MergeStep {
  const Node* base;
  const Node* overlay;
  Node* result;
};

// Sets the member `name` of `result` (the first of that name, else a new one) to a copy of
// `value`, or to an empty object that `pairs` records for merging `value` with `mergeWith`.
void putMember(Node& result, const Node& name, const Node& value, const Node* mergeWith,
               std::vector<std::pair<const Node*, const Node*>>& pairs) {
  std::size_t index = findMember(result, name.GetString(), name.GetStringLength());
  if (index == result.MemberCount()) {
    Node key(name, g_allocator);
    Node null;
    result.AddMember(key, null, g_allocator);
    pairs.emplace_back(nullptr, nullptr);
  }
  Node& slot = memberAt(result, index).value;
  Node content = mergeWith == nullptr ? copyOf(value) : Node(rapidjson::kObjectType);
  releaseNode(slot);
  slot.Swap(content);
  pairs[index] = mergeWith == nullptr ? std::pair<const Node*, const Node*>()
                                      : std::pair<const Node*, const Node*>(&value, mergeWith);
}

// Fills one result object, queuing the pairs of objects under it for merging once all of its
// members are in place (appending a member may move the others).
void mergeLevel(const MergeStep& step, std::vector<MergeStep>& pending) {
  static const Node kEmpty(rapidjson::kObjectType);
  const Node& base = step.base->IsObject() ? *step.base : kEmpty;
  const Node& overlay = step.overlay->IsObject() ? *step.overlay : kEmpty;
  Node& result = *step.result;
  // Per result member: the base and overlay objects it merges, or nulls.
  std::vector<std::pair<const Node*, const Node*>> pairs;
  for (std::size_t i = 0; i < base.MemberCount(); ++i) {
    const Node::Member& member = memberAt(base, i);
    const Node* other =
        findMemberValue(overlay, member.name.GetString(), member.name.GetStringLength());
    if (other == nullptr) {
      putMember(result, member.name, member.value, nullptr, pairs);
    } else if (member.value.IsObject() && other->IsObject()) {
      putMember(result, member.name, member.value, other, pairs);
    } else {
      putMember(result, member.name, *other, nullptr, pairs);
    }
  }
  for (std::size_t i = 0; i < overlay.MemberCount(); ++i) {
    const Node::Member& member = memberAt(overlay, i);
    if (findMemberValue(base, member.name.GetString(), member.name.GetStringLength()) == nullptr) {
      putMember(result, member.name, member.value, nullptr, pairs);
    }
  }
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i].first != nullptr) {
      pending.push_back({pairs[i].first, pairs[i].second, &memberAt(result, i).value});
    }
  }
}

}  // namespace

Object Object::merge(const Object& base, const Object& overlay) {
  Object result;
  std::vector<MergeStep> pending = {
      {&ValueAccess::node(base), &ValueAccess::node(overlay), &ValueAccess::node(result)}};
  while (!pending.empty()) {
    const MergeStep step = pending.back();
    pending.pop_back();
    mergeLevel(step, pending);
  }
  return result;
}

Error Object::getSchemaDefaults(const std::string& schema, Object& result) {
  Value schemaValue;
  Error error = schemaValue.parse(schema);
  if (error) return error;
  if (!schemaValue.isObject()) {
    return Error(make_error_code(ParseErrorCode::VALUE_INVALID), ERROR_LOCATION);
  }
  Object defaults;
  collectDefaults(ValueAccess::node(schemaValue), defaults);
  result = defaults;
  return Success();
}

// Array

Array::Iterator::Iterator() : m_array(nullptr), m_index(0) {}
Array::Iterator::Iterator(const Array* array, std::size_t index) : m_array(array), m_index(index) {}

Value Array::Iterator::operator*() const {
  if (m_array == nullptr) return Value();
  return m_array->getValueAt(m_index);
}

Array::Iterator& Array::Iterator::operator++() {
  if (m_array != nullptr && m_index < m_array->getSize()) ++m_index;
  return *this;
}

Array::Iterator Array::Iterator::operator++(int) {
  Iterator previous = *this;
  ++*this;
  return previous;
}

Array::Iterator& Array::Iterator::operator--() {
  if (m_index > 0) --m_index;
  return *this;
}

Array::Iterator Array::Iterator::operator--(int) {
  Iterator previous = *this;
  --*this;
  return previous;
}

bool Array::Iterator::operator==(const Iterator& other) const {
  return m_array == other.m_array && m_index == other.m_index;
}

bool Array::Iterator::operator!=(const Iterator& other) const { return !(*this == other); }

Array::Array() : Value(newImpl(rapidjson::kArrayType)) {}
Array::Array(const Array& other) : Array() { Value::operator=(other); }
Array::Array(Array&& other) : Array() { Value::operator=(other); }  // NOLINT

Array::Array(const Value& value) : Value(ValueAccess::viewImpl(value)) {}

Array::Array(ShareTag /*tag*/, std::shared_ptr<Value::Impl> impl) : Value(std::move(impl)) {}

Array::~Array() = default;

Error Array::parse(const std::string& input) {
  static const std::string kSchema = "{ \"type\": \"array\" }";
  Error error = Value::parse(input);
  if (error) return error;
  return validate(kSchema);
}

Error Array::parse(const char* input) {
  static const std::string kSchema = "{ \"type\": \"array\" }";
  Error error = Value::parse(input);
  if (error) return error;
  return validate(kSchema);
}

Array& Array::operator=(const Array& other) {
  Value::operator=(other);
  return *this;
}

Array& Array::operator=(Array&& other) noexcept {
  Value::operator=(std::move(other));
  return *this;
}

void Array::push_back(const Array& value) { push_back(static_cast<const Value&>(value)); }
void Array::push_back(const std::string& value) { push_back(Value(value)); }
void Array::push_back(const Object& value) { push_back(static_cast<const Value&>(value)); }

void Array::push_back(const Value& value) {
  // Copied before the array grows: the value may be one of this array's elements.
  Node copy = copyOf(ValueAccess::node(value));
  ValueAccess::asArray(*this).PushBack(copy, g_allocator);
}

void Array::push_back(int value) { push_back(Value(value)); }
void Array::push_back(unsigned value) { push_back(Value(value)); }
void Array::push_back(float value) { push_back(Value(value)); }
void Array::push_back(double value) { push_back(Value(value)); }
void Array::push_back(const char* value) { push_back(Value(value)); }
void Array::push_back(int64_t value) { push_back(Value(value)); }
void Array::push_back(uint64_t value) { push_back(Value(value)); }
void Array::push_back(bool value) { push_back(Value(value)); }

Value Array::operator[](std::size_t index) const { return getValueAt(index); }

Value Array::getValueAt(std::size_t index) const {
  Node& node = ValueAccess::node(*this);
  if (!node.IsArray() || index >= node.Size()) return Value();
  return ValueAccess::view(*this, node[index]);
}

Value Array::getFront() const { return getValueAt(0); }

Value Array::getBack() const {
  const std::size_t size = getSize();
  return size == 0 ? Value() : getValueAt(size - 1);
}

Array::Iterator Array::erase(const Iterator& first, const Iterator& last) {
  Node& node = ValueAccess::node(*this);
  if (!node.IsArray() || node.Empty()) return Iterator(this, 0);
  const std::size_t size = node.Size();
  const std::size_t from = std::min(first.getIndex(), size);
  const std::size_t to = std::min(std::max(last.getIndex(), from), size);
  if (from < to) {
    for (std::size_t i = from; i < to; ++i) releaseNode(node[i]);
    node.Erase(node.Begin() + static_cast<std::ptrdiff_t>(from),
               node.Begin() + static_cast<std::ptrdiff_t>(to));
  }
  return Iterator(this, first.getIndex());
}

Array::Iterator Array::erase(const Iterator& position) {
  if (position.getIndex() >= getSize()) return Iterator(this, position.getIndex());
  return erase(position, Iterator(this, position.getIndex() + 1));
}

std::size_t Array::getSize() const {
  const Node& node = ValueAccess::node(*this);
  return node.IsArray() ? node.Size() : 0;
}

bool Array::isEmpty() const { return getSize() == 0; }

void Array::clear() { ValueAccess::released(*this).SetArray(); }

Array::Iterator Array::begin() const { return Iterator(this, 0); }
Array::Iterator Array::end() const { return Iterator(this, getSize()); }
Array::ReverseIterator Array::rbegin() const { return ReverseIterator(end()); }
Array::ReverseIterator Array::rend() const { return ReverseIterator(begin()); }

}  // namespace brenlo::core::json
