// engine.h: which regular-expression engine compiles a search's patterns, with its words on the
// command line and in a search request. A plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorvid::matching {

// Auto uses the linear-time engine and falls back to the backtracking engine when the
// linear-time engine refuses a pattern that is not a fixed string.
enum class Engine : std::uint8_t { Auto, Default, Pcre2 };

// "auto", "default" or "pcre2" (case-sensitive); nullopt for any other text.
std::optional<Engine> parse_engine(std::string_view text);
// The engine's word, as parse_engine reads it.
std::string_view to_string(Engine engine);

}  // namespace zorvid::matching
