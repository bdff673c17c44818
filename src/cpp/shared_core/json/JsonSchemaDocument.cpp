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
bool Schema<brenlo::core::json::detail::SchemaDocument>::CheckInt(Context& context,
                                                                  int64_t i) const {
  if ((type_ & ((1 << kIntegerSchemaType) | (1 << kNumberSchemaType))) == 0) {
    context.invalidKeyword = GetTypeString().GetString();
    return false;
  }
  // A bound beyond the int64_t range is above every value here.
  if (!minimum_.IsNull()) {
    if (minimum_.IsInt64()) {
      if (exclusiveMinimum_ ? i <= minimum_.GetInt64() : i < minimum_.GetInt64()) {
        context.invalidKeyword = GetMinimumString().GetString();
        return false;
      }
    } else if (minimum_.IsUint64()) {
      context.invalidKeyword = GetMinimumString().GetString();
      return false;
    } else if (!CheckDoubleMinimum(context, static_cast<double>(i))) {
      return false;
    }
  }
  if (!maximum_.IsNull()) {
    if (maximum_.IsInt64()) {
      if (exclusiveMaximum_ ? i >= maximum_.GetInt64() : i > maximum_.GetInt64()) {
        context.invalidKeyword = GetMaximumString().GetString();
        return false;
      }
    } else if (!maximum_.IsUint64() && !CheckDoubleMaximum(context, static_cast<double>(i))) {
      return false;
    }
  }
  if (!multipleOf_.IsNull()) {
    if (multipleOf_.IsUint64()) {
      // The magnitude in unsigned arithmetic: negating the smallest int64_t is undefined.
      const auto bits = static_cast<uint64_t>(i);
      const uint64_t magnitude = i < 0 ? ~bits + 1 : bits;
      if (magnitude % multipleOf_.GetUint64() != 0) {
        context.invalidKeyword = GetMultipleOfString().GetString();
        return false;
      }
    } else if (!CheckDoubleMultipleOf(context, static_cast<double>(i))) {
      return false;
    }
  }
  return true;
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
