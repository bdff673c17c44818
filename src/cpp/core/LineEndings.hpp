// LineEndings.hpp: the line-ending conventions of text files, finding the one a file uses and
// converting every line break of a text to one convention. The file serializer applies the
// conversion to every whole-file read and write. Free functions without state; safe to call from
// any thread.
#pragma once

#include <string>

namespace brenlo::core {
class FilePath;
}

namespace brenlo::core::string_utils {

// A plain enumeration: callers may pass numbers, and a value outside 0-3 means LineEndingKeep.
enum LineEnding {
  LineEndingCrLf = 0,      // CR LF
  LineEndingLf = 1,        // LF alone
  LineEndingPlatform = 2,  // the line ending of the program's platform (Windows): CR LF
  LineEndingKeep = 3       // leave the text as it is
};

// Finds the first line break of the file: LF alone gives LineEndingLf, CR LF gives
// LineEndingCrLf (a CR not followed by LF is an ordinary character). Answers true and sets
// `lineEnding` only when a line break was found; the rest of the file is not read. A missing file
// answers false silently; a file that cannot be opened or read answers false and logs why. Never
// throws.
bool detectLineEndings(const FilePath& filePath, LineEnding* lineEnding);

// Replaces every line break of `text` (CR LF, LF, a lone CR, U+2028 LINE SEPARATOR and U+2029
// PARAGRAPH SEPARATOR in UTF-8) with the break of `lineEnding`. LineEndingKeep and unknown values
// leave the text untouched byte for byte. An exception of the regular-expression engine reaches
// the caller with the text unchanged.
void rewriteLineEndings(std::string* text, LineEnding lineEnding);

}  // namespace brenlo::core::string_utils
