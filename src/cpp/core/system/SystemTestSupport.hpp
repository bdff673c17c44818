// system/SystemTestSupport.hpp (tests only): a fresh directory per test with the known folders
// pointed into it, and environment variables set for one test and restored afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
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

}  // namespace brenlo::core::test
