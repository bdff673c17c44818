// The mended functions of RapidJSON's schema templates for the schema document of Json.cpp.
//
// The schemas of a member, as draft 4 gives them: the schema "properties" declares for its name,
// and the schema of each pattern of "patternProperties" that its name matches; only a member that
// neither declares nor matches takes "additionalProperties" (a schema, or true for anything, or
// false for nothing). A member that some pattern matches is checked as RapidJSON checks it: its
// own state is typeless and a parallel validator checks each of its schemas, all of which must
// accept it (reported as "patternProperties"); a member with one schema is checked against it
// directly, so its failures name that schema and keyword.
#include "shared_core/json/JsonSchemaDocument.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace brenlo::core::json::detail {

namespace {

thread_local SchemaIndex* t_schemaIndex = nullptr;

}  // namespace

SchemaIndex::Use::Use(SchemaIndex& index) : m_previous(t_schemaIndex) { t_schemaIndex = &index; }

SchemaIndex::Use::~Use() { t_schemaIndex = m_previous; }

SchemaIndex* SchemaIndex::forDocument(const void* document) {
  SchemaIndex* index = t_schemaIndex;
  if (index == nullptr) return nullptr;
  if (index->m_document == nullptr) index->m_document = document;
  return index->m_document == document ? index : nullptr;
}

std::uint64_t SchemaIndex::hashOf(const Pointer& pointer) {
  std::uint64_t hash = pointer.GetTokenCount();
  for (std::size_t i = 0; i < pointer.GetTokenCount(); ++i) {
    const Pointer::Token& token = pointer.GetTokens()[i];
    hash = (hash ^ keyedHash(std::string_view(token.name, token.length))) * 0x100000001b3U;
  }
  return hash;
}

SchemaIndex* SchemaIndex::forAllocator(const void* allocator) {
  SchemaIndex* index = t_schemaIndex;
  if (index == nullptr || allocator == nullptr) return nullptr;
  if (index->m_allocator == nullptr) index->m_allocator = allocator;
  return index->m_allocator == allocator ? index : nullptr;
}

std::optional<bool> SchemaIndex::gatherName(const void* list, std::size_t size,
                                            std::string_view name) {
  if (size == 0) {
    m_gatheringList = list;
    m_gathered.clear();
  }
  if (list != m_gatheringList || size != m_gathered.size()) return std::nullopt;
  return m_gathered.insert(name).second;
}

bool SchemaIndex::enumerates(const void* schema, const std::uint64_t* ids, std::size_t count,
                             std::uint64_t id) {
  std::unordered_set<std::uint64_t, KeyedHash>& listed = m_enums[schema];
  if (listed.empty()) listed.insert(ids, ids + count);
  return listed.contains(id);
}

namespace {

std::string_view textOf(const Node& string) {
  return {string.GetString(), string.GetStringLength()};
}

// Adds the strings of `list`, when it is an array.
void addListedNames(const Node* list, std::vector<std::string_view>& names) {
  if (list == nullptr || !list->IsArray()) return;
  for (const Node& element : list->GetArray()) {
    if (element.IsString()) names.push_back(textOf(element));
  }
}

// The number of property names the schema document keeps for a schema built from `object`: the
// names of "properties", the strings of "required", and the names of "dependencies" with the
// strings each lists, every name once however often it is repeated. Sorted rather than hashed, so
// that no choice of names makes the count slow.
std::size_t propertyNameCount(const Node& object, const Node& dependencies) {
  std::vector<std::string_view> names;
  const Node* properties = findMemberValue(object, "properties", std::strlen("properties"));
  if (properties != nullptr && properties->IsObject()) {
    for (std::size_t i = 0; i < properties->MemberCount(); ++i)
      names.push_back(textOf(memberAt(*properties, i).name));
  }
  addListedNames(findMemberValue(object, "required", std::strlen("required")), names);
  for (std::size_t i = 0; i < dependencies.MemberCount(); ++i) {
    const Node::Member& dependency = memberAt(dependencies, i);
    names.push_back(textOf(dependency.name));
    addListedNames(&dependency.value, names);
  }
  std::sort(names.begin(), names.end());
  return static_cast<std::size_t>(std::unique(names.begin(), names.end()) - names.begin());
}

// dependencyFlagBytes of one object of the text: a flag for each of its property names for each
// member of "dependencies" that lists names.
std::size_t flagBytesOf(const Node& object) {
  const Node* dependencies = findMemberValue(object, "dependencies", std::strlen("dependencies"));
  if (dependencies == nullptr || !dependencies->IsObject()) return 0;
  std::size_t lists = 0;
  for (std::size_t i = 0; i < dependencies->MemberCount(); ++i) {
    if (memberAt(*dependencies, i).value.IsArray()) ++lists;
  }
  if (lists == 0) return 0;
  const std::size_t names = propertyNameCount(object, *dependencies);
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
  return names > kMost / lists ? kMost : lists * names;
}

}  // namespace

std::size_t dependencyFlagBytes(const Node& schemaText) {
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
  std::size_t bytes = 0;
  std::vector<const Node*> pending{&schemaText};
  while (!pending.empty()) {
    const Node& node = *pending.back();
    pending.pop_back();
    if (node.IsArray()) {
      for (const Node& element : node.GetArray()) pending.push_back(&element);
    } else if (node.IsObject()) {
      const std::size_t own = flagBytesOf(node);
      bytes = own > kMost - bytes ? kMost : bytes + own;
      for (std::size_t i = 0; i < node.MemberCount(); ++i)
        pending.push_back(&memberAt(node, i).value);
    }
  }
  return bytes;
}

void chargeSchemaWork(std::size_t steps) {
  if (StateAllocator* budget = PatternBudget::current()) budget->charge(steps);
}

}  // namespace brenlo::core::json::detail

// NOLINTBEGIN(readability-identifier-naming)
namespace rapidjson::internal {

bool GenericRegex<UTF8<>, CrtAllocator>::Search(const char* text, std::size_t length) const {
  using brenlo::core::json::detail::CompiledPatterns;
  if (!m_found) {
    if (CompiledPatterns* patterns = CompiledPatterns::current()) {
      m_pattern = patterns->find(m_source);
    } else {
      m_own = brenlo::core::json::detail::SchemaPattern::compile(m_source);
      m_pattern = m_own ? &*m_own : nullptr;
    }
    m_found = true;
  }
  return m_pattern != nullptr && m_pattern->search(std::string_view(text, length));
}

template <>
template <>
Schema<brenlo::core::json::detail::SchemaDocument>::RegexType*
Schema<brenlo::core::json::detail::SchemaDocument>::CreatePattern<brenlo::core::json::detail::Node>(
    const brenlo::core::json::detail::Node& value) {
  if (!value.IsString()) return nullptr;
  return new (allocator_->Malloc(sizeof(RegexType)))
      RegexType(value.GetString(), value.GetStringLength());
}

template <>
bool Schema<brenlo::core::json::detail::SchemaDocument>::IsPatternMatch(const RegexType* pattern,
                                                                        const Ch* str,
                                                                        SizeType length) {
  return pattern->Search(str, length);
}

namespace {

// Schemas of fewer properties find a name by walking them.
constexpr std::size_t kFewProperties = 8;

// A walk over the property names of a schema (clearing or testing a flag for each) is charged a
// step for every kNamesPerStep names: about as long as a step of a pattern's search.
constexpr std::size_t kNamesPerStep = 4;

void chargeNameWalk(std::size_t names) {
  brenlo::core::json::detail::chargeSchemaWork((names + kNamesPerStep - 1) / kNamesPerStep);
}

std::string_view textOf(const brenlo::core::json::detail::Node& string) {
  return {string.GetString(), string.GetStringLength()};
}

// How many of the `count` validators from `first` accepted their value.
std::size_t countValid(ISchemaValidator* const* validators, std::size_t first, std::size_t count) {
  std::size_t valid = 0;
  for (std::size_t i = first; i < first + count; ++i) {
    if (validators[i]->IsValid()) ++valid;
  }
  return valid;
}

// Whether the schemas of a member that a pattern of "patternProperties" matched accept its value:
// the schema of every pattern, and the member's other schema, when it has one, as its kind says.
template <typename Context>
bool memberSchemasAccept(const Context& context) {
  std::size_t patterns = context.patternPropertiesValidatorCount;
  bool otherValid = false;
  if (context.objectPatternValidatorType != Context::kPatternValidatorOnly) {
    otherValid = context.patternPropertiesValidators[--patterns]->IsValid();
  }
  const bool patternsValid =
      countValid(context.patternPropertiesValidators, 0, patterns) == patterns;
  switch (context.objectPatternValidatorType) {
    case Context::kPatternValidatorOnly:
      return patternsValid;
    case Context::kPatternValidatorWithProperty:
      return patternsValid && otherValid;
    case Context::kPatternValidatorWithAdditionalProperty:
      break;
  }
  return patternsValid || otherValid;
}

// Whether `id` is one of the `count` ids at `ids`, those of the "enum" of `schema`, whose document
// allocates from `allocator`.
bool enumerates(const void* schema, const void* allocator, const std::uint64_t* ids,
                std::size_t count, std::uint64_t id) {
  using brenlo::core::json::detail::SchemaIndex;
  if (SchemaIndex* index = SchemaIndex::forAllocator(allocator)) {
    return index->enumerates(schema, ids, count, id);
  }
  return std::find(ids, ids + count, id) != ids + count;
}

using brenlo::core::json::detail::ExactNumber;

// The exact value of a number of the schema text.
ExactNumber exactOf(const brenlo::core::json::detail::Node& number) {
  if (number.IsUint64()) return ExactNumber::ofUint64(number.GetUint64());
  if (number.IsInt64()) return ExactNumber::ofInt64(number.GetInt64());
  return ExactNumber::ofDouble(number.GetDouble());
}

// Whether `number` is a multiple of the number `multipleOf` (which the schema document keeps only
// when it is above 0). Against an integer (5, 5.0, 5e0, or one past 64 bits) the exact values
// decide, whatever the size of the number: 1e20 is 10^20, which leaves 1 over 3, and a fraction
// is a multiple of no integer. Any number against a fraction is tested as RapidJSON tests it,
// which takes a decimal multiple such as 0.07 of 0.01 or 1 of 0.1 although no double is exactly
// that decimal.
bool isMultiple(const ExactNumber& number, const brenlo::core::json::detail::Node& multipleOf) {
  using brenlo::core::json::detail::isInteger;
  using brenlo::core::json::detail::isIntegerMultiple;
  const ExactNumber divisor = exactOf(multipleOf);
  if (isInteger(divisor)) return isIntegerMultiple(number, divisor).value_or(false);
  const double step = std::fabs(multipleOf.GetDouble());
  const double magnitude =
      std::fabs(number.integer ? static_cast<double>(number.magnitude) : number.value);
  return !(magnitude - std::floor(magnitude / step) * step > 0.0);
}

// The number keywords of a schema, each null when the schema has none.
struct NumberKeywords {
  const brenlo::core::json::detail::Node& minimum;
  bool exclusiveMinimum;
  const brenlo::core::json::detail::Node& maximum;
  bool exclusiveMaximum;
  const brenlo::core::json::detail::Node& multipleOf;
};

// The first of "minimum", "maximum" and "multipleOf" that `number` fails, or null. Numbers of
// every kind are compared by their exact values, as "enum" tells them apart: an integer past 2^53
// is not taken for the double next to it.
const char* failedNumberKeyword(const NumberKeywords& keywords, const ExactNumber& number) {
  using SchemaType = Schema<brenlo::core::json::detail::SchemaDocument>;
  using brenlo::core::json::detail::compareNumbers;
  if (!keywords.minimum.IsNull()) {
    const int order = compareNumbers(number, exactOf(keywords.minimum));
    if (keywords.exclusiveMinimum ? order <= 0 : order < 0) {
      return SchemaType::GetMinimumString().GetString();
    }
  }
  if (!keywords.maximum.IsNull()) {
    const int order = compareNumbers(number, exactOf(keywords.maximum));
    if (keywords.exclusiveMaximum ? order >= 0 : order > 0) {
      return SchemaType::GetMaximumString().GetString();
    }
  }
  if (!keywords.multipleOf.IsNull() && !isMultiple(number, keywords.multipleOf)) {
    return SchemaType::GetMultipleOfString().GetString();
  }
  return nullptr;
}

// Checks `number` against the number keywords; false, with the keyword, when it fails one.
template <typename Context>
bool checkNumber(Context& context, const NumberKeywords& keywords, const ExactNumber& number) {
  const char* failed = failedNumberKeyword(keywords, number);
  if (failed == nullptr) return true;
  context.invalidKeyword = failed;
  return false;
}

}  // namespace

template <>
template <>
void Schema<brenlo::core::json::detail::SchemaDocument>::AddUniqueElement<
    brenlo::core::json::detail::Node, brenlo::core::json::detail::Node>(
    brenlo::core::json::detail::Node& names, const brenlo::core::json::detail::Node& name) {
  using brenlo::core::json::detail::SchemaIndex;
  const std::string_view text = textOf(name);
  SchemaIndex* index = SchemaIndex::forAllocator(allocator_);
  std::optional<bool> added =
      index != nullptr ? index->gatherName(&names, names.Size(), text) : std::nullopt;
  if (!added) {
    added = std::none_of(names.Begin(), names.End(),
                         [text](const ValueType& held) { return textOf(held) == text; });
  }
  if (!*added) return;
  ValueType copy(name, *allocator_);
  names.PushBack(copy, *allocator_);
}

template <>
bool Schema<brenlo::core::json::detail::SchemaDocument>::FindPropertyIndex(
    const ValueType& name, SizeType* outIndex) const {
  using brenlo::core::json::detail::SchemaIndex;
  const std::string_view wanted = textOf(name);
  const auto nameAt = [this](std::size_t place) { return textOf(properties_[place].name); };
  SchemaIndex* index =
      propertyCount_ > kFewProperties ? SchemaIndex::forAllocator(allocator_) : nullptr;
  std::optional<std::size_t> place;
  if (index != nullptr) {
    place = index->findProperty(this, propertyCount_, nameAt, wanted);
  } else {
    for (std::size_t i = 0; i < propertyCount_ && !place; ++i) {
      if (nameAt(i) == wanted) place = i;
    }
  }
  if (!place) return false;
  *outIndex = *place;
  return true;
}

template <>
bool Schema<brenlo::core::json::detail::SchemaDocument>::CreateParallelValidator(
    Context& context) const {
  // An object's states for "required" and "dependencies" (StartObject made them just now) have a
  // place for every property name, and EndObject walks them all; finding the schemas of
  // "dependencies" walks them too.
  if (context.propertyExist != nullptr) chargeNameWalk(propertyCount_);
  if (hasSchemaDependencies_) chargeNameWalk(propertyCount_);

  if (enum_ != nullptr || context.arrayUniqueness) context.hasher = context.factory.CreateHasher();
  if (validatorCount_ == 0) return true;
  context.validators = static_cast<ISchemaValidator**>(
      context.factory.MallocState(sizeof(ISchemaValidator*) * validatorCount_));
  context.validatorCount = validatorCount_;
  for (const SchemaArray* list : {&allOf_, &anyOf_, &oneOf_}) {
    for (SizeType i = 0; list->schemas != nullptr && i < list->count; ++i) {
      context.validators[list->begin + i] =
          context.factory.CreateSchemaValidator(*list->schemas[i]);
    }
  }
  if (not_ != nullptr) {
    context.validators[notValidatorIndex_] = context.factory.CreateSchemaValidator(*not_);
  }
  for (SizeType i = 0; hasSchemaDependencies_ && i < propertyCount_; ++i) {
    const Property& property = properties_[i];
    if (property.dependenciesSchema != nullptr) {
      context.validators[property.dependenciesValidatorIndex] =
          context.factory.CreateSchemaValidator(*property.dependenciesSchema);
    }
  }
  return true;
}

template <>
bool Schema<brenlo::core::json::detail::SchemaDocument>::EndValue(Context& context) const {
  const ValueType* failed = nullptr;
  if (context.patternPropertiesValidatorCount > 0 && !memberSchemasAccept(context)) {
    failed = &GetPatternPropertiesString();
  } else if (enum_ != nullptr && !enumerates(this, allocator_, enum_, enumCount_,
                                             context.factory.GetHashCode(context.hasher))) {
    failed = &GetEnumString();
  } else if (allOf_.schemas != nullptr &&
             countValid(context.validators, allOf_.begin, allOf_.count) != allOf_.count) {
    failed = &GetAllOfString();
  } else if (anyOf_.schemas != nullptr &&
             countValid(context.validators, anyOf_.begin, anyOf_.count) == 0) {
    failed = &GetAnyOfString();
  } else if (oneOf_.schemas != nullptr &&
             countValid(context.validators, oneOf_.begin, oneOf_.count) != 1) {
    failed = &GetOneOfString();
  } else if (not_ != nullptr && context.validators[notValidatorIndex_]->IsValid()) {
    failed = &GetNotString();
  }
  if (failed == nullptr) return true;
  context.invalidKeyword = failed->GetString();
  return false;
}

template <>
bool Schema<brenlo::core::json::detail::SchemaDocument>::CheckInt(Context& context,
                                                                  int64_t i) const {
  if ((type_ & ((1 << kIntegerSchemaType) | (1 << kNumberSchemaType))) == 0) {
    context.invalidKeyword = GetTypeString().GetString();
    return false;
  }
  return checkNumber(context,
                     {minimum_, exclusiveMinimum_, maximum_, exclusiveMaximum_, multipleOf_},
                     ExactNumber::ofInt64(i));
}

template <>
bool Schema<brenlo::core::json::detail::SchemaDocument>::CheckUint(Context& context,
                                                                   uint64_t u) const {
  if ((type_ & ((1 << kIntegerSchemaType) | (1 << kNumberSchemaType))) == 0) {
    context.invalidKeyword = GetTypeString().GetString();
    return false;
  }
  return checkNumber(context,
                     {minimum_, exclusiveMinimum_, maximum_, exclusiveMaximum_, multipleOf_},
                     ExactNumber::ofUint64(u));
}

template <>
bool Schema<brenlo::core::json::detail::SchemaDocument>::Double(Context& context, double d) const {
  if ((type_ & (1 << kNumberSchemaType)) == 0) {
    context.invalidKeyword = GetTypeString().GetString();
    return false;
  }
  if (!checkNumber(context, {minimum_, exclusiveMinimum_, maximum_, exclusiveMaximum_, multipleOf_},
                   ExactNumber::ofDouble(d))) {
    return false;
  }
  return CreateParallelValidator(context);
}

template <>
bool Schema<brenlo::core::json::detail::SchemaDocument>::Key(Context& context, const Ch* str,
                                                             SizeType len, bool /*copy*/) const {
  context.patternPropertiesSchemaCount = 0;
  context.valuePatternValidatorType = Context::kPatternValidatorOnly;
  if (patternProperties_ != nullptr) {
    // StartObject set aside room for every pattern and one more.
    for (SizeType i = 0; i < patternPropertyCount_; ++i) {
      const PatternProperty& pattern = patternProperties_[i];
      if (pattern.pattern != nullptr && IsPatternMatch(pattern.pattern, str, len)) {
        context.patternPropertiesSchemas[context.patternPropertiesSchemaCount++] = pattern.schema;
      }
    }
  }

  // The properties list also holds the names that only "required" and "dependencies" give; those
  // keep the typeless schema and are not declared.
  const SchemaType* declared = nullptr;
  SizeType index = 0;
  if (FindPropertyIndex(ValueType(str, len).Move(), &index)) {
    if (context.propertyExist != nullptr) context.propertyExist[index] = true;
    // EndObject walks every property name for the names this one's "dependencies" lists.
    if (properties_[index].dependencies != nullptr) chargeNameWalk(propertyCount_);
    if (properties_[index].schema != GetTypeless()) declared = properties_[index].schema;
  }

  if (context.patternPropertiesSchemaCount > 0) {
    if (declared != nullptr) {
      context.patternPropertiesSchemas[context.patternPropertiesSchemaCount++] = declared;
    }
    context.valueSchema = GetTypeless();
    return true;
  }
  if (declared != nullptr) {
    context.valueSchema = declared;
    return true;
  }
  if (additionalPropertiesSchema_ != nullptr) {
    context.valueSchema = additionalPropertiesSchema_;
    return true;
  }
  if (additionalProperties_) {
    context.valueSchema = GetTypeless();
    return true;
  }
  context.valueSchema = nullptr;
  context.invalidKeyword = GetAdditionalPropertiesString().GetString();
  return false;
}

}  // namespace rapidjson::internal

namespace rapidjson {

template <>
const GenericSchemaDocument<brenlo::core::json::detail::Node,
                            brenlo::core::json::detail::Allocator>::SchemaType*
GenericSchemaDocument<brenlo::core::json::detail::Node,
                      brenlo::core::json::detail::Allocator>::GetSchema(const PointerType& pointer)
    const {
  using brenlo::core::json::detail::SchemaIndex;
  const SchemaEntry* const entries = schemaMap_.template Bottom<SchemaEntry>();
  const auto count = static_cast<std::size_t>(schemaMap_.template End<SchemaEntry>() - entries);
  const auto pointerAt = [entries](std::size_t place) -> const PointerType& {
    return entries[place].pointer;
  };
  SchemaIndex* index = SchemaIndex::forDocument(this);
  if (index == nullptr) {
    for (std::size_t place = 0; place < count; ++place) {
      if (pointerAt(place) == pointer) return entries[place].schema;
    }
    return nullptr;
  }
  index->catchUp(count, pointerAt);
  const std::optional<std::size_t> place = index->find(pointer, pointerAt);
  return place ? entries[*place].schema : nullptr;
}

// An array with "uniqueItems" keeps the ids of its elements in a ValueIdSet, where RapidJSON keeps
// them in a list (arrayElementHashCodes).
using ElementIds =
    brenlo::core::json::detail::ValueIdSet<brenlo::core::json::detail::StateAllocator>;

template <>
bool brenlo::core::json::detail::SchemaValidator::EndValue() {
  if (!CurrentSchema().EndValue(CurrentContext())) return false;
  const uint64_t id = CurrentContext().arrayUniqueness
                          ? static_cast<HasherType*>(CurrentContext().hasher)->GetHashCode()
                          : 0;
  PopSchema();
  if (!schemaStack_.Empty() && CurrentContext().valueUniqueness) {
    Context& array = CurrentContext();
    auto* seen = static_cast<ElementIds*>(array.arrayElementHashCodes);
    if (seen == nullptr) {
      seen = new (GetStateAllocator().Malloc(sizeof(ElementIds))) ElementIds(&GetStateAllocator());
      array.arrayElementHashCodes = seen;
    }
    if (!seen->insert(id)) {
      array.invalidKeyword = SchemaType::GetUniqueItemsString().GetString();
      return false;
    }
  }
  // The value's token leaves the pointer to the current value.
  while (!documentStack_.Empty() && *documentStack_.template Pop<Ch>(1) != '/') {
  }
  return true;
}

template <>
void brenlo::core::json::detail::SchemaValidator::PopSchema() {
  Context* context = schemaStack_.template Pop<Context>(1);
  if (auto* seen = static_cast<ElementIds*>(context->arrayElementHashCodes)) {
    seen->~ElementIds();
    brenlo::core::json::detail::StateAllocator::Free(seen);
  }
  context->~Context();
}

}  // namespace rapidjson
// NOLINTEND(readability-identifier-naming)
