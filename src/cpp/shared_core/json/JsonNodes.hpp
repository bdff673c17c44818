// JsonNodes.hpp: the RapidJSON nodes under the JSON values, for the library's own JSON sources
// only, and the walks over whole subtrees that they share.
//
// The values put no bound on nesting: `Object::operator[]` and assignment nest documents as deep
// as a program asks, a million levels or more. RapidJSON's own deep copy, destructor and Accept
// recurse once per level and run out of stack on such documents, so every copy, comparison,
// release and event walk of a subtree goes through the functions here, which keep their
// pending work on the heap. No locks; a walk reads or changes only the nodes it is given.
#pragma once

// Sizes and indexes of the documents are 64-bit. RapidJSON is included only through this header,
// so every use of it agrees on the size type.
#define RAPIDJSON_NO_SIZETYPEDEFINE
#include <cstddef>
namespace rapidjson {
typedef ::std::size_t SizeType;
}

#include <rapidjson/document.h>
#include <rapidjson/pointer.h>

#include <cstring>
#include <utility>
#include <vector>

namespace brenlo::core::json::detail {

using Allocator = rapidjson::CrtAllocator;
using Node = rapidjson::GenericValue<rapidjson::UTF8<>, Allocator>;
using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, Allocator, Allocator>;
using Pointer = rapidjson::GenericPointer<Node, Allocator>;

// Stateless (plain malloc, realloc and free); shared by every document and node operation, so a
// node can be copied into, swapped with or removed from any document.
inline Allocator g_allocator;

// Members are reached by index: comparing RapidJSON's member iterators is ambiguous for some
// C++20 compilers.
inline Node::Member& memberAt(Node& object, std::size_t index) {
  return object.MemberBegin()[static_cast<std::ptrdiff_t>(index)];
}

inline const Node::Member& memberAt(const Node& object, std::size_t index) {
  return object.MemberBegin()[static_cast<std::ptrdiff_t>(index)];
}

// The index of the first member with that name; MemberCount() when there is none.
inline std::size_t findMember(const Node& object, const char* name, std::size_t length) {
  const std::size_t count = object.MemberCount();
  for (std::size_t i = 0; i < count; ++i) {
    const Node& memberName = memberAt(object, i).name;
    if (memberName.GetStringLength() == length &&
        std::memcmp(memberName.GetString(), name, length) == 0) {
      return i;
    }
  }
  return count;
}

// The value of the first member with that name, or null.
inline const Node* findMemberValue(const Node& object, const char* name, std::size_t length) {
  const std::size_t index = findMember(object, name, length);
  return index < object.MemberCount() ? &memberAt(object, index).value : nullptr;
}

inline bool isContainer(const Node& node) { return node.IsObject() || node.IsArray(); }

// A deep copy of `source` that shares nothing with it (strings are copied too).
Node copyOf(const Node& source);

// Frees everything below `node` and leaves it null. Call it before a node whose content may be
// deep is replaced or destroyed: RapidJSON's destructor would recurse through the content.
void releaseNode(Node& node);

// Value equality: the same JSON type; objects with the same member count whose every member finds
// an equal value under the first member of its name on the other side; arrays element by element;
// strings byte by byte; numbers as doubles when either is a double, else by their integer pattern.
bool equalNodes(const Node& left, const Node& right);

// The nesting depth of `node` (0 for a scalar, 1 for an array or object of scalars), counted no
// further than one past `limit`.
std::size_t nestingDepth(const Node& node, std::size_t limit);

// The number of nodes of `node`: itself, and every member value and element below it.
std::size_t nodeCount(const Node& node);

// Sends the events of `root` to `handler` in the order Node::Accept does. Stops, answering
// false, at the first event the handler refuses.
template <typename Handler>
bool emitNode(const Node& root, Handler& handler);

// Implementation of emitNode.

template <typename Handler>
bool emitScalar(const Node& node, Handler& handler) {
  switch (node.GetType()) {
    case rapidjson::kNullType:
      return handler.Null();
    case rapidjson::kFalseType:
      return handler.Bool(false);
    case rapidjson::kTrueType:
      return handler.Bool(true);
    case rapidjson::kStringType:
      return handler.String(node.GetString(), node.GetStringLength(), true);
    default:
      if (node.IsDouble()) return handler.Double(node.GetDouble());
      if (node.IsInt()) return handler.Int(node.GetInt());
      if (node.IsUint()) return handler.Uint(node.GetUint());
      if (node.IsInt64()) return handler.Int64(node.GetInt64());
      return handler.Uint64(node.GetUint64());
  }
}

// Starts `node`: a scalar is sent whole, an object or array is opened and pushed onto `open`.
template <typename Handler>
bool emitStart(const Node& node, Handler& handler,
               std::vector<std::pair<const Node*, std::size_t>>& open) {
  if (node.IsObject()) {
    open.emplace_back(&node, 0);
    return handler.StartObject();
  }
  if (node.IsArray()) {
    open.emplace_back(&node, 0);
    return handler.StartArray();
  }
  return emitScalar(node, handler);
}

template <typename Handler>
bool emitNode(const Node& root, Handler& handler) {
  // Each open container with the index of its next member or element.
  std::vector<std::pair<const Node*, std::size_t>> open;
  if (!emitStart(root, handler, open)) return false;
  while (!open.empty()) {
    const Node& container = *open.back().first;
    std::size_t& next = open.back().second;
    const Node* child = nullptr;
    if (container.IsObject()) {
      if (next == container.MemberCount()) {
        open.pop_back();
        if (!handler.EndObject(container.MemberCount())) return false;
        continue;
      }
      const Node::Member& member = memberAt(container, next++);
      if (!handler.Key(member.name.GetString(), member.name.GetStringLength(), true)) return false;
      child = &member.value;
    } else {
      if (next == container.Size()) {
        open.pop_back();
        if (!handler.EndArray(container.Size())) return false;
        continue;
      }
      child = &container[next++];
    }
    if (!emitStart(*child, handler, open)) return false;
  }
  return true;
}

}  // namespace brenlo::core::json::detail
