// Resolution of the XDG directories: the product variable, else the candidates of the XDG
// variable and the known folder, tried for an existing product folder first.
#include "core/system/Xdg.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/StringUtils.hpp"
#include "core/system/System.hpp"
#include "shared_core/Logger.hpp"

namespace brenlo::core::system::xdg {

namespace {

constexpr const char* kProductFolder = "Brenlo";

using detail::KnownFolder;

struct DirectoryKind {
  const char* overrideVariable;
  const char* xdgVariable;
  KnownFolder knownFolder;
  const char* knownFolderName;
  const char* defaultPath;
  const char* suffix;
  bool create;
};

constexpr DirectoryKind kUserConfig{"BRENLO_CONFIG_HOME",
                                    "XDG_CONFIG_HOME",
                                    KnownFolder::RoamingAppData,
                                    "FOLDERID_RoamingAppData",
                                    "~/.config",
                                    "",
                                    false};
constexpr DirectoryKind kUserData{"BRENLO_DATA_HOME",
                                  "XDG_DATA_HOME",
                                  KnownFolder::LocalAppData,
                                  "FOLDERID_LocalAppData",
                                  "~/.local/share",
                                  "",
                                  true};
constexpr DirectoryKind kUserCache{"BRENLO_CACHE_HOME",
                                   "XDG_CACHE_HOME",
                                   KnownFolder::LocalAppData,
                                   "FOLDERID_LocalAppData",
                                   "~/.cache",
                                   "Cache",
                                   false};
constexpr DirectoryKind kUserInternetCache{"BRENLO_CACHE_HOME",
                                           "XDG_CACHE_HOME",
                                           KnownFolder::InternetCache,
                                           "FOLDERID_InternetCache",
                                           "~/.cache",
                                           "",
                                           false};
constexpr DirectoryKind kSystemConfig{"BRENLO_CONFIG_DIR",
                                      "XDG_CONFIG_DIRS",
                                      KnownFolder::ProgramData,
                                      "FOLDERID_ProgramData",
                                      "/etc",
                                      "",
                                      false};

FilePath homeOr(const brenlo_boost::optional<FilePath>& home) {
  return home ? *home : userHomePath(std::string());
}

// $HOME, ${HOME}, $USER, ${USER}, $HOSTNAME and ${HOSTNAME} replaced.
std::string expandPathVariables(const std::string& text,
                                const brenlo_boost::optional<std::string>& user,
                                const brenlo_boost::optional<FilePath>& home) {
  const std::string hostname = getHostname();
  const std::string userName = user ? *user : username();
  const FilePath homePath = homeOr(home);
  Options variables;
  setEnvVar(&variables, "HOME", homePath.getAbsolutePath());
  setEnvVar(&variables, "USER", userName);
  setEnvVar(&variables, "HOSTNAME", hostname);
  return expandEnvVars(variables, text);
}

FilePath resolveCandidatePath(const FilePath& path, const brenlo_boost::optional<std::string>& user,
                              const brenlo_boost::optional<FilePath>& home,
                              const std::string& suffix) {
  const std::string expanded = expandPathVariables(path.getAbsolutePath(), user, home);
  FilePath resolved = FilePath::resolveAliasedPath(expanded, homeOr(home));
  if (!suffix.empty()) resolved = resolved.completePath(suffix);
  return resolved;
}

FilePath resolveXdgDir(const DirectoryKind& kind, const brenlo_boost::optional<std::string>& user,
                       const brenlo_boost::optional<FilePath>& home,
                       const brenlo_boost::optional<std::string>& fileName) {
  const std::string overrideValue = getenv(kind.overrideVariable);
  if (!overrideValue.empty()) {
    FilePath path(overrideValue);
    if (fileName) path = path.completePath(*fileName);
    return resolveCandidatePath(path, user, home, kind.suffix);
  }

  const std::string target =
      fileName ? fmt::format("{}/{}", kProductFolder, *fileName) : std::string(kProductFolder);
  const bool create = kind.create && !fileName;

  std::vector<FilePath> candidates;
  const std::string xdgValue = getenv(kind.xdgVariable);
  if (!xdgValue.empty()) {
    for (const std::string& piece : string_utils::split(xdgValue, ':')) {
      candidates.push_back(resolveCandidatePath(FilePath(piece), user, home, std::string()));
    }
  }
  const FilePath knownFolder = detail::knownFolderOrDefault(kind.knownFolder, kind.knownFolderName,
                                                            homeOr(home), kind.defaultPath);
  candidates.push_back(knownFolder);

  for (const FilePath& candidate : candidates) {
    const FilePath path = candidate.completePath(target);
    if (path.exists()) return resolveCandidatePath(path, user, home, kind.suffix);
    if (create) {
      if (!path.ensureDirectory()) return resolveCandidatePath(path, user, home, kind.suffix);
      log::logDebugMessage(
          fmt::format("Skipping XDG {} env var that points to non-existent path "
                      "=> {}",
                      kind.xdgVariable, path.getAbsolutePath()));
    }
  }
  if (!fileName) {
    for (const FilePath& candidate : candidates) {
      if (candidate.exists()) {
        return resolveCandidatePath(candidate.completePath(target), user, home, kind.suffix);
      }
    }
  }
  return resolveCandidatePath(knownFolder.completePath(target), user, home, kind.suffix);
}

// The INFO records of a system configuration lookup.
void reportSystemConfigLookup(const std::string& description, const std::string& fileName,
                              const FilePath& path) {
  const std::string configDir = getenv("BRENLO_CONFIG_DIR");
  const std::string xdgConfigDirs = getenv("XDG_CONFIG_DIRS");
  if (path.exists()) {
    const std::string source = !configDir.empty() ? "with env: BRENLO_CONFIG_DIR=" + configDir
                               : !xdgConfigDirs.empty()
                                   ? "with env: XDG_CONFIG_DIRS=" + xdgConfigDirs
                                   : "using default config dir";
    log::logInfoMessage("Reading " + description + " from '" + path.getAbsolutePath() + "' " +
                        source);
  } else if (!configDir.empty()) {
    log::logInfoMessage("No " + description + " found in BRENLO_CONFIG_DIR, expected at '" +
                        path.getAbsolutePath() + "'");
  } else if (!xdgConfigDirs.empty()) {
    log::logInfoMessage("No " + description + " '" + fileName +
                        "' found in XDG_CONFIG_DIRS, expected in an 'brenlo' folder in one of '" +
                        xdgConfigDirs + "'");
  } else {
    log::logInfoMessage("No " + description + " found at " + path.getAbsolutePath());
  }
}

FilePath& processUserDataPath() {
  static FilePath path;
  return path;
}

}  // namespace

FilePath userConfigDir(const brenlo_boost::optional<std::string>& user,
                       const brenlo_boost::optional<FilePath>& home) {
  return resolveXdgDir(kUserConfig, user, home, brenlo_boost::none);
}

FilePath userDataDir(const brenlo_boost::optional<std::string>& user,
                     const brenlo_boost::optional<FilePath>& home) {
  return resolveXdgDir(kUserData, user, home, brenlo_boost::none);
}

FilePath userCacheDir(const brenlo_boost::optional<std::string>& user,
                      const brenlo_boost::optional<FilePath>& home) {
  return resolveXdgDir(kUserCache, user, home, brenlo_boost::none);
}

FilePath userInternetCacheDir(const brenlo_boost::optional<std::string>& user,
                              const brenlo_boost::optional<FilePath>& home) {
  return resolveXdgDir(kUserInternetCache, user, home, brenlo_boost::none);
}

FilePath systemConfigDir() {
  return resolveXdgDir(kSystemConfig, brenlo_boost::none, brenlo_boost::none, brenlo_boost::none);
}

FilePath systemConfigFile(const std::string& fileName) {
  return resolveXdgDir(kSystemConfig, brenlo_boost::none, brenlo_boost::none, fileName);
}

FilePath userDataLogDir() { return userDataDir().completeChildPath("log"); }

FilePath userXdgConfigHome(const brenlo_boost::optional<FilePath>& home) {
  const FilePath homePath = homeOr(home);
  const std::string expanded =
      expandPathVariables(getenv("XDG_CONFIG_HOME"), brenlo_boost::none, homePath);
  if (expanded == "~" || expanded.rfind("~/", 0) == 0 || FilePath(expanded).isAbsolutePath()) {
    return FilePath::resolveAliasedPath(expanded, homePath);
  }
  return FilePath::resolveAliasedPath("~/.config", homePath);
}

FilePath locateSystemConfigFile(const std::string& description, const std::string& fileName) {
  const FilePath path = systemConfigFile(fileName);
  reportSystemConfigLookup(description, fileName, path);
  return path;
}

FilePath locateInSystemConfigDir(const std::string& description, const std::string& fileName) {
  const FilePath path = systemConfigDir().completePath(fileName);
  reportSystemConfigLookup(description, fileName, path);
  return path;
}

void forwardXdgEnvVars(Options* environment) {
  forwardEnvVars(
      {"BRENLO_CONFIG_HOME", "BRENLO_CONFIG_DIR", "BRENLO_DATA_HOME", "BRENLO_DATA_DIR",
       "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_STATE_HOME"},
      environment);
}

bool matchesUserDataDir() {
  const FilePath& path = processUserDataPath();
  if (path.isEmpty()) return false;
  return path.getAbsolutePath() == userDataDir().getAbsolutePath();
}

}  // namespace brenlo::core::system::xdg
