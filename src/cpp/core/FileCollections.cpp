/*
 * Turns files into maps or line vectors and back, one item per line. A read pulls lines from a
 * stream, lets the handler parse each into a fresh item and inserts it at a moving position; the
 * file version adds the opening and puts the path on read errors. A write formats every item into
 * one string before the file is touched, so a formatter that throws leaves the old file as it was.
 * The line parser and formatter for string maps are a pair: what one escapes, the other decodes.
 */
#include "core/FileCollections.hpp"

#include <algorithm>
#include <boost/algorithm/string/trim.hpp>
#include <exception>
#include <locale>
#include <memory>

#include "core/AtomicWrite.hpp"
#include "core/FileSerializer.hpp"
#include "core/StringUtils.hpp"

namespace brenlo::core {

namespace {

// The cast is needed where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
// compare below 0x20 and be escaped as if it were a control character.
bool isControlCharacter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// The text of a quoted value. Files written before every control character was escaped may hold
// raw ones (tabs, mostly) between the quotes, which no JSON literal allows; escaping just those
// gives the literal that was meant (escapes already in the text are kept). A value that still is
// no literal comes back unchanged, quotes included, with the unescaper's ERROR record.
std::string unquoteValue(const std::string& value) {
  if (std::any_of(value.begin(), value.end(), isControlCharacter)) {
    std::string literal;
    literal.reserve(value.size() + 8);
    for (char c : value) {
      if (isControlCharacter(c)) {
        // Only the control characters are escaped: a raw tab between a and b becomes the two
        // characters \t. Escaping the backslashes too would double those of escapes already
        // present, and the quotes at both ends must stay as the delimiters of the literal.
        literal += string_utils::jsonLiteralEscape(std::string(1, c));
      } else {
        literal += c;
      }
    }
    std::string text;
    // When the repaired literal still fails, it is dropped and the call below gets the original
    // value, so the caller sees the bytes of the file and not the half-escaped copy.
    if (!string_utils::jsonLiteralUnescape(literal, &text)) return text;
  }
  return string_utils::jsonLiteralUnescape(value);
}

// Works for both collections because each has an insert taking an iterator and an item. For a map
// the position is just a hint; for a vector it is the place itself. The returned iterator must be
// stored, since growing a vector invalidates the old one.
template <typename C>
void insertItem(C* collection, typename C::iterator* position,
                typename CollectionItem<C>::Type&& item) {
  *position = collection->insert(*position, std::move(item));
  // The iterator returned by insert points at an element, never at the end, so stepping past it is
  // valid. It makes the next line land after this one.
  ++*position;
}

}  // namespace

template <typename C>
Error readCollectionFromStream(std::istream& stream, C* collection,
                               const ReadCollectionHandler<C>& handler,
                               bool trimAndIgnoreBlankLines) {
  try {
    auto position = collection->begin();
    const std::locale locale;
    while (true) {
      std::string line;
      std::getline(stream, line);
      // After a final line break the next getline reads nothing and sets eof, so "x\n" gives one
      // line and not two. This must come before the failure check, because getline sets the fail
      // bit here too.
      if (stream.eof() && line.empty()) return Success();
      if (!stream.eof() && stream.fail()) return systemError(5, ERROR_LOCATION);
      if (trimAndIgnoreBlankLines) {
        // The carriage return of a CR LF file goes here as white space; untrimmed reads keep it on
        // the line.
        brenlo_boost::algorithm::trim(line, locale);
        if (line.empty()) continue;
      }
      typename CollectionItem<C>::Type item;
      const ReadCollectionAction action = handler(line, &item);
      if (action == ReadCollectionAdd) {
        insertItem(collection, &position, std::move(item));
      } else if (action == ReadCollectionStop) {
        return Success();
      }
      // A last line without a line break sets eof but still has text, so it was handled above and
      // the read ends here.
      if (stream.eof()) return Success();
    }
  } catch (const std::exception& e) {
    Error error = systemError(5, ERROR_LOCATION);
    error.addProperty("what", std::string(e.what()));
    return error;
  }
}

template <typename C>
Error readCollectionFromFile(const FilePath& path, C* collection,
                             const ReadCollectionHandler<C>& handler,
                             bool trimAndIgnoreBlankLines) {
  std::shared_ptr<std::istream> stream;
  Error error = path.openForRead(stream);
  if (error) return error;
  error = readCollectionFromStream(*stream, collection, handler, trimAndIgnoreBlankLines);
  if (error) error.addProperty("path", path.getAbsolutePath());
  return error;
}

// The template bodies live in this source file, so callers elsewhere link only against the types
// instantiated here.
template Error readCollectionFromStream<StringMap>(std::istream&, StringMap*,
                                                   const ReadCollectionHandler<StringMap>&, bool);
template Error readCollectionFromStream<StringVector>(std::istream&, StringVector*,
                                                      const ReadCollectionHandler<StringVector>&,
                                                      bool);
template Error readCollectionFromFile<StringMap>(const FilePath&, StringMap*,
                                                 const ReadCollectionHandler<StringMap>&, bool);
template Error readCollectionFromFile<StringVector>(const FilePath&, StringVector*,
                                                    const ReadCollectionHandler<StringVector>&,
                                                    bool);

template <typename C>
Error writeCollectionToFile(const FilePath& path, const C& collection,
                            const CollectionItemFormatter<C>& formatter, bool atomic) {
  std::string text;
  for (const auto& item : collection) {
    // A map element has a const name, while the formatter takes a plain pair, hence the conversion
    // into the item type.
    text += formatter(typename CollectionItem<C>::Type(item));
    text += '\n';
  }
  if (atomic) {
    return writeStringToFileAtomic(path, text, string_utils::LineEndingKeep, AtomicWriteOptions());
  }
  return writeStringToFile(path, text, string_utils::LineEndingKeep, true, 0, false, false);
}

template Error writeCollectionToFile<StringMap>(const FilePath&, const StringMap&,
                                                const CollectionItemFormatter<StringMap>&, bool);
template Error writeCollectionToFile<StringVector>(const FilePath&, const StringVector&,
                                                   const CollectionItemFormatter<StringVector>&,
                                                   bool);

ReadCollectionAction parseStringMapLine(const std::string& line,
                                        std::pair<std::string, std::string>* item) {
  const std::size_t equals = line.find('=');
  if (equals == std::string::npos) return ReadCollectionSkip;
  const std::locale locale;
  std::string name = brenlo_boost::algorithm::trim_copy(line.substr(0, equals), locale);
  std::string value = brenlo_boost::algorithm::trim_copy(line.substr(equals + 1), locale);
  // The size check keeps a lone quote as it is: there the first and last character are the same
  // one.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = unquoteValue(value);
  }
  item->first = std::move(name);
  item->second = std::move(value);
  return ReadCollectionAdd;
}

ReadCollectionAction parseStringVectorLine(const std::string& line, std::string* item) {
  *item = line;
  return ReadCollectionAdd;
}

// Escaping keeps an item on one line: a line feed inside the value is written as \n, so the line
// reader does not split it.
std::string stringifyStringMapItem(const std::pair<std::string, std::string>& item) {
  return item.first + "=\"" + string_utils::jsonLiteralEscape(item.second) + "\"";
}

std::string stringifyStringVectorItem(const std::string& item) { return item; }

Error readStringMapFromFile(const FilePath& path, StringMap* map) {
  return readCollectionFromFile<StringMap>(path, map, parseStringMapLine, true);
}

Error readStringVectorFromFile(const FilePath& path, StringVector* lines,
                               bool trimAndIgnoreBlankLines) {
  return readCollectionFromFile<StringVector>(path, lines, parseStringVectorLine,
                                              trimAndIgnoreBlankLines);
}

Error writeStringMapToFile(const FilePath& path, const StringMap& map) {
  return writeCollectionToFile<StringMap>(path, map, stringifyStringMapItem, true);
}

Error writeStringVectorToFile(const FilePath& path, const StringVector& lines, bool atomic) {
  return writeCollectionToFile<StringVector>(path, lines, stringifyStringVectorItem, atomic);
}

}  // namespace brenlo::core
