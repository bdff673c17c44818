// MIME content types named by a file's extension alone, from a fixed table; the file is never read.
#include <cstring>
#include <locale>

#include "shared_core/FilePath.hpp"

namespace brenlo::core {
namespace {

// Looks up a content type by scanning a constant table of extension and type pairs from top to
// bottom. getMimeContentType takes the path's lower-cased extension, drops its dot and hands the
// rest to equalsIgnoringCase for one row after another until a row matches. Table rows may be
// written in mixed case, such as "Rmd", because the comparison folds both sides. A path without an
// extension, or with one the table lacks, gets the caller's default. The table is never modified,
// so lookups share no changing state.
struct MimeType {
  const char* extension;  // without its dot
  const char* contentType;
};

// One pair per extension (unique even when letter case is ignored), ended by a null extension.
const MimeType kMimeTypes[] = {
    {"htm", "text/html"},
    {"html", "text/html"},
    {"shtml", "text/html"},
    {"css", "text/css"},
    {"bltheme", "text/css"},
    {"sass", "text/sass"},
    {"scss", "text/scss"},
    {"less", "text/less"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"png", "image/png"},
    {"webp", "image/webp"},
    {"js", "text/javascript"},
    {"ojs", "text/javascript"},
    {"pdf", "application/pdf"},
    {"svg", "image/svg+xml"},
    {"swf", "application/x-shockwave-flash"},
    {"ttf", "application/x-font-ttf"},
    {"woff", "application/font-woff"},
    {"woff2", "application/font-woff2"},
    {"wasm", "application/wasm"},
    {"md", "text/x-markdown"},
    {"mdtxt", "text/x-markdown"},
    {"markdown", "text/x-markdown"},
    {"yaml", "text/x-yaml"},
    {"yml", "text/x-yaml"},
    {"f", "text/x-fortran"},
    {"py", "text/x-python"},
    {"smk", "text/x-python"},
    {"sh", "text/x-shell"},
    {"env", "text/x-shell"},
    {"Renviron", "text/x-shell"},
    {"sql", "text/x-sql"},
    {"stan", "text/x-stan"},
    {"clj", "text/x-clojure"},
    {"ts", "text/x-typescript"},
    {"lua", "text/x-lua"},
    {"groovy", "text/x-groovy"},
    {"nf", "text/x-groovy"},
    {"xml", "text/xml"},
    {"vcxproj", "text/xml"},
    {"csv", "text/csv"},
    {"ico", "image/x-icon"},
    {"zip", "application/zip"},
    {"bz", "application/x-bzip"},
    {"bz2", "application/x-bzip2"},
    {"gz", "application/x-gzip"},
    {"tar", "application/x-tar"},
    {"json", "application/json"},
    {"tsv", "text/tab-separated-values"},
    {"tab", "text/tab-separated-values"},
    {"cl", "text/plain"},
    {"i", "text/plain"},
    {"ini", "text/plain"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"lintr", "text/plain"},
    {"out", "text/plain"},
    {"Rout", "text/plain"},
    {"po", "text/plain"},
    {"pot", "text/plain"},
    {"ps1", "text/plain"},
    {"rst", "text/plain"},
    {"gitignore", "text/plain"},
    {"Rbuildignore", "text/plain"},
    {"bib", "text/plain"},
    {"dcf", "text/debian-control-file"},
    {"mml", "text/mathml"},
    {"csl", "text/x-csl"},
    {"R", "text/x-r-source"},
    {"S", "text/x-r-source"},
    {"q", "text/x-r-source"},
    {"Rprofile", "text/x-r-source"},
    {"Rd", "text/x-r-doc"},
    {"Rnw", "text/x-r-sweave"},
    {"Rmd", "text/x-r-markdown"},
    {"Rhtml", "text/x-r-html"},
    {"Rpres", "text/x-r-presentation"},
    {"tsmd", "text/x-tessel-markdown"},
    {"rvantor", "text/x-r-profile"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"bmp", "image/bmp"},
    {"ps", "application/postscript"},
    {"eps", "application/postscript"},
    {"dvi", "application/x-dvi"},
    {"atom", "application/atom+xml"},
    {"rss", "application/rss+xml"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"rtf", "application/rtf"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ods", "application/x-vnd.oasis.opendocument.spreadsheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pps", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"sit", "application/x-stuffit"},
    {"sxw", "application/vnd.sun.xml.writer"},
    {"iso", "application/octet-stream"},
    {"dmg", "application/octet-stream"},
    {"exe", "application/octet-stream"},
    {"dll", "application/octet-stream"},
    {"deb", "application/octet-stream"},
    {"otf", "application/octet-stream"},
    {"xpi", "application/x-xpinstall"},
    {"mp2", "audio/mpeg"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"flv", "video/x-flv"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"ogv", "video/ogg"},
    {"mp3", "audio/mp3"},
    {"wav", "audio/wav"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {nullptr, nullptr},
};

// Compares char by char after upper-casing both sides under the given locale, so "rmd" matches the
// row "Rmd" as "RMD". The candidate must not be null, since its length is measured first.
bool equalsIgnoringCase(const std::string& extension, const char* candidate,
                        const std::locale& locale) {
  // Equal lengths are required, so a prefix does not match: "htm" (3) fails against "html" (4).
  // This also keeps candidate[i] within its text in the loop below.
  if (extension.size() != std::strlen(candidate)) return false;
  for (std::size_t i = 0; i < extension.size(); ++i) {
    // This is the two-argument toupper from <locale>, which takes a plain char; the one-argument C
    // function would need a cast to unsigned char for negative values.
    if (std::toupper(extension[i], locale) != std::toupper(candidate[i], locale)) return false;
  }
  return true;
}

}  // namespace

// The answer is a new string in either case, a copy of the row's text or of defaultType. The cost
// grows with the table, as an unknown extension is compared with every row.
std::string FilePath::getMimeContentType(const std::string& defaultType) const {
  const std::string extension = getExtensionLowerCase();
  // Must come before substr(1), which throws std::out_of_range on an empty string.
  if (extension.empty()) return defaultType;
  // The extension carries its dot and the table does not: ".rmd" becomes "rmd".
  const std::string name = extension.substr(1);
  // A copy of the global locale, taken once so that all comparisons of one lookup fold case alike.
  const std::locale locale;
  // The null extension ends the scan before it could reach strlen, so new rows belong above that
  // last one.
  for (const MimeType* entry = kMimeTypes; entry->extension != nullptr; ++entry) {
    // The first match wins; as extensions are unique, row order does not affect the result.
    if (equalsIgnoringCase(name, entry->extension, locale)) return entry->contentType;
  }
  return defaultType;
}

}  // namespace brenlo::core
