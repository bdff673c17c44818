// FileCollections.hpp: files read and written line by line into and out of a collection, a
// std::map of name/value strings or a std::vector of lines. A caller-supplied handler parses each
// line and a formatter turns each item into one line; ready-made ones serve string maps (the
// settings-file line `name="value"`, the value escaped as a JSON string body) and string
// vectors. Files are handled as bytes: no line-ending translation on either side. Writes replace
// the whole file, atomically when asked (core/AtomicWrite.hpp).
//
// No state between calls and no lock: calls on different files may run on any threads at once,
// but the collection passed in must not change during a call.
#pragma once

#include <boost/function.hpp>
#include <istream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "shared_core/BoostAlias.hpp"
#include "shared_core/Error.hpp"
#include "shared_core/FilePath.hpp"

namespace brenlo::core {

// What a line handler answers for one line. Any other value counts as ReadCollectionSkip.
enum ReadCollectionAction {
  ReadCollectionAdd = 0,   // put the parsed item into the collection
  ReadCollectionSkip = 1,  // ignore the line
  ReadCollectionStop = 2,  // stop reading; the read succeeds
};

using StringMap = std::map<std::string, std::string>;
using StringVector = std::vector<std::string>;

// The item a handler fills and a formatter reads: a (name, value) pair for a string map, one line
// for a string vector.
template <typename C>
struct CollectionItem;
template <>
struct CollectionItem<StringMap> {
  using Type = std::pair<std::string, std::string>;
};
template <>
struct CollectionItem<StringVector> {
  using Type = std::string;
};

template <typename C>
using ReadCollectionHandler = brenlo_boost::function<ReadCollectionAction(
    const std::string&, typename CollectionItem<C>::Type*)>;
template <typename C>
using CollectionItemFormatter =
    brenlo_boost::function<std::string(const typename CollectionItem<C>::Type&)>;

// Reads `stream` line by line into `collection` (which is not cleared), calling `handler` with
// each line and a fresh item. With `trimAndIgnoreBlankLines` each line is trimmed of white space
// and blank lines are passed over. Added items go in file order: in a map a name already present
// keeps its value (the first occurrence wins, and entries held before the read are never
// overwritten); in a vector the new lines come in front of the elements it held before.
// A read failure, an empty handler or any exception gives system error 5 (with "what" for an
// exception); the collection then holds what was added so far.
template <typename C>
Error readCollectionFromStream(std::istream& stream, C* collection,
                               const ReadCollectionHandler<C>& handler,
                               bool trimAndIgnoreBlankLines);

// readCollectionFromStream() over the file opened with FilePath::openForRead. An opening error is
// returned unchanged; a read error gets the property "path".
template <typename C>
Error readCollectionFromFile(const FilePath& path, C* collection,
                             const ReadCollectionHandler<C>& handler, bool trimAndIgnoreBlankLines);

// Settings-file lines: trimmed, split at the first "=", name and value trimmed again; a value of
// at least two characters in double quotes is decoded as a JSON string literal. A line without
// "=" is skipped; an empty name is accepted.
ReadCollectionAction parseStringMapLine(const std::string& line,
                                        std::pair<std::string, std::string>* item);
// The line itself, always added.
ReadCollectionAction parseStringVectorLine(const std::string& line, std::string* item);
// name + "=\"" + the value escaped as a JSON string body + "\"". The name is written as it is.
std::string stringifyStringMapItem(const std::pair<std::string, std::string>& item);
std::string stringifyStringVectorItem(const std::string& item);

// Formats every item (a map in ascending name order) followed by a line feed and writes the whole
// text: with `atomic` through writeStringToFileAtomic() with its default options, else replacing
// the file in place with writeStringToFile() (no retries, no logging). An empty collection gives
// an empty file; an empty formatter throws brenlo_boost::bad_function_call.
template <typename C>
Error writeCollectionToFile(const FilePath& path, const C& collection,
                            const CollectionItemFormatter<C>& formatter, bool atomic);

Error readStringMapFromFile(const FilePath& path, StringMap* map);
Error readStringVectorFromFile(const FilePath& path, StringVector* lines,
                               bool trimAndIgnoreBlankLines);
// Always atomic: the settings-file form.
Error writeStringMapToFile(const FilePath& path, const StringMap& map);
Error writeStringVectorToFile(const FilePath& path, const StringVector& lines, bool atomic);

}  // namespace brenlo::core
