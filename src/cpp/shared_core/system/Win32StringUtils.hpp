// system/Win32StringUtils.hpp: the UTF-8/UTF-16 border of the core library.
//
// The library keeps text as UTF-8 in std::string and hands wide text (UTF-16 on Windows, one code
// point per wchar_t on Linux) to the platform. FilePath, the environment and the process services
// convert with these two functions. They never fail towards the caller: a failed conversion is
// logged as an ERROR record and gives empty text. Conversion stops at the first NUL character of
// the input; ill-formed input is not a failure, the platform replaces what it cannot convert with
// U+FFFD. Both may be called from any thread.
#pragma once

#include <string>

namespace brenlo::core::string_utils {

// UTF-8 to wide text. `context`, when not empty, is added to a logged failure as the property
// "context".
std::wstring utf8ToWide(const std::string& text, const std::string& context = std::string());

// Wide text to UTF-8.
std::string wideToUtf8(const std::wstring& text);

// Path texts, byte-exact. A file name need not be UTF-8 on Linux; FilePath keeps such names as the
// bytes the file system has. pathTextToWide reads well-formed UTF-8 as utf8ToWide does and carries
// each byte of an ill-formed sequence as a lone surrogate (U+DC80-U+DCFF) that wideToPathText
// turns back into that byte, so text -> wide -> text gives the bytes it started with. Both take
// the whole text, a NUL included, and never fail.
std::wstring pathTextToWide(const std::string& text);
std::string wideToPathText(const std::wstring& text);

}  // namespace brenlo::core::string_utils
