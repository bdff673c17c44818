// Scope guards that undo a file-system change when a scope ends, whichever way it ends. Both report
// a failed undo through the log at the creator's source location and let no exception escape.
#include <utility>

#include "shared_core/FilePath.hpp"
#include "shared_core/Logger.hpp"

namespace brenlo::core {

struct RemoveOnExitScope::Impl {
  FilePath path;
  ErrorLocation location;
};

RemoveOnExitScope::RemoveOnExitScope(FilePath path, ErrorLocation location)
    : m_impl(new Impl{std::move(path), location}) {}

RemoveOnExitScope::~RemoveOnExitScope() {
  try {
    const Error error = m_impl->path.removeIfExists();
    if (error) log::logError(error, m_impl->location);
  } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor must not throw
  }
}

struct RestoreCurrentPathScope::Impl {
  FilePath path;
  ErrorLocation location;
};

RestoreCurrentPathScope::RestoreCurrentPathScope(FilePath restorePath, ErrorLocation location)
    : m_impl(new Impl{std::move(restorePath), location}) {}

RestoreCurrentPathScope::~RestoreCurrentPathScope() {
  try {
    const Error error = m_impl->path.makeCurrentPath(false);
    if (error) log::logError(error, m_impl->location);
  } catch (...) {
    try {
      log::logErrorMessage(
          "An unexpected error occurred when attempting to restore the working directory.",
          m_impl->location);
    } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor must not throw
    }
  }
}

}  // namespace brenlo::core
