// system/SystemTestSupport.hpp (tests only): a fresh directory per test with the known folders
// pointed into it, and environment variables set for one test and restored afterwards; and the
// same tree set up for the log configuration.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>

#include "shared_core/test/FilePathTree.hpp"
#include "winapi/KnownFolders.hpp"

namespace brenlo::core::test {

class SystemTree : public FilePathTree {
 protected:
  void SetUp() override {
    FilePathTree::SetUp();
    for (const auto* folder : kFolders) winapi::setKnownFolderPath(*folder, L"");
  }
  void TearDown() override {
    for (const auto* folder : kFolders) {
      winapi::setKnownFolderPath(*folder, L"");
      winapi::setKnownFolderFailure(*folder, S_OK);
    }
    for (const auto& [name, value] : m_saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    FilePathTree::TearDown();
  }
  // Sets (or, with nullopt, removes) a variable until the test ends.
  void env(const std::string& name, const std::optional<std::string>& value) {
    if (m_saved.count(name) == 0) {
      const char* old = std::getenv(name.c_str());
      m_saved[name] = old == nullptr ? std::nullopt : std::optional<std::string>(old);
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Points a known folder at `relative` below the root (not created).
  void folder(const KNOWNFOLDERID& id, const std::string& relative) {
    winapi::setKnownFolderPath(id, std::filesystem::path(at(relative)).wstring());
  }

 private:
  static constexpr const KNOWNFOLDERID* kFolders[] = {
      &FOLDERID_Documents, &FOLDERID_RoamingAppData, &FOLDERID_LocalAppData,
      &FOLDERID_InternetCache, &FOLDERID_ProgramData};
  std::map<std::string, std::optional<std::string>> m_saved;
};

// A SystemTree for the log configuration: every logging variable unset, and the configuration
// and data directories pointed into the tree, so neither the machine's files nor its
// environment take part.
class LogConfigTree : public SystemTree {
 protected:
  void SetUp() override {
    SystemTree::SetUp();
    for (const char* name : {"BL_LOG_LEVEL", "BL_LOGGER_TYPE", "BL_LOG_MESSAGE_FORMAT",
                             "BL_LOG_DIR", "BL_LOG_CONF_FILE"}) {
      env(name, std::nullopt);
    }
    env("BRENLO_CONFIG_HOME", at("user-config"));
    env("BRENLO_CONFIG_DIR", at("system-config"));
    env("BRENLO_DATA_HOME", at("data"));
  }
  // Writes "logging.conf" and names it in BL_LOG_CONF_FILE.
  void conf(const std::string& text) {
    write("logging.conf", text);
    env("BL_LOG_CONF_FILE", at("logging.conf"));
  }
};

}  // namespace brenlo::core::test
