// Whole-subtree walks over the JSON values' nodes, each with its pending work on the heap so
// that a document nested a million levels deep costs no deeper recursion than a flat one.
#include "shared_core/json/JsonNodes.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace brenlo::core::json::detail {

namespace {

constexpr std::size_t kCopyStackCapacity = 1024;

// Moves every non-empty container directly below `node` onto `detached`, leaving null in its
// place, so that freeing `node` afterwards goes one level deep only.
void detachChildren(Node& node, std::vector<Node>& detached) {
  auto detach = [&detached](Node& child) {
    if (!isContainer(child)) return;
    if (child.IsObject() ? child.MemberCount() == 0 : child.Empty()) return;
    detached.emplace_back();
    detached.back().Swap(child);
  };
  if (node.IsArray()) {
    for (std::size_t i = 0; i < node.Size(); ++i) detach(node[i]);
  } else if (node.IsObject()) {
    for (std::size_t i = 0; i < node.MemberCount(); ++i) detach(memberAt(node, i).value);
  }
}

uint64_t integerPattern(const Node& node) {
  return node.IsUint64() ? node.GetUint64() : static_cast<uint64_t>(node.GetInt64());
}

bool equalScalars(const Node& left, const Node& right) {
  switch (left.GetType()) {
    case rapidjson::kStringType:
      return left.GetStringLength() == right.GetStringLength() &&
             std::memcmp(left.GetString(), right.GetString(), left.GetStringLength()) == 0;
    case rapidjson::kNumberType:
      if (left.IsDouble() || right.IsDouble()) return left.GetDouble() == right.GetDouble();
      return integerPattern(left) == integerPattern(right);
    default:
      return true;  // null, false, true: the type says it all
  }
}

using NodePair = std::pair<const Node*, const Node*>;

// Compares the two containers of one type at one level: sizes, and scalar children at once;
// pairs of containers are queued on `pending`.
bool equalLevel(const Node& left, const Node& right, std::vector<NodePair>& pending) {
  auto compare = [&pending](const Node& l, const Node& r) {
    if (l.GetType() != r.GetType()) return false;
    if (isContainer(l)) {
      pending.emplace_back(&l, &r);
      return true;
    }
    return equalScalars(l, r);
  };
  if (left.IsArray()) {
    if (left.Size() != right.Size()) return false;
    for (std::size_t i = 0; i < left.Size(); ++i) {
      if (!compare(left[i], right[i])) return false;
    }
    return true;
  }
  if (left.MemberCount() != right.MemberCount()) return false;
  for (std::size_t i = 0; i < left.MemberCount(); ++i) {
    const Node::Member& member = memberAt(left, i);
    const Node* match =
        findMemberValue(right, member.name.GetString(), member.name.GetStringLength());
    if (match == nullptr || !compare(member.value, *match)) return false;
  }
  return true;
}

}  // namespace

// The copy is built from the source's events as parsing builds a document: its stack is on the
// heap, and each object and array gets room for exactly its members and elements (appending one
// by one would set aside room for 16).
Node copyOf(const Node& source) {
  Document document(&g_allocator, kCopyStackCapacity, &g_allocator);
  auto generate = [&source](Document& target) { return emitNode(source, target); };
  document.Populate(generate);
  Node copy;
  copy.Swap(document);
  return copy;
}

void releaseNode(Node& node) {
  std::vector<Node> detached;
  detachChildren(node, detached);
  node.SetNull();
  while (!detached.empty()) {
    Node current;
    current.Swap(detached.back());
    detached.pop_back();
    detachChildren(current, detached);
  }
}

// RapidJSON 1.1.0's own value comparison recurses without end under C++20, so equality is
// written here over the typed accessors.
bool equalNodes(const Node& left, const Node& right) {
  if (left.GetType() != right.GetType()) return false;
  if (!isContainer(left)) return equalScalars(left, right);
  std::vector<NodePair> pending = {{&left, &right}};
  while (!pending.empty()) {
    const auto [l, r] = pending.back();
    pending.pop_back();
    if (!equalLevel(*l, *r, pending)) return false;
  }
  return true;
}

std::size_t nestingDepth(const Node& node, std::size_t limit) {
  if (!isContainer(node)) return 0;
  // Containers with their own depth.
  std::vector<std::pair<const Node*, std::size_t>> pending = {{&node, 1}};
  std::size_t deepest = 0;
  while (!pending.empty()) {
    const auto [container, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    if (depth > limit) break;
    auto visit = [&pending, depth = depth](const Node& child) {
      if (isContainer(child)) pending.emplace_back(&child, depth + 1);
    };
    if (container->IsArray()) {
      for (std::size_t i = 0; i < container->Size(); ++i) visit((*container)[i]);
    } else {
      for (std::size_t i = 0; i < container->MemberCount(); ++i) {
        visit(memberAt(*container, i).value);
      }
    }
  }
  return deepest;
}

std::size_t nodeCount(const Node& node) {
  std::size_t count = 1;
  std::vector<const Node*> pending = {&node};
  while (!pending.empty()) {
    const Node& container = *pending.back();
    pending.pop_back();
    auto visit = [&](const Node& child) {
      ++count;
      if (isContainer(child)) pending.push_back(&child);
    };
    if (container.IsArray()) {
      for (std::size_t i = 0; i < container.Size(); ++i) visit(container[i]);
    } else if (container.IsObject()) {
      for (std::size_t i = 0; i < container.MemberCount(); ++i) {
        visit(memberAt(container, i).value);
      }
    }
  }
  return count;
}

}  // namespace brenlo::core::json::detail
