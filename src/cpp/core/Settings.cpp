/*
 * Keeps the settings as texts in a map and rewrites the whole file from that map. The typed
 * setters turn their value into text and end in the std::string overload of set, which alone
 * decides whether something changed. The typed getters take the text from get and convert it.
 * m_dirty marks changes not yet in the file, and m_updatePending holds back the write until
 * endUpdate.
 */
#include "core/Settings.hpp"

#include "core/FileCollections.hpp"
#include "core/SafeConvert.hpp"
#include "shared_core/Logger.hpp"

namespace brenlo::core {

namespace {

// Stored numbers are read in the classic locale they were written in (safe_convert).
template <typename T>
T convertOr(const std::string& text, T defaultValue) {
  // The type of &value selects the stringToNumber overload, so T must be int, double, bool or
  // std::uint16_t.
  T value = defaultValue;
  return safe_convert::stringToNumber(text, &value) ? value : defaultValue;
}

}  // namespace

Settings::Settings() : m_updatePending(false), m_dirty(false) {}

Settings::~Settings() = default;

Error Settings::initialize(const FilePath& settingsFile) {
  m_settingsPath = settingsFile;
  // An open batch stays open across this call, since m_updatePending is not touched.
  m_values.clear();
  m_dirty = false;
  Error error = readStringMapFromFile(settingsFile, &m_values);
  if (!error || isFileNotFoundError(error)) return Success();
  error.addProperty("settings-file", settingsFile.getAbsolutePath());
  return error;
}

std::string Settings::get(const std::string& name, const std::string& defaultValue) const {
  const auto it = m_values.find(name);
  return it == m_values.end() ? defaultValue : it->second;
}

bool Settings::getBool(const std::string& name, bool defaultValue) const {
  return convertOr<bool>(get(name), defaultValue);
}

double Settings::getDouble(const std::string& name, double defaultValue) const {
  return convertOr<double>(get(name), defaultValue);
}

int Settings::getInt(const std::string& name, int defaultValue) const {
  return convertOr<int>(get(name), defaultValue);
}

void Settings::set(const std::string& name, const std::string& value) {
  // operator[] adds an absent name with an empty text, so setting it to "" returns on the next
  // line without marking a change.
  std::string& stored = m_values[name];
  if (stored == value) return;
  stored = value;
  m_dirty = true;
  if (!m_updatePending) writeSettings();
}

// Without this overload a string literal would pick the bool one, as pointer to bool is a built-in
// conversion and beats the one to std::string. Null is stored as empty text.
void Settings::set(const std::string& name, const char* value) {
  set(name, std::string(value == nullptr ? "" : value));
}

void Settings::set(const std::string& name, int value) {
  set(name, safe_convert::numberToString<int>(value, true));
}

void Settings::set(const std::string& name, double value) {
  set(name, safe_convert::numberToString(value, true));
}

void Settings::set(const std::string& name, bool value) {
  set(name, safe_convert::numberToString<bool>(value, true));
}

bool Settings::contains(const std::string& name) const { return m_values.count(name) != 0; }

void Settings::forEach(
    const brenlo_boost::function<void(const std::string&, const std::string&)>& function) const {
  for (const auto& [name, value] : m_values) function(name, value);
}

void Settings::beginUpdate() { m_updatePending = true; }

void Settings::endUpdate() {
  // No open batch is required: a call without beginUpdate retries a write that failed earlier.
  m_updatePending = false;
  if (m_dirty) writeSettings();
}

void Settings::writeSettings() {
  m_dirty = false;
  Error error = writeStringMapToFile(m_settingsPath, m_values);
  if (error) {
    // Kept pending: the next write saves the change.
    m_dirty = true;
    log::logError(error, ERROR_LOCATION);
  }
}

}  // namespace brenlo::core
