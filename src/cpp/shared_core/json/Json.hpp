// Json.hpp: the library's JSON values. A `json::Value` is a small handle over a node of a
// JSON document; `json::Object` and `json::Array` are handles that look at an object or an
// array. Copy construction and copy assignment copy content deeply; member and element access
// return views into the same document, so assigning to the view that `operator[]` returns
// changes the containing object in place. A view keeps its whole document alive, but it stays
// valid only while its node exists: erasing, clearing or growing the containing object or array
// may move or destroy the node.
//
// Parsing (lenient: comments, trailing commas, text after the first value ignored), compact and
// indented writing, JSON pointers and JSON Schema (draft 4) validation, coercion and defaults
// are here too; their failures come back as `Error` values of the categories "json-parse" and
// "json-pointer-parse". Nothing here throws except on memory exhaustion.
//
// Parsed text nests at most 1000 levels, but member access and assignment nest documents as deep
// as a program asks; copying, comparing, writing and freeing work at any depth.
//
// Thread safety: none of its own. Handles may be copied and released on different threads, but
// the nodes of one document (with every view of it) must be used by one thread at a time.
#pragma once

#include <boost/core/demangle.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "shared_core/Error.hpp"

namespace brenlo::core::json {

// The kind of a JSON value, as `Value::getType` reports it.
enum class Type {
  ARRAY = 0,
  BOOLEAN = 1,
  INTEGER = 2,
  OBJECT = 3,
  STRING = 4,
  REAL = 5,
  NULL_TYPE = 6,
  UNKNOWN = 7,
};

// Writes "<Array>", "<Boolean>", "<Integer>", "<Object>", "<String>", "<Real>", "<Null>" or
// "<Unknown>" (also for any number outside the enumeration).
std::ostream& operator<<(std::ostream& stream, const Type& type);
std::string typeAsString(Type type);

// Parse error codes of the "json-parse" category (the reader's own codes).
enum class ParseErrorCode {
  NONE = 0,
  DOCUMENT_EMPTY = 1,
  DOCUMENT_ROOT_NOT_SINGULAR = 2,
  VALUE_INVALID = 3,
  OBJECT_MISS_NAME = 4,
  OBJECT_MISS_COLON = 5,
  OBJECT_MISS_COMMA_OR_CURLY_BRACKET = 6,
  ARRAY_MISS_COMMA_OR_SQUARE_BRACKET = 7,
  STRING_UNICODE_ESCAPE_INVALID_HEX = 8,
  STRING_UNICODE_SURROGATE_INVALID = 9,
  STRING_ESCAPE_INVALID = 10,
  STRING_MISS_QUOTATION_MARK = 11,
  STRING_INVALID_ENCODING = 12,
  NUMBER_TOO_BIG = 13,
  NUMBER_MISS_FRACTION = 14,
  NUMBER_MISS_EXPONENT = 15,
  TERMINATION = 16,
  UNSPECIFIC_SYNTAX_ERROR = 17,
};

// Error codes of the "json-pointer-parse" category.
enum class PointerParseErrorCode {
  NONE = 0,
  TOKEN_MUST_BEGIN_WITH_SOLIDUS = 1,
  INVALID_ESCAPE = 2,
  INVALID_PERCENT_ENCODING = 3,
  CHARACTER_MUST_PERCENT_ENCODE = 4,
};

// The categories "json-parse" (messages of the parse error codes, "Unknown error." for other
// numbers) and "json-pointer-parse" (every code reads "Pointer parse failure - see error code")
// are the classes JsonParseErrorCategory and JsonPointerParseErrorCategory of Json.cpp.
// The one process-wide instance of each category.
const brenlo_boost::system::error_category& jsonParseCategory();
const brenlo_boost::system::error_category& jsonPointerParseCategory();

brenlo_boost::system::error_code make_error_code(ParseErrorCode code);
brenlo_boost::system::error_code make_error_code(PointerParseErrorCode code);

// Errors of typed member reading are named "JsonReadError": code 1 a missing member, code 2 a
// member of an incompatible type. Code 0 gives `Success`.
Error jsonReadError(int code, const std::string& message, const ErrorLocation& location);
bool isJsonReadError(const Error& error);
bool isMissingMemberError(const Error& error);

class Object;
class Array;

// (name, value) pairs in order; names may repeat (shared_core/json/JsonStringPairs.cpp).
using StringPairList = std::vector<std::pair<std::string, std::string>>;
struct ValueAccess;

class Value {
 public:
  struct Impl;

  // A new document holding null.
  Value();
  // New documents holding the given value. A `std::string` is stored up to its first NUL.
  Value(const std::string& value);  // NOLINT(google-explicit-constructor)
  Value(const char* value);         // NOLINT(google-explicit-constructor)
  Value(int value);                 // NOLINT(google-explicit-constructor)
  Value(unsigned value);            // NOLINT(google-explicit-constructor)
  Value(int64_t value);             // NOLINT(google-explicit-constructor)
  Value(uint64_t value);            // NOLINT(google-explicit-constructor)
  Value(float value);               // NOLINT(google-explicit-constructor)
  Value(double value);              // NOLINT(google-explicit-constructor)
  Value(bool value);                // NOLINT(google-explicit-constructor)
  // Deep copy into a new document.
  Value(const Value& other);
  // A new document: the source's node and the new null node are swapped, so the source
  // becomes null. A source that is a view, or a handle shared through getObject or getArray,
  // is copied instead and keeps its content.
  Value(Value&& other) noexcept;
  // Takes over the given Impl (used to make views).
  explicit Value(std::shared_ptr<Impl> impl);
  virtual ~Value();

  // Parses `input` into this value (for a view: the viewed node). Encoding detected from a
  // byte-order mark or the zero bytes of the first four; comments and trailing commas allowed;
  // anything after the first complete value is ignored; objects and arrays nested deeper than
  // 1000 levels stop the reader (code 16). Integers that fit 64 bits are integers; every other
  // number is the nearest double (so what write() prints reads back as the same double), and
  // one beyond the double range is refused (code 13). On failure the value is unchanged and
  // the result is a "json-parse" error with the reader's code and the message
  // "An error occurred while parsing json. Offset: " + the byte offset.
  virtual Error parse(const std::string& input);
  virtual Error parse(const char* input);
  // `parse`, then `validate(schema)` when parsing succeeded.
  Error parseAndValidate(const std::string& input, const std::string& schema);

  // A deep copy of the source node replaces this handle's node in place.
  Value& operator=(const Value& other);
  // Swaps the two nodes; the source gets this handle's previous content. A source that is a
  // view or a shared handle (as for the move constructor) is copied from instead, so that
  // `target["x"] = source["y"]` leaves the source intact.
  Value& operator=(Value&& other) noexcept;
  Value& operator=(const std::string& value);
  Value& operator=(const char* value);
  Value& operator=(int value);
  Value& operator=(unsigned value);
  Value& operator=(int64_t value);
  Value& operator=(uint64_t value);
  Value& operator=(float value);
  Value& operator=(double value);
  Value& operator=(bool value);

  // A deep copy as a new Value.
  Value clone() const;

  Type getType() const;
  bool isNull() const;
  bool isArray() const;
  bool isBool() const;
  bool isObject() const;
  bool isString() const;
  bool isDouble() const;  // a number stored as a double
  bool isFloat() const;   // stored as a double within the range of float
  bool isInt() const;
  bool isUInt() const;
  bool isInt64() const;
  bool isUInt64() const;
  // Defined for int: not null and an INTEGER.
  template <typename T>
  bool isType() const;

  // The getters answer a neutral value (empty text, 0, false) when the node is not of their
  // kind; `getDouble` converts integers.
  std::string getString() const;
  bool getBool() const;
  int getInt() const;
  unsigned getUInt() const;
  int64_t getInt64() const;
  uint64_t getUInt64() const;
  double getDouble() const;
  float getFloat() const;
  // Handles that share this handle's node: changes through either show in both.
  Object getObject() const;
  Array getArray() const;
  // For int, unsigned, float, double, std::string, int64_t, uint64_t, bool: the matching
  // getter; for Object and Array: a deep copy.
  template <typename T>
  T getValue() const;

  // Compact JSON text: no white space, members in stored order. A NaN or an infinity is
  // written as null.
  std::string write() const;
  void write(std::ostream& stream) const;
  // Indented JSON text: 4 spaces per level, no final newline. An object or array that opens more
  // than 1000 levels deep is written compactly, within the indented text.
  std::string writeFormatted() const;
  void writeFormatted(std::ostream& stream) const;

  // Stores a deep copy of `value` at the JSON pointer `path` (plain "/a/0/b" or URI fragment
  // "#/a/0/b"), creating the members, elements, objects and arrays on the way: an array index at or
  // past the end appends null elements up to and including it, and "-" appends one. Failures
  // change nothing: an invalid path gives a "json-pointer-parse" error with the property "offset";
  // a "json-pointer" error with code 1 and the property "token" refuses a path that would add more
  // than 2^20 elements to arrays (or whose elements cannot be allocated), one with code 2 and the
  // property "depth" (the number of tokens) a document that would nest deeper than parse() accepts
  // (1000 levels).
  Error setValueAtPointerPath(const std::string& path, const Value& value);
  Error setValueAtPointerPath(const std::string& path, const std::string& value);
  Error setValueAtPointerPath(const std::string& path, const Object& value);
  Error setValueAtPointerPath(const std::string& path, const Array& value);
  Error setValueAtPointerPath(const std::string& path, int value);
  Error setValueAtPointerPath(const std::string& path, unsigned value);
  Error setValueAtPointerPath(const std::string& path, float value);
  Error setValueAtPointerPath(const std::string& path, double value);
  Error setValueAtPointerPath(const std::string& path, const char* value);
  Error setValueAtPointerPath(const std::string& path, int64_t value);
  Error setValueAtPointerPath(const std::string& path, uint64_t value);
  Error setValueAtPointerPath(const std::string& path, bool value);

  // Validates this node against a JSON Schema (draft 4) given as strict JSON text. A schema
  // that does not parse gives its "json-parse" error with the property "offset" (code 16 for a
  // text nested deeper than 1000 levels); an invalid node gives code 17 with the properties
  // "schema", "keyword" and "document". A schema whose local references ("$ref": "#...") come back
  // to a schema for the same value without descending into a member or an element, or lead to a
  // value that is not an object, or that a validator meets and cannot follow (another document,
  // a pointer to nothing), is refused with code 17, "schema" naming the schema that holds the
  // reference and "keyword" "$ref"; characters of a fragment that need percent-encoding ("$",
  // ":", a space, ...) may stand as they are. A schema keyword that holds what draft 4 does not
  // allow there in a schema a validator applies ("items": [5], "not": 5, an empty "allOf",
  // "additionalProperties": 5, ...), or a "patternProperties" that is not an object or a
  // "dependencies" array of other than strings in any object of the text, is refused with code 17,
  // "schema" naming the schema and "keyword" the keyword. A node nested deeper than 1000 levels,
  // or one that needs more work to validate than the bound allows (about a second), is refused
  // with code 16.
  Error validate(const std::string& schema) const;
  // Removes failing values until this node validates; the plain JSON pointer of each removed
  // value is appended to `violations`. Fails (code 17, "keyword" and "document") when the same
  // place fails twice in a row or the node itself fails; removals made before stay. The schema and
  // node errors of validate() come before anything is removed.
  Error coerce(const std::string& schema, std::vector<std::string>& violations);

  // True when both handles look at the same node, or when the two nodes are equal: objects
  // in any member order, arrays in order, numbers as doubles when either is a double.
  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const;

 protected:
  friend struct ValueAccess;
  std::shared_ptr<Impl> m_impl;
};

template <>
bool Value::isType<int>() const;
template <>
int Value::getValue<int>() const;
template <>
unsigned Value::getValue<unsigned>() const;
template <>
float Value::getValue<float>() const;
template <>
double Value::getValue<double>() const;
template <>
std::string Value::getValue<std::string>() const;
template <>
Array Value::getValue<Array>() const;
template <>
Object Value::getValue<Object>() const;
template <>
int64_t Value::getValue<int64_t>() const;
template <>
uint64_t Value::getValue<uint64_t>() const;
template <>
bool Value::getValue<bool>() const;

class Object : public Value {
 public:
  class Member {
   public:
    struct Impl;
    // An empty Member.
    Member();
    explicit Member(std::shared_ptr<Impl> impl);
    // The name; "" for an empty Member.
    const std::string& getName() const;
    // A view of the member's value; null for an empty Member.
    Value getValue() const;
    bool isEmpty() const;

   private:
    std::shared_ptr<Impl> m_impl;
  };

  // A position by index: after an insertion or removal it names whatever member now has its
  // index. Dereferencing at or past the end gives an empty Member.
  class Iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Member;

    Iterator();
    Iterator(const Object* object, std::size_t index);
    Member operator*() const;
    Iterator& operator++();
    Iterator operator++(int);
    Iterator& operator--();
    Iterator operator--(int);
    bool operator==(const Iterator& other) const;
    bool operator!=(const Iterator& other) const;
    std::size_t getIndex() const { return m_index; }

   private:
    const Object* m_object;
    std::size_t m_index;
  };
  using ReverseIterator = std::reverse_iterator<Iterator>;

  // A new document holding an empty object.
  Object();
  // Deep copies into a new document.
  Object(const Object& other);
  Object(Object&& other);
  // A view that shares `value`'s node and document.
  explicit Object(const Value& value);
  ~Object() override;

  Error parse(const std::string& input) override;
  // Parses, then checks that the result is an object (code 17, "keyword" "type" when not; the
  // parsed content is kept).
  Error parse(const char* input) override;

  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;

  // A view of the first member named `name`; a null member is appended when there is none.
  Value operator[](const std::string& name);
  Value operator[](const char* name);

  // Sets the member `name` (replacing the first of that name, else appending) to a copy of
  // `value`.
  void insert(const std::string& name, const std::string& value);
  void insert(const std::string& name, const Object& value);
  void insert(const std::string& name, const Array& value);
  void insert(const std::string& name, const Value& value);
  void insert(const std::string& name, int value);
  void insert(const std::string& name, unsigned value);
  void insert(const std::string& name, float value);
  void insert(const std::string& name, double value);
  void insert(const std::string& name, const char* value);
  void insert(const std::string& name, int64_t value);
  void insert(const std::string& name, uint64_t value);
  void insert(const std::string& name, bool value);
  void insert(const Member& member);

  Iterator find(const std::string& name) const;
  Iterator find(const char* name) const;
  bool hasMember(const std::string& name) const;
  bool hasMember(const char* name) const;
  // Removes the first member of that name; the others keep their order.
  bool erase(const std::string& name);
  bool erase(const char* name);
  // Removes the member at the iterator's index; the result has the same index.
  Iterator erase(const Iterator& position);

  std::size_t getSize() const;
  bool isEmpty() const;
  void clear();

  Iterator begin() const;
  Iterator end() const;
  ReverseIterator rbegin() const;
  ReverseIterator rend() const;

  // A new object: the base's members in order (objects on both sides merged recursively,
  // otherwise the overlay's value wins), then the members only the overlay has. Neither input
  // changes.
  static Object merge(const Object& base, const Object& overlay);

  // The defaults object of a JSON schema (read leniently): for each property of an object
  // schema, its "default", else the defaults of its own properties when there are any. A
  // schema text that is not an object gives code 3.
  static Error getSchemaDefaults(const std::string& schema, Object& result);

  // String pairs and containers (shared_core/json/JsonStringPairs.cpp).

  // A new object with the member `name` set to the string `value` for each pair in order: a
  // later pair of the same name replaces the value, and the member keeps its first position.
  explicit Object(const StringPairList& pairs);
  // (name, string value) of each member whose value is a string, in member order; every other
  // member is skipped with a DEBUG record.
  StringPairList toStringPairList() const;
  // Sets `(*result)[name]` to the strings of each member's array, in member order. Returns false
  // at the first member that is not an array of strings, leaving that member out; entries set
  // before stay.
  bool toStringListMap(std::map<std::string, std::vector<std::string>>* result) const;

 private:
  friend class Value;
  struct ShareTag {};
  Object(ShareTag tag, std::shared_ptr<Value::Impl> impl);
};

class Array : public Value {
 public:
  // A position by index; dereferencing at or past the end gives a new null Value.
  class Iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Value;

    Iterator();
    Iterator(const Array* array, std::size_t index);
    Value operator*() const;
    Iterator& operator++();
    Iterator operator++(int);
    Iterator& operator--();
    Iterator operator--(int);
    bool operator==(const Iterator& other) const;
    bool operator!=(const Iterator& other) const;
    std::size_t getIndex() const { return m_index; }

   private:
    const Array* m_array;
    std::size_t m_index;
  };
  using ReverseIterator = std::reverse_iterator<Iterator>;

  // A new document holding an empty array.
  Array();
  Array(const Array& other);
  Array(Array&& other);
  // A view that shares `value`'s node and document.
  explicit Array(const Value& value);
  ~Array() override;

  Error parse(const std::string& input) override;
  // Parses, then checks that the result is an array (code 17, "keyword" "type" when not).
  Error parse(const char* input) override;

  Array& operator=(const Array& other);
  Array& operator=(Array&& other) noexcept;

  void push_back(const Array& value);
  void push_back(const std::string& value);
  void push_back(const Object& value);
  void push_back(const Value& value);
  void push_back(int value);
  void push_back(unsigned value);
  void push_back(float value);
  void push_back(double value);
  void push_back(const char* value);
  void push_back(int64_t value);
  void push_back(uint64_t value);
  void push_back(bool value);

  // Views of elements. An index at or past the end gives a new null Value of its own.
  Value operator[](std::size_t index) const;
  Value getValueAt(std::size_t index) const;
  Value getFront() const;
  Value getBack() const;

  // Removes [first, last) and returns an iterator at first's index.
  Iterator erase(const Iterator& first, const Iterator& last);
  Iterator erase(const Iterator& position);

  std::size_t getSize() const;
  bool isEmpty() const;
  void clear();

  Iterator begin() const;
  Iterator end() const;
  ReverseIterator rbegin() const;
  ReverseIterator rend() const;

  // String pairs and containers (shared_core/json/JsonStringPairs.cpp). In the array form a pair
  // is one string: the name, then "=" and the value when the value is not empty, with every "="
  // inside the name and the value written as a backslash and "=".

  // A new array with one string element per pair, in order.
  explicit Array(const StringPairList& pairs);
  // The pairs decoded from the string elements: the first "=" that is neither escaped nor the
  // first character separates name and value, and "\=" becomes "=" in both. A name that ends
  // in a backslash therefore does not come back unchanged. Non-string elements are skipped with
  // a DEBUG record.
  StringPairList toStringPairList() const;
  // Add the elements in order to the container (nothing is cleared first). They stop and return
  // false at the first element that is not a string (for toIntVector: not an integer within int's
  // range); what was added before stays.
  bool toStringSet(std::set<std::string>* result) const;
  bool toStringVector(std::vector<std::string>* result) const;
  bool toIntVector(std::vector<int>* result) const;

 private:
  friend class Value;
  struct ShareTag {};
  Array(ShareTag tag, std::shared_ptr<Value::Impl> impl);
};

// A new Array holding deep copies of the elements in iteration order.
template <typename T>
Array toArray(const std::vector<T>& values) {
  Array array;
  for (const T& value : values) array.push_back(value);
  return array;
}

template <typename T>
Array toArray(const std::set<T>& values) {
  Array array;
  for (const T& value : values) array.push_back(value);
  return array;
}

namespace detail {

template <typename T>
struct MemberReadTraits;

template <>
struct MemberReadTraits<std::string> {
  static bool matches(const Value& value) { return value.isString(); }
  static void assign(const Value& value, std::string& target) {
    target = value.getValue<std::string>();
  }
};

template <>
struct MemberReadTraits<Object> {
  static bool matches(const Value& value) { return value.isObject(); }
  static void assign(const Value& value, Object& target) { target = value.getValue<Object>(); }
};

template <>
struct MemberReadTraits<Array> {
  static bool matches(const Value& value) { return value.isArray(); }
  static void assign(const Value& value, Array& target) { target = value.getValue<Array>(); }
};

std::string incompatibleMemberMessage(const std::string& name, Type type,
                                      const std::string& typeName);

}  // namespace detail

// Reads the member `name` into `value` (std::string, Object or Array). A missing or null
// member gives code 1, a member of another type code 2 ("JsonReadError"); `value` is then
// untouched.
template <typename T>
Error readObject(const Object& object, const std::string& name, T& value) {
  const Object::Iterator it = object.find(name);
  const Value member = (*it).getValue();
  if (it == object.end() || member.isNull()) {
    return jsonReadError(1, "Member " + name + " does not exist in the specified JSON object.",
                         ERROR_LOCATION);
  }
  if (!detail::MemberReadTraits<T>::matches(member)) {
    return jsonReadError(
        2,
        detail::incompatibleMemberMessage(name, member.getType(),
                                          brenlo_boost::core::demangle(typeid(T).name())),
        ERROR_LOCATION);
  }
  detail::MemberReadTraits<T>::assign(member, value);
  return Success();
}

// Reads name/variable pairs in order and stops at the first error; variables of earlier
// pairs keep what they received.
template <typename T1, typename T2, typename... Rest>
Error readObject(const Object& object, const std::string& name, T1& value, const char* name2,
                 T2& value2, Rest&&... rest) {
  Error error = readObject(object, name, value);
  if (error) return error;
  return readObject(object, std::string(name2), value2, std::forward<Rest>(rest)...);
}

}  // namespace brenlo::core::json
