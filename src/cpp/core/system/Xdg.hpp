// system/Xdg.hpp: the product's per-user configuration, data and cache directories and its system
// configuration directory and files, following the XDG base-directory variables.
//
// A product variable ("BRENLO_CONFIG_HOME", "BRENLO_DATA_HOME", "BRENLO_CACHE_HOME",
// "BRENLO_CONFIG_DIR") that is not empty names the directory outright. Otherwise the entries of
// the XDG variable (split at ":") and then the system's known folder (its POSIX-style default,
// such as "~/.config", only when the folder cannot be had) are candidates: the first whose
// "Brenlo" folder exists wins; next (without a file name) the first that exists, with "Brenlo"
// appended; last the known-folder candidate with "Brenlo". $HOME, $USER, $HOSTNAME and a leading
// "~" are resolved in every path. Only the user data directory creates a missing "Brenlo" folder.
// An XDG entry that is relative once expanded is completed against the current directory ("~" and
// "~/..." stand for the home, an empty entry for the home itself). Without a home (the home lookup
// logs "No valid home path found for user"), a path that needs one is no candidate (so is a
// relative one when the current directory is gone, as it would be completed against the home),
// and a directory that only such paths could give is the empty path: never one made up below the
// root of the file system.
//
// Nothing is cached: every call reads the variables and queries the known folder again. No lock of
// its own; any thread. A failed known-folder query is logged as a WARNING and replaced by the
// default, so no operation fails.
#pragma once

#include <boost/optional.hpp>
#include <string>

#include "core/system/Environment.hpp"
#include "shared_core/BoostAlias.hpp"
#include "shared_core/FilePath.hpp"

namespace brenlo::core::system::xdg {

// The user directories. `user` stands for $USER and `home` for $HOME and "~" (unset: the current
// user and home).
FilePath userConfigDir(const brenlo_boost::optional<std::string>& user = brenlo_boost::none,
                       const brenlo_boost::optional<FilePath>& home = brenlo_boost::none);
// Creates the "Brenlo" folder on the first candidate that allows it.
FilePath userDataDir(const brenlo_boost::optional<std::string>& user = brenlo_boost::none,
                     const brenlo_boost::optional<FilePath>& home = brenlo_boost::none);
// The cache directory joined with "Cache".
FilePath userCacheDir(const brenlo_boost::optional<std::string>& user = brenlo_boost::none,
                      const brenlo_boost::optional<FilePath>& home = brenlo_boost::none);
FilePath userInternetCacheDir(const brenlo_boost::optional<std::string>& user = brenlo_boost::none,
                              const brenlo_boost::optional<FilePath>& home = brenlo_boost::none);

// The system configuration directory.
FilePath systemConfigDir();
// The file of that name in the system configuration directories, existing or not.
FilePath systemConfigFile(const std::string& fileName);
// userDataDir() joined with "log"; the empty path when userDataDir() is.
FilePath userDataLogDir();

// `path` with a leading home alias resolved as in every path above: "~" is the home and "~/x" the
// home joined with x (`home` unset: the current user's home), the empty path when there is no
// home. Any other text is the path as written: "~user", "~x", "a/~" and relative texts stay what
// they are; nothing else ($HOME, $USER) is expanded.
FilePath resolveHomeAlias(const std::string& path,
                          const brenlo_boost::optional<FilePath>& home = brenlo_boost::none);

// The XDG configuration home itself ("XDG_CONFIG_HOME" when it is "~", "~/..." or absolute, else
// "~/.config"), without product folder, product variable or known folder; the empty path when
// that needs a home and there is none.
FilePath userXdgConfigHome(const brenlo_boost::optional<FilePath>& home = brenlo_boost::none);

// systemConfigFile(fileName), with an INFO record saying where it was read from or looked for.
FilePath locateSystemConfigFile(const std::string& description, const std::string& fileName);
// systemConfigDir() joined with the file name, with the same INFO records.
FilePath locateInSystemConfigDir(const std::string& description, const std::string& fileName);

// Copies the product and XDG variables a child needs into its environment vector.
void forwardXdgEnvVars(Options* environment);

// Whether the process-wide user data path (empty unless set) equals userDataDir().
bool matchesUserDataDir();

namespace detail {

enum class KnownFolder { RoamingAppData, LocalAppData, InternetCache, ProgramData };

// The known folder's path; on failure a WARNING record and `defaultPath` resolved against `home`
// (the empty path when the default lies below an empty home).
FilePath knownFolderOrDefault(KnownFolder folder, const std::string& folderName,
                              const FilePath& home, const std::string& defaultPath);

}  // namespace detail

}  // namespace brenlo::core::system::xdg
