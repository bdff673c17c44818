// Settings.hpp: a small set of persistent name/value settings bound to one file. The whole file
// is read when the object is bound; reads are served from memory; every effective change is
// written back at once (or once at the end of a batch) by replacing the file atomically. Values
// are texts; numbers and booleans are stored as their text forms.
//
// File format: one line `name="value"` per setting in ascending byte order of the names, each
// ended by a line feed; inside the quotes the value is a JSON string body (backslash, double
// quote and every control character escaped). Reading also takes unquoted values as written,
// ignores blank lines and lines without "=", and keeps the first of two lines with one name.
//
// No lock: one object is meant for one thread at a time. Two objects bound to one file each
// rewrite the whole file with their own map; the last write wins, and the file is never half
// written.
#pragma once

#include <boost/function.hpp>
#include <map>
#include <string>

#include "shared_core/BoostAlias.hpp"
#include "shared_core/Error.hpp"
#include "shared_core/FilePath.hpp"

namespace brenlo::core {

class Settings {
 public:
  Settings();
  // Writes nothing, not even the changes of a batch left open.
  virtual ~Settings();

  // Binds to `settingsFile` and reads it, discarding what was in memory. A missing file (or
  // directory) is an empty set of settings; the file is created by the first effective change.
  // Other read failures are returned with the property "settings-file"; the object stays bound.
  Error initialize(const FilePath& settingsFile);

  // The stored text, or `defaultValue` when the name is absent (an empty stored text is
  // returned as it is).
  std::string get(const std::string& name, const std::string& defaultValue = std::string()) const;
  // The stored text converted as a whole (no white space; a bool is "0" or "1"); `defaultValue`
  // when the name is absent, the text is empty or it does not convert.
  bool getBool(const std::string& name, bool defaultValue = false) const;
  double getDouble(const std::string& name, double defaultValue = 0.0) const;
  int getInt(const std::string& name, int defaultValue = 0) const;

  // Stores the value and writes the file, unless the value is unchanged (nothing is written) or
  // a batch is open. A name that was absent is added even when set to the empty text, but that
  // alone writes nothing. A failed write is logged as an ERROR record and stays pending, so the
  // next write (a change, endUpdate or writeSettings) saves it.
  void set(const std::string& name, const std::string& value);
  void set(const std::string& name, const char* value);
  // "-12"
  void set(const std::string& name, int value);
  // Fixed notation with six decimals: 2.5 is stored as "2.500000".
  void set(const std::string& name, double value);
  // "1" or "0".
  void set(const std::string& name, bool value);

  bool contains(const std::string& name) const;
  // Calls `function` with each name and value in ascending name order. An empty function throws
  // brenlo_boost::bad_function_call when there is a setting.
  void forEach(
      const brenlo_boost::function<void(const std::string&, const std::string&)>& function) const;

  // A batch: changes between beginUpdate and endUpdate are written once, by endUpdate, and only
  // when something changed. Batches do not nest: one endUpdate ends it.
  void beginUpdate();
  void endUpdate();

  // Writes all settings to the bound file now. A failure is logged as an ERROR record; the
  // changes stay in memory and pending.
  void writeSettings();

 private:
  FilePath m_settingsPath;
  std::map<std::string, std::string> m_values;
  bool m_updatePending;
  bool m_dirty;
};

}  // namespace brenlo::core
