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

// Whether a path text begins with the home alias: "~" alone or "~/...".
bool startsWithHomeAlias(const std::string& text) {
  return text == "~" || text.rfind("~/", 0) == 0;
}

// Whether a path text stands for the home or a path below it: "", "~" or "~/...".
bool isHomeAlias(const std::string& text) { return text.empty() || startsWithHomeAlias(text); }

// Whether a text expanded without a home still holds a reference to it.
bool refersToHome(const std::string& text) {
  return text.find("$HOME") != std::string::npos || text.find("${HOME}") != std::string::npos;
}

// $HOME, ${HOME}, $USER, ${USER}, $HOSTNAME and ${HOSTNAME} replaced; the references to the home
// stay as written when there is no home (an empty one would turn "$HOME/x" into "/x"). The home
// is put in without its trailing "/", so that "$HOME/x" joins as a path: "/x" for the home "/",
// where "//x" would be read as a network root.
std::string expandPathVariables(const std::string& text,
                                const brenlo_boost::optional<std::string>& user,
                                const FilePath& home) {
  const std::string hostname = getHostname();
  const std::string userName = user ? *user : username();
  Options variables;
  if (!home.isEmpty()) {
    setEnvVar(&variables, "HOME", withoutTrailingSeparators(home.getAbsolutePath()));
  }
  setEnvVar(&variables, "USER", userName);
  setEnvVar(&variables, "HOSTNAME", hostname);
  return expandEnvVars(variables, text);
}

// The path with its variables expanded and "~" resolved against the home (any other relative
// text is completed against the current directory), completed with the suffix. The empty path
// when it needs a home and there is none, so that no answer falls back to the root of the file
// system: a path below the home, and a relative one when the current directory is gone too (the
// home is then where it would be completed).
FilePath resolveCandidatePath(const FilePath& path, const brenlo_boost::optional<std::string>& user,
                              const FilePath& home, const std::string& suffix) {
  const std::string expanded = expandPathVariables(path.getAbsolutePath(), user, home);
  if (home.isEmpty() && (isHomeAlias(expanded) || refersToHome(expanded))) return FilePath();
  FilePath resolved = FilePath::resolveAliasedPath(expanded, home);
  if (home.isEmpty() && !resolved.isAbsolutePath()) return FilePath();
  if (!suffix.empty()) resolved = resolved.completePath(suffix);
  return resolved;
}

// The directories the XDG variable names, each resolved as a candidate path: "~" and "~/..."
// stand for the home, an empty entry for the home itself, and a relative entry is completed
// against the current directory. An entry that needs a home when there is none is left out.
std::vector<FilePath> xdgCandidates(const DirectoryKind& kind,
                                    const brenlo_boost::optional<std::string>& user,
                                    const FilePath& home) {
  std::vector<FilePath> candidates;
  const std::string value = getenvPath(kind.xdgVariable);
  if (value.empty()) return candidates;
  for (const std::string& piece : string_utils::split(value, ':')) {
    const FilePath candidate = resolveCandidatePath(FilePath(piece), user, home, std::string());
    if (!candidate.isEmpty()) candidates.push_back(candidate);
  }
  return candidates;
}

// The empty path when no candidate can be had without a home; the home lookup has then logged
// "No valid home path found for user".
FilePath resolveXdgDir(const DirectoryKind& kind, const brenlo_boost::optional<std::string>& user,
                       const brenlo_boost::optional<FilePath>& givenHome,
                       const brenlo_boost::optional<std::string>& fileName) {
  const FilePath home = homeOr(givenHome);
  const std::string overrideValue = getenvPath(kind.overrideVariable);
  if (!overrideValue.empty()) {
    FilePath path(overrideValue);
    if (fileName) path = path.completePath(*fileName);
    return resolveCandidatePath(path, user, home, kind.suffix);
  }

  const std::string target =
      fileName ? fmt::format("{}/{}", kProductFolder, *fileName) : std::string(kProductFolder);
  const bool create = kind.create && !fileName;

  std::vector<FilePath> candidates = xdgCandidates(kind, user, home);
  const FilePath knownFolder =
      detail::knownFolderOrDefault(kind.knownFolder, kind.knownFolderName, home, kind.defaultPath);
  if (!knownFolder.isEmpty()) candidates.push_back(knownFolder);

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
  if (knownFolder.isEmpty()) return FilePath();
  return resolveCandidatePath(knownFolder.completePath(target), user, home, kind.suffix);
}

// The INFO records of a system configuration lookup.
void reportSystemConfigLookup(const std::string& description, const std::string& fileName,
                              const FilePath& path) {
  const std::string configDir = getenvPath("BRENLO_CONFIG_DIR");
  const std::string xdgConfigDirs = getenvPath("XDG_CONFIG_DIRS");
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

FilePath userDataLogDir() {
  const FilePath dataDir = userDataDir();
  return dataDir.isEmpty() ? FilePath() : dataDir.completeChildPath("log");
}

FilePath resolveHomeAlias(const std::string& path, const brenlo_boost::optional<FilePath>& home) {
  if (!startsWithHomeAlias(path)) return FilePath(path);
  const FilePath homePath = homeOr(home);
  if (homePath.isEmpty()) return FilePath();
  return FilePath::resolveAliasedPath(path, homePath);
}

FilePath userXdgConfigHome(const brenlo_boost::optional<FilePath>& home) {
  const FilePath homePath = homeOr(home);
  const std::string expanded =
      expandPathVariables(getenvPath("XDG_CONFIG_HOME"), brenlo_boost::none, homePath);
  if (FilePath(expanded).isAbsolutePath()) return FilePath::resolveAliasedPath(expanded, homePath);
  if (homePath.isEmpty()) return FilePath();  // neither the value nor "~/.config" can be had
  if (startsWithHomeAlias(expanded)) return FilePath::resolveAliasedPath(expanded, homePath);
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
