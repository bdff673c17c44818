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

#include <functional>
#include <string_view>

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
    const std::size_t name =
        std::hash<std::string_view>()(std::string_view(token.name, token.length));
    hash = (hash ^ name) * 0x100000001b3U;
  }
  return hash;
}

}  // namespace brenlo::core::json::detail

// NOLINTBEGIN(readability-identifier-naming)
namespace rapidjson::internal {

bool GenericRegex<UTF8<>, CrtAllocator>::Search(const char* text, std::size_t length) const {
  if (!m_compiled) {
    m_pattern = brenlo::core::json::detail::SchemaPattern::compile(m_source);
    m_compiled = true;
  }
  return m_pattern && m_pattern->search(std::string_view(text, length));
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

}  // namespace rapidjson
// NOLINTEND(readability-identifier-naming)
