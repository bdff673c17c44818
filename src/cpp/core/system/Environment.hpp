// system/Environment.hpp: the environment of the running process and environment vectors.
//
// The process operations read and change the real process environment; they serialise on the
// library's environment lock (system/EnvironmentLock.hpp) and never return an error: a failed
// system call is logged and the operation goes on or gives its empty result. Names and values are
// UTF-8 text, except that the environment of Linux holds bytes: a value that names a file or
// directory may be in another encoding, as file names may (a home named in Latin-1). Such bytes
// are kept exactly, as FilePath keeps them, by getenvPath, environment, setenv and forwardEnvVars,
// so a path read from the environment names its file, and a value read and set again or handed to
// a child is unchanged. getenv reads a value as text (a level word, a user or host name) and gives
// U+FFFD for each byte that is not UTF-8, so such a text is always UTF-8.
//
// An environment vector (Options) is an ordered list of (name, value) pairs that callers build for
// a child process or use as a table of variables. A new name is appended at the end; lookups take
// the first entry whose name matches, comparing names without regard to case (as Windows does).
// Vectors carry no lock.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace brenlo::core::system {

using Options = std::vector<std::pair<std::string, std::string>>;

// The process environment. A name or value holding a NUL names no variable: the operation logs
// ERROR_INVALID_PARAMETER with the name and touches nothing (getenv answers "").

// The variable's value as text; "" when it is unset, empty or cannot be read.
std::string getenv(const std::string& name);
// The variable's value as the environment holds it, byte for byte: for a value that names files or
// directories (FilePath takes the bytes). "" as for getenv.
std::string getenvPath(const std::string& name);
// Appends one pair per variable of the process environment, in the order of the environment
// block, after what the vector already holds; names and values byte for byte.
void environment(Options* environment);
// Sets the variable for the system and for the C runtime, with the bytes of the value. An empty
// value removes it.
void setenv(const std::string& name, const std::string& value);
// Removes the variable; removing an absent one is not a failure.
void unsetenv(const std::string& name);
// Adds `entry` to the process's "PATH" list (see pathWithEntry).
void addToProcessPath(const std::string& entry, bool prepend = false);

// Environment vectors.

// The value of the first entry whose name matches; "" when none does.
std::string getEnvVar(const Options& environment, const std::string& name);
// Gives the first matching entry this name (in the caller's spelling) and value, or appends the
// pair when no entry matches.
void setEnvVar(Options* environment, const std::string& name, const std::string& value);
// Removes every matching entry; the others keep their order.
void unsetEnvVar(Options* environment, const std::string& name);
// Appends the process environment, then applies each override with setEnvVar, in order.
void modifiedEnvironment(const Options& overrides, Options* environment);
// Copies each named process variable that is not empty into the vector, byte for byte, with a
// WARNING when it replaces a different value that was not empty.
void forwardEnvVars(const std::vector<std::string>& names, Options* environment);
// The text with its $NAME and ${NAME} references to the variables replaced by their values, in
// the order of the vector. $NAME needs the name to end at a word boundary; names match with
// case here. Values are inserted as they are. A reference to another name stays as written.
std::string expandEnvVars(const Options& variables, const std::string& text);
// Adds `entry` to the vector's "PATH" list.
void addToEnvironmentPath(Options* environment, const std::string& entry, bool prepend = false);
// Replaces the list `path` points at by pathWithEntry of it.
void addToPathString(std::string* path, const std::string& entry, bool prepend = false);
// The ";"-separated list `path` with `entry` added at the front (prepend) or the back. The list
// is returned unchanged when, with prepend, its first element is the entry, or, without, any
// element is (compared exactly). An empty list gives the entry alone.
std::string pathWithEntry(const std::string& path, const std::string& entry, bool prepend);
// True when the name is not empty and holds neither "=" nor a NUL.
bool isValidEnvVarName(const std::string& name);

}  // namespace brenlo::core::system
