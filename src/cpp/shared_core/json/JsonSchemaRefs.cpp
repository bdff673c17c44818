// The reference check of a schema text. Each object of the text is a schema; an edge leads from a
// schema to each schema that applies to the same value: the target of its local reference (which
// then replaces the schema, as in draft 4), else the subschemas of its "allOf", "anyOf", "oneOf",
// "not" and schema "dependencies". Edges to subschemas lead down the text, so every cycle holds a
// reference; a depth-first walk from each schema in document order finds the first one.
#include "shared_core/json/JsonSchemaRefs.hpp"

#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brenlo::core::json::detail {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// An object or array of the schema text and the way to it from its parent container.
struct Place {
  const Node* node;
  std::size_t parent;  // kNone for the root
  const Node* name;    // its member name in an object parent; null in an array parent
  std::size_t index;   // its index in an array parent
};

// The containers of the text in document order, the root first (the root also when it is not a
// container).
std::vector<Place> listContainers(const Node& root) {
  std::vector<Place> places;
  std::vector<Place> pending = {{&root, kNone, nullptr, 0}};
  while (!pending.empty()) {
    const Place place = pending.back();
    pending.pop_back();
    const std::size_t self = places.size();
    places.push_back(place);
    const Node& node = *place.node;
    if (node.IsObject()) {
      for (std::size_t i = node.MemberCount(); i-- > 0;) {
        const Node::Member& member = memberAt(node, i);
        if (isContainer(member.value)) pending.push_back({&member.value, self, &member.name, 0});
      }
    } else if (node.IsArray()) {
      for (std::size_t i = node.Size(); i-- > 0;) {
        if (isContainer(node[i])) pending.push_back({&node[i], self, nullptr, i});
      }
    }
  }
  return places;
}

Pointer pointerTo(const std::vector<Place>& places, std::size_t at) {
  std::vector<std::size_t> way;
  for (std::size_t i = at; places[i].parent != kNone; i = places[i].parent) way.push_back(i);
  Pointer pointer(&g_allocator);
  for (auto it = way.rbegin(); it != way.rend(); ++it) {
    const Place& place = places[*it];
    pointer = place.name != nullptr ? pointer.Append(place.name->GetString(),
                                                     place.name->GetStringLength(), &g_allocator)
                                    : pointer.Append(place.index, &g_allocator);
  }
  return pointer;
}

// What `pointer` names below `root` as the schema document looks it up, or null. The document
// names the schema of a member by the member's name alone, so a token that reads as an array
// index ("0", "12") never finds a member of an object, though Pointer::Get would.
const Node* lookUp(const Node& root, const Pointer& pointer) {
  const Node* node = &root;
  for (std::size_t i = 0; i < pointer.GetTokenCount() && node != nullptr; ++i) {
    const Pointer::Token& token = pointer.GetTokens()[i];
    if (node->IsObject()) {
      node = token.index == rapidjson::kPointerInvalidIndex
                 ? findMemberValue(*node, token.name, token.length)
                 : nullptr;
    } else if (node->IsArray()) {
      node = token.index < node->Size() ? &(*node)[token.index] : nullptr;
    } else {
      node = nullptr;
    }
  }
  return node;
}

// Whether `schema` holds a local reference that the schema document follows: a "$ref" string
// that begins with "#" and is a valid pointer. `target` is what it resolves to, or null.
bool followsReference(const Node& root, const Node& schema, const Node*& target) {
  target = nullptr;
  const Node* ref = findMemberValue(schema, "$ref", 4);
  if (ref == nullptr || !ref->IsString() || ref->GetStringLength() == 0 ||
      ref->GetString()[0] != '#') {
    return false;
  }
  const Pointer pointer(ref->GetString(), ref->GetStringLength(), &g_allocator);
  if (!pointer.IsValid()) return false;
  target = lookUp(root, pointer);
  return true;
}

// The subschemas of `schema` that apply to the value `schema` applies to.
std::vector<const Node*> sameValueSchemas(const Node& schema) {
  std::vector<const Node*> schemas;
  for (const char* keyword : {"allOf", "anyOf", "oneOf"}) {
    const Node* list = findMemberValue(schema, keyword, std::strlen(keyword));
    if (list == nullptr || !list->IsArray()) continue;
    for (std::size_t i = 0; i < list->Size(); ++i) {
      if ((*list)[i].IsObject()) schemas.push_back(&(*list)[i]);
    }
  }
  const Node* negated = findMemberValue(schema, "not", 3);
  if (negated != nullptr && negated->IsObject()) schemas.push_back(negated);
  const Node* dependencies = findMemberValue(schema, "dependencies", 12);
  if (dependencies != nullptr && dependencies->IsObject()) {
    for (std::size_t i = 0; i < dependencies->MemberCount(); ++i) {
      const Node& dependency = memberAt(*dependencies, i).value;
      if (dependency.IsObject()) schemas.push_back(&dependency);
    }
  }
  return schemas;
}

// The same-value edges of each place (none for arrays), and whether its edge is a reference.
struct Edges {
  std::vector<std::size_t> targets;
  bool reference = false;
};

// Fills `edges`; a reference to nothing, or to a value that is not an object, is a fault at once.
std::optional<SchemaReferenceFault> collectEdges(const Node& root, const std::vector<Place>& places,
                                                 std::vector<Edges>& edges) {
  std::unordered_map<const Node*, std::size_t> indexOf;
  for (std::size_t i = 0; i < places.size(); ++i) indexOf.emplace(places[i].node, i);
  edges.resize(places.size());
  for (std::size_t i = 0; i < places.size(); ++i) {
    const Node& schema = *places[i].node;
    if (!schema.IsObject()) continue;
    const Node* target = nullptr;
    if (followsReference(root, schema, target)) {
      edges[i].reference = true;
      if (target == nullptr) {
        return SchemaReferenceFault{SchemaReferenceFault::Kind::UNRESOLVED, pointerTo(places, i)};
      }
      if (!target->IsObject()) {
        return SchemaReferenceFault{SchemaReferenceFault::Kind::NOT_SCHEMA, pointerTo(places, i)};
      }
      edges[i].targets.push_back(indexOf.at(target));
      continue;
    }
    for (const Node* subschema : sameValueSchemas(schema)) {
      edges[i].targets.push_back(indexOf.at(subschema));
    }
  }
  return std::nullopt;
}

// The reference to report for the loop closed by an edge back to `target`: the last reference on
// the chain from `target` to the chain's end (a loop always holds one).
std::size_t loopingReference(const std::vector<std::pair<std::size_t, std::size_t>>& chain,
                             const std::vector<Edges>& edges, std::size_t target) {
  for (std::size_t k = chain.size(); k-- > 0;) {
    if (edges[chain[k].first].reference) return chain[k].first;
    if (chain[k].first == target) break;
  }
  return target;
}

// The first loop of same-value edges, found by a depth-first walk from each schema in document
// order.
std::optional<SchemaReferenceFault> findLoop(const std::vector<Place>& places,
                                             const std::vector<Edges>& edges) {
  enum class State { UNSEEN, ON_CHAIN, DONE };
  std::vector<State> states(places.size(), State::UNSEEN);
  for (std::size_t start = 0; start < places.size(); ++start) {
    if (states[start] != State::UNSEEN) continue;
    // The schemas of the chain being followed, each with the index of its next edge.
    std::vector<std::pair<std::size_t, std::size_t>> chain = {{start, 0}};
    states[start] = State::ON_CHAIN;
    while (!chain.empty()) {
      const std::size_t at = chain.back().first;
      const std::size_t next = chain.back().second++;
      if (next == edges[at].targets.size()) {
        states[at] = State::DONE;
        chain.pop_back();
        continue;
      }
      const std::size_t target = edges[at].targets[next];
      if (states[target] == State::ON_CHAIN) {
        return SchemaReferenceFault{SchemaReferenceFault::Kind::LOOP,
                                    pointerTo(places, loopingReference(chain, edges, target))};
      }
      if (states[target] == State::UNSEEN) {
        states[target] = State::ON_CHAIN;
        chain.emplace_back(target, 0);
      }
    }
  }
  return std::nullopt;
}

// Whether the place holds a reference to a schema that holds a reference: the schema document
// follows such a link at once, one frame deeper.
bool linksToReference(const std::vector<Edges>& edges, std::size_t at) {
  return edges[at].reference && !edges[at].targets.empty() &&
         edges[edges[at].targets.front()].reference;
}

// The first schema in document order whose chain of references, all of them counted, is longer
// than `maxChain`. The chains hold no loop (findLoop found none), so each is walked once: its
// length is known from where a walk already went.
std::optional<SchemaReferenceFault> findLongChain(const std::vector<Place>& places,
                                                  const std::vector<Edges>& edges,
                                                  std::size_t maxChain) {
  constexpr std::size_t kUnknown = 0;
  // The number of references in the chain that starts at each place (kUnknown while not walked).
  std::vector<std::size_t> lengths(places.size(), kUnknown);
  std::vector<std::size_t> walk;
  for (std::size_t start = 0; start < places.size(); ++start) {
    if (!edges[start].reference) continue;
    std::size_t at = start;
    while (lengths[at] == kUnknown && linksToReference(edges, at)) {
      walk.push_back(at);
      at = edges[at].targets.front();
    }
    if (lengths[at] == kUnknown) lengths[at] = 1;
    for (std::size_t length = lengths[at]; !walk.empty(); walk.pop_back()) {
      lengths[walk.back()] = ++length;
    }
    if (lengths[start] > maxChain) {
      return SchemaReferenceFault{SchemaReferenceFault::Kind::TOO_LONG, pointerTo(places, start)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<SchemaReferenceFault> findSchemaReferenceFault(const Node& schema,
                                                             std::size_t maxChain) {
  const std::vector<Place> places = listContainers(schema);
  std::vector<Edges> edges;
  std::optional<SchemaReferenceFault> fault = collectEdges(schema, places, edges);
  if (!fault) fault = findLoop(places, edges);
  if (!fault) fault = findLongChain(places, edges, maxChain);
  return fault;
}

}  // namespace brenlo::core::json::detail
