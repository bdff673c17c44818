// The reference check of a schema text. Each object of the text is a schema; an edge leads from a
// schema to each schema that applies to the same value: the target of the reference the schema
// document follows (which then replaces the schema, as in draft 4), else, for a schema a validator
// applies, the subschemas of its "allOf", "anyOf", "oneOf", "not" and schema "dependencies". Edges
// to subschemas lead down the text, so every cycle holds a reference; a depth-first walk from each
// schema in document order finds the first one.
//
// The schema document follows a reference in two steps: Pointer::Get from the root finds the value
// it names, an object's member by its name whatever the token; a value that holds a reference of
// its own is followed in turn, and the last one is looked up among the schemas built, by the
// pointer's exact tokens. A schema's member is named there by a name token, while the pointer
// parser reads a token of digits ("0", "12") as an index, so the lookup misses a member so named
// unless a reference of its own had it followed already.
//
// The subschema keywords are checked in the same pass over the text: those of each validated
// schema against what draft 4 allows there, and in every other object the document builds a schema
// of, the two it reads as if they held the right type.
#include "shared_core/json/JsonSchemaRefs.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared_core/json/JsonSchemaPattern.hpp"

namespace brenlo::core::json::detail {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// An object or array of the schema text and the way to it from its parent container.
struct Place {
  Node* node;
  std::size_t parent;  // kNone for the root
  const Node* name;    // its member name in an object parent; null in an array parent
  std::size_t index;   // its index in an array parent
};

// The containers of the text in document order, the root first (the root also when it is not a
// container).
std::vector<Place> listContainers(Node& root) {
  std::vector<Place> places;
  std::vector<Place> pending = {{&root, kNone, nullptr, 0}};
  while (!pending.empty()) {
    const Place place = pending.back();
    pending.pop_back();
    const std::size_t self = places.size();
    places.push_back(place);
    Node& node = *place.node;
    if (node.IsObject()) {
      for (std::size_t i = node.MemberCount(); i-- > 0;) {
        Node::Member& member = memberAt(node, i);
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

// URI references, split and resolved as RFC 3986 (appendix B, section 5.2) says.

// The five parts of a URI reference; those that may be absent are null when they are.
struct UriParts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

UriParts splitUri(std::string_view uri) {
  UriParts parts;
  if (const std::size_t hash = uri.find('#'); hash != std::string_view::npos) {
    parts.fragment = uri.substr(hash + 1);
    uri = uri.substr(0, hash);
  }
  if (const std::size_t question = uri.find('?'); question != std::string_view::npos) {
    parts.query = uri.substr(question + 1);
    uri = uri.substr(0, question);
  }
  if (const std::size_t colon = uri.find_first_of(":/");
      colon != std::string_view::npos && colon > 0 && uri[colon] == ':') {
    parts.scheme = uri.substr(0, colon);
    uri.remove_prefix(colon + 1);
  }
  if (uri.starts_with("//")) {
    uri.remove_prefix(2);
    const std::size_t slash = std::min(uri.find('/'), uri.size());
    parts.authority = uri.substr(0, slash);
    uri.remove_prefix(slash);
  }
  parts.path = uri;
  return parts;
}

// `output` without its last segment and the "/" before it.
void dropLastSegment(std::string& output) {
  const std::size_t slash = output.rfind('/');
  output.erase(slash == std::string::npos ? 0 : slash);
}

// `path` with its "." and ".." segments applied (section 5.2.4); a ".." above the top is dropped.
// A relative path stays relative ("a/../b" is "b", where section 5.2.4 makes it "/b"), as a
// relative "id" may be.
std::string removeDotSegments(std::string_view path) {
  const bool relative = !path.starts_with('/');
  std::string output;
  while (!path.empty()) {
    if (path.starts_with("../")) {
      path.remove_prefix(3);
    } else if (path.starts_with("./") || path.starts_with("/./")) {
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      path = path.size() == 3 ? "/" : path.substr(3);
      dropLastSegment(output);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      const std::size_t next = std::min(path.find('/', 1), path.size());
      output += path.substr(0, next);
      path.remove_prefix(next);
    }
  }
  if (relative && output.starts_with('/')) output.erase(0, 1);
  return output;
}

// A relative path (not beginning with "/") put in the place of the last segment of the base's.
std::string mergedPath(const UriParts& base, std::string_view path) {
  if (base.authority && base.path.empty()) return "/" + std::string(path);
  const std::size_t slash = base.path.rfind('/');
  return (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) +
         std::string(path);
}

std::string joinedUri(const UriParts& parts) {
  std::string uri;
  if (parts.scheme) uri.append(*parts.scheme).append(":");
  if (parts.authority) uri.append("//").append(*parts.authority);
  uri += parts.path;
  if (parts.query) uri.append("?").append(*parts.query);
  if (parts.fragment) uri.append("#").append(*parts.fragment);
  return uri;
}

// The URI of the schema text itself: its root's "id" resolved on its own (its dot segments
// removed) and without its fragment; empty when the root has no "id" or one of a fragment alone.
std::string documentUri(const Node& root) {
  const Node* id = findMemberValue(root, "id", 2);
  if (id == nullptr || !id->IsString()) return {};
  std::string uri =
      resolveUriReference({}, std::string_view(id->GetString(), id->GetStringLength()));
  return uri.substr(0, uri.find('#'));
}

// The URI of the document that `reference` (one that is not a fragment alone) names: resolved
// against the text's own URI `ownUri`, or as it is written when the text has none, and without
// its fragment.
std::string referencedDocument(std::string_view reference, std::string_view ownUri) {
  if (ownUri.empty()) return std::string(reference.substr(0, reference.find('#')));
  std::string document = resolveUriReference(ownUri, reference);
  return document.substr(0, document.find('#'));
}

// The "$ref" member of what the schema document takes for a schema, and what it makes of it.
struct Reference {
  bool present = false;   // the object has a "$ref" member
  bool followed = false;  // the document follows it: a local reference that is a valid pointer
  // The URI of the document it names when that is not this one, else empty.
  std::string otherDocument;
  const Node* target = nullptr;  // the value Pointer::Get finds, or null
  bool exact = false;            // the document's lookup by the pointer's tokens finds it too
};

// What `pointer` names below `root` as Pointer::Get finds it, or null; `exact` is cleared when a
// token that reads as an index names an object's member.
const Node* lookUp(const Node& root, const Pointer& pointer, bool& exact) {
  exact = true;
  const Node* node = &root;
  for (std::size_t i = 0; i < pointer.GetTokenCount() && node != nullptr; ++i) {
    const Pointer::Token& token = pointer.GetTokens()[i];
    if (node->IsObject()) {
      if (token.index != rapidjson::kPointerInvalidIndex) exact = false;
      node = findMemberValue(*node, token.name, token.length);
    } else if (node->IsArray()) {
      node = token.index < node->Size() ? &(*node)[token.index] : nullptr;
    } else {
      node = nullptr;
    }
  }
  return node;
}

Reference readReference(const Node& root, const Node& object, std::string_view ownUri) {
  Reference reference;
  const Node* ref = findMemberValue(object, "$ref", 4);
  if (ref == nullptr) return reference;
  reference.present = true;
  if (!ref->IsString() || ref->GetStringLength() == 0) return reference;
  const std::string_view text(ref->GetString(), ref->GetStringLength());
  if (text[0] != '#') {
    reference.otherDocument = referencedDocument(text, ownUri);
    return reference;
  }
  const Pointer pointer(ref->GetString(), ref->GetStringLength(), &g_allocator);
  if (!pointer.IsValid()) return reference;
  reference.followed = true;
  reference.target = lookUp(root, pointer, reference.exact);
  return reference;
}

bool isUnreserved(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c >= 'a' ? c - 'a' : c - 'A') + 10;
}

// The bytes `text` stands for, each escape ("%" and two hexadecimal digits) decoded; a "%" that
// starts no escape stands for itself.
std::string percentDecoded(const char* text, std::size_t length) {
  std::string decoded;
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] == '%' && i + 2 < length && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2])) {
      decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
      continue;
    }
    decoded += text[i];
  }
  return decoded;
}

// `text` with every byte but the unreserved characters and "/" percent-encoded.
std::string percentEncoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    if (isUnreserved(c) || c == '/') {
      encoded += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    encoded += '%';
    encoded += kHex[byte >> 4];
    encoded += kHex[byte & 0x0F];
  }
  return encoded;
}

// A local reference in the form the pointer parser reads, naming what the fragment names. A URI
// fragment is percent-decoded before it is read as a JSON pointer, so "%7E%31" is the escape "~1"
// of a "/" in a name and "%2F" separates two names; the parser instead decodes each escape into a
// character of a name, and cannot read an escape split between a "~" and an escape ("~%31"). RFC
// 3986 also lets a fragment hold characters such as "$", ":", "+", "=", "@", "," and "!" as they
// are, where the parser refuses the whole pointer. So the fragment is decoded, and then every
// byte but the unreserved characters and "/" encoded.
std::string readableFragment(const char* text, std::size_t length) {
  return "#" + percentEncoded(percentDecoded(text + 1, length - 1));
}

// The fragment of `reference` ("#" and what follows), or an empty fragment, when it names the
// document whose URI is `ownUri` or is a fragment alone; nothing when it names another document.
std::optional<std::string_view> localFragment(std::string_view reference, std::string_view ownUri) {
  const std::size_t hash = std::min(reference.find('#'), reference.size());
  if (hash != 0 && (ownUri.empty() || referencedDocument(reference, ownUri) != ownUri)) {
    return std::nullopt;
  }
  return reference.substr(hash);
}

// Rewrites the reference of a validated schema into the form the schema document follows, where
// it names the same thing: an empty one, or one that resolves to the URI of the text's own "id"
// without a fragment, names the document itself, and one that resolves to that URI with a
// fragment is local.
void makeReadable(Node& object, std::string_view ownUri) {
  const std::size_t at = findMember(object, "$ref", 4);
  if (at == object.MemberCount()) return;
  Node& ref = memberAt(object, at).value;
  if (!ref.IsString()) return;
  const std::string_view text(ref.GetString(), ref.GetStringLength());
  const std::optional<std::string_view> fragment = localFragment(text, ownUri);
  if (!fragment) return;
  const std::string readable =
      fragment->empty() ? "#" : readableFragment(fragment->data(), fragment->size());
  if (readable != text) ref.SetString(readable.data(), readable.size(), g_allocator);
}

void addObject(const Node* node, std::vector<const Node*>& schemas) {
  if (node != nullptr && node->IsObject()) schemas.push_back(node);
}

void addElements(const Node* list, std::vector<const Node*>& schemas) {
  if (list == nullptr || !list->IsArray()) return;
  for (std::size_t i = 0; i < list->Size(); ++i) addObject(&(*list)[i], schemas);
}

void addMemberValues(const Node* map, std::vector<const Node*>& schemas) {
  if (map == nullptr || !map->IsObject()) return;
  for (std::size_t i = 0; i < map->MemberCount(); ++i) addObject(&memberAt(*map, i).value, schemas);
}

const Node* keyword(const Node& schema, const char* name) {
  return findMemberValue(schema, name, std::strlen(name));
}

// The subschemas of `schema` that apply to the value `schema` applies to.
std::vector<const Node*> sameValueSchemas(const Node& schema) {
  std::vector<const Node*> schemas;
  for (const char* name : {"allOf", "anyOf", "oneOf"}) addElements(keyword(schema, name), schemas);
  addObject(keyword(schema, "not"), schemas);
  addMemberValues(keyword(schema, "dependencies"), schemas);
  return schemas;
}

// Every subschema a validator applies to the value of `schema` or to a member or element of it.
std::vector<const Node*> validatedSubschemas(const Node& schema) {
  std::vector<const Node*> schemas = sameValueSchemas(schema);
  addMemberValues(keyword(schema, "properties"), schemas);
  addMemberValues(keyword(schema, "patternProperties"), schemas);
  addObject(keyword(schema, "additionalProperties"), schemas);
  const Node* items = keyword(schema, "items");
  addObject(items, schemas);
  addElements(items, schemas);
  addObject(keyword(schema, "additionalItems"), schemas);
  return schemas;
}

// What draft 4 allows under the keywords that hold subschemas.
bool isSchema(const Node& node) { return node.IsObject(); }

bool isSchemaOrBoolean(const Node& node) { return node.IsObject() || node.IsBool(); }

bool isSchemaList(const Node& node) {
  if (!node.IsArray()) return false;
  for (std::size_t i = 0; i < node.Size(); ++i) {
    if (!node[i].IsObject()) return false;
  }
  return true;
}

bool isNonEmptySchemaList(const Node& node) { return isSchemaList(node) && node.Size() > 0; }

bool isSchemaOrSchemaList(const Node& node) { return node.IsObject() || isSchemaList(node); }

bool isSchemaMap(const Node& node) {
  if (!node.IsObject()) return false;
  for (std::size_t i = 0; i < node.MemberCount(); ++i) {
    if (!memberAt(node, i).value.IsObject()) return false;
  }
  return true;
}

bool isNameList(const Node& node) {
  if (!node.IsArray()) return false;
  for (std::size_t i = 0; i < node.Size(); ++i) {
    if (!node[i].IsString()) return false;
  }
  return true;
}

bool isDependencyMap(const Node& node) {
  if (!node.IsObject()) return false;
  for (std::size_t i = 0; i < node.MemberCount(); ++i) {
    const Node& dependency = memberAt(node, i).value;
    if (!dependency.IsObject() && !isNameList(dependency)) return false;
  }
  return true;
}

// What the schema document can read, while it builds a schema, under the keywords it reads without
// looking: it counts the members of "patternProperties" and compares the names that a
// "dependencies" array lists as strings.
bool isObject(const Node& node) { return node.IsObject(); }

bool isReadableDependencies(const Node& node) {
  if (!node.IsObject()) return true;
  for (std::size_t i = 0; i < node.MemberCount(); ++i) {
    const Node& dependency = memberAt(node, i).value;
    if (dependency.IsArray() && !isNameList(dependency)) return false;
  }
  return true;
}

// A pattern must compile as an ECMA 262 expression (JsonSchemaPattern.hpp); the schema document
// would leave out one that does not, and the keyword would accept every string or its schema
// apply to no member.
bool isPattern(const Node& node) {
  return node.IsString() &&
         isSchemaPattern(std::string_view(node.GetString(), node.GetStringLength()));
}

bool hasPatternNames(const Node& node) {
  if (!node.IsObject()) return true;  // refused as no map of schemas
  for (std::size_t i = 0; i < node.MemberCount(); ++i) {
    const Node& name = memberAt(node, i).name;
    if (!isSchemaPattern(std::string_view(name.GetString(), name.GetStringLength()))) return false;
  }
  return true;
}

struct KeywordShape {
  const char* name;
  bool (*allows)(const Node&);
};

// The keywords of a schema a validator applies that hold subschemas or patterns, each with what it
// must hold.
constexpr KeywordShape kAppliedKeywords[] = {
    {"allOf", isNonEmptySchemaList},
    {"anyOf", isNonEmptySchemaList},
    {"oneOf", isNonEmptySchemaList},
    {"not", isSchema},
    {"properties", isSchemaMap},
    {"patternProperties", isSchemaMap},
    {"patternProperties", hasPatternNames},
    {"pattern", isPattern},
    {"additionalProperties", isSchemaOrBoolean},
    {"dependencies", isDependencyMap},
    {"items", isSchemaOrSchemaList},
    {"additionalItems", isSchemaOrBoolean},
};

// The keywords that the schema document reads unchecked in every schema it builds, applied or not.
constexpr KeywordShape kBuiltKeywords[] = {
    {"patternProperties", isObject},
    {"dependencies", isReadableDependencies},
};

// The first keyword of `schema`, in the order of `shapes`, that holds what its shape does not
// allow, or null.
template <std::size_t N>
const char* malformedKeyword(const Node& schema, const KeywordShape (&shapes)[N]) {
  for (const KeywordShape& shape : shapes) {
    const Node* value = keyword(schema, shape.name);
    if (value != nullptr && !shape.allows(*value)) return shape.name;
  }
  return nullptr;
}

// The references of the text as the schema document reads them, and which of its schemas a
// validator applies: those reached from the root through subschemas and followed references.
struct SchemaReach {
  std::vector<Reference> references;
  std::vector<bool> validated;
};

// Walks the validated schemas from the root, making each one's reference readable before it is
// read, then reads the references no validator meets as they stand.
SchemaReach reachSchemas(Node& root, const std::vector<Place>& places,
                         const std::unordered_map<const Node*, std::size_t>& indexOf) {
  SchemaReach reach{std::vector<Reference>(places.size()), std::vector<bool>(places.size(), false)};
  const std::string ownUri = documentUri(root);
  std::vector<std::size_t> pending;
  if (root.IsObject()) pending.push_back(0);
  while (!pending.empty()) {
    const std::size_t at = pending.back();
    pending.pop_back();
    if (reach.validated[at]) continue;
    reach.validated[at] = true;
    Node& schema = *places[at].node;
    makeReadable(schema, ownUri);
    const Reference reference = readReference(root, schema, ownUri);
    reach.references[at] = reference;
    if (reference.present) {
      if (reference.target != nullptr && reference.target->IsObject()) {
        pending.push_back(indexOf.at(reference.target));
      }
      continue;
    }
    for (const Node* subschema : validatedSubschemas(schema))
      pending.push_back(indexOf.at(subschema));
  }
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (!reach.validated[i] && places[i].node->IsObject()) {
      reach.references[i] = readReference(root, *places[i].node, ownUri);
    }
  }
  return reach;
}

// The keywords of draft 4 that the schema document reads for a validator to apply.
constexpr const char* kValidationKeywords[] = {
    // any value
    "type", "enum", "allOf", "anyOf", "oneOf", "not",
    // objects
    "properties", "required", "dependencies", "patternProperties", "additionalProperties",
    "minProperties", "maxProperties",
    // arrays
    "items", "additionalItems", "minItems", "maxItems", "uniqueItems",
    // strings
    "minLength", "maxLength", "pattern",
    // numbers
    "minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum", "multipleOf"};

// The property names that "required" and "dependencies" add to a schema: a validator keeps a place
// for each in the state of every object it checks, and walks them all when the object ends.
std::size_t countListedNames(const Node& schema) {
  std::size_t count = 0;
  if (const Node* required = keyword(schema, "required");
      required != nullptr && required->IsArray())
    count += required->Size();
  if (const Node* dependencies = keyword(schema, "dependencies");
      dependencies != nullptr && dependencies->IsObject()) {
    for (std::size_t i = 0; i < dependencies->MemberCount(); ++i) {
      const Node& listed = memberAt(*dependencies, i).value;
      count += 1 + (listed.IsArray() ? listed.Size() : 0);
    }
  }
  return count;
}

// Each validated schema, each keyword it holds, once whatever the number of members of that name,
// and each name its "required" and "dependencies" list; a schema whose reference stands for it
// counts alone.
std::size_t countAppliedNodes(const std::vector<Place>& places, const SchemaReach& reach) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (!reach.validated[i]) continue;
    ++count;
    if (reach.references[i].present) continue;
    for (const char* name : kValidationKeywords) {
      if (keyword(*places[i].node, name) != nullptr) ++count;
    }
    count += countListedNames(*places[i].node);
  }
  return count;
}

// The first reference, in document order, to a value that is not an object, or of a validated
// schema that is not followed to a schema: not local, not a valid pointer, naming nothing, or
// naming a schema that the document's lookup misses.
std::optional<SchemaReferenceFault> findBrokenReference(
    const std::vector<Place>& places, const SchemaReach& reach,
    const std::unordered_map<const Node*, std::size_t>& indexOf) {
  for (std::size_t i = 0; i < places.size(); ++i) {
    const Reference& reference = reach.references[i];
    if (!reference.present) continue;
    if (reference.target != nullptr && !reference.target->IsObject()) {
      return SchemaReferenceFault{SchemaReferenceFault::Kind::NOT_SCHEMA, pointerTo(places, i)};
    }
    if (!reach.validated[i]) continue;
    const bool resolved =
        reference.target != nullptr &&
        (reference.exact || reach.references[indexOf.at(reference.target)].followed);
    if (!resolved && !reference.otherDocument.empty()) {
      SchemaReferenceFault fault{SchemaReferenceFault::Kind::REMOTE, pointerTo(places, i)};
      fault.document = reference.otherDocument;
      return fault;
    }
    if (!resolved) {
      return SchemaReferenceFault{SchemaReferenceFault::Kind::UNRESOLVED, pointerTo(places, i)};
    }
  }
  return std::nullopt;
}

// The first object in document order that holds a malformed keyword: a validated schema checked
// against what draft 4 allows, any other object the schema document builds a schema of against what
// the document can read. An object whose reference the document follows is not built: the schema
// it names stands in its place.
std::optional<SchemaReferenceFault> findMalformedKeyword(const std::vector<Place>& places,
                                                         const SchemaReach& reach) {
  for (std::size_t i = 0; i < places.size(); ++i) {
    const Node& node = *places[i].node;
    if (!node.IsObject() || reach.references[i].followed) continue;
    const char* malformed = reach.validated[i] ? malformedKeyword(node, kAppliedKeywords)
                                               : malformedKeyword(node, kBuiltKeywords);
    if (malformed != nullptr) {
      return SchemaReferenceFault{SchemaReferenceFault::Kind::MALFORMED, pointerTo(places, i),
                                  malformed};
    }
  }
  return std::nullopt;
}

// The same-value edges of each place (none for arrays), and whether its edge is a reference.
struct Edges {
  std::vector<std::size_t> targets;
  bool reference = false;
};

std::vector<Edges> collectEdges(const std::vector<Place>& places, const SchemaReach& reach,
                                const std::unordered_map<const Node*, std::size_t>& indexOf) {
  std::vector<Edges> edges(places.size());
  for (std::size_t i = 0; i < places.size(); ++i) {
    const Reference& reference = reach.references[i];
    if (reference.followed) {
      edges[i].reference = true;
      if (reference.target != nullptr) edges[i].targets.push_back(indexOf.at(reference.target));
    } else if (reach.validated[i] && !reference.present) {
      for (const Node* subschema : sameValueSchemas(*places[i].node)) {
        edges[i].targets.push_back(indexOf.at(subschema));
      }
    }
  }
  return edges;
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

std::optional<SchemaReferenceFault> prepareSchemaReferences(Node& schema, std::size_t maxChain,
                                                            std::size_t* appliedNodes) {
  *appliedNodes = 0;
  if (!schema.IsObject()) {
    return SchemaReferenceFault{SchemaReferenceFault::Kind::NOT_OBJECT, Pointer(&g_allocator),
                                nullptr};
  }
  const std::vector<Place> places = listContainers(schema);
  std::unordered_map<const Node*, std::size_t> indexOf;
  for (std::size_t i = 0; i < places.size(); ++i) indexOf.emplace(places[i].node, i);
  const SchemaReach reach = reachSchemas(schema, places, indexOf);
  *appliedNodes = countAppliedNodes(places, reach);
  std::optional<SchemaReferenceFault> fault = findBrokenReference(places, reach, indexOf);
  if (!fault) fault = findMalformedKeyword(places, reach);
  if (fault) return fault;
  const std::vector<Edges> edges = collectEdges(places, reach, indexOf);
  fault = findLoop(places, edges);
  if (!fault) fault = findLongChain(places, edges, maxChain);
  return fault;
}

std::string resolveUriReference(std::string_view base, std::string_view reference) {
  const UriParts from = splitUri(base);
  UriParts to = splitUri(reference);
  if (to.scheme || to.authority) {
    to.path = removeDotSegments(to.path);
    to.scheme = to.scheme ? to.scheme : from.scheme;
    return joinedUri(to);
  }
  to.scheme = from.scheme;
  to.authority = from.authority;
  if (to.path.empty()) {
    to.path = from.path;
    if (!to.query) to.query = from.query;
  } else {
    to.path = removeDotSegments(to.path.starts_with('/') ? to.path : mergedPath(from, to.path));
  }
  return joinedUri(to);
}

}  // namespace brenlo::core::json::detail
