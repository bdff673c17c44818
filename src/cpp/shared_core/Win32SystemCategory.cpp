// The "system" error category: Windows error numbers with the texts of the Windows-API layer,
// and their equivalent generic conditions, so that code that tests a portable condition (for
// example permission_denied or cross_device_link) recognises the Windows number.

#include <boost/system/errc.hpp>

#include "shared_core/Error.hpp"
#include "winapi/Base.hpp"

namespace brenlo::core {
namespace {

namespace errc = brenlo_boost::system::errc;

// Boost's category base has a public non-virtual destructor; the one instance below is never
// deleted through a base pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class Win32SystemCategory final : public brenlo_boost::system::error_category {
 public:
  const char* name() const noexcept override { return "system"; }

  std::string message(int value) const override {
    return winapi::errorMessage(static_cast<DWORD>(value));
  }

  brenlo_boost::system::error_condition default_error_condition(int value) const noexcept override {
    switch (static_cast<DWORD>(value)) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_DRIVE:
        return errc::make_error_condition(errc::no_such_file_or_directory);
      case ERROR_ACCESS_DENIED:
      case ERROR_SHARING_VIOLATION:
      case ERROR_LOCK_VIOLATION:
        return errc::make_error_condition(errc::permission_denied);
      case ERROR_NOT_SAME_DEVICE:
        return errc::make_error_condition(errc::cross_device_link);
      case ERROR_FILE_EXISTS:
      case ERROR_ALREADY_EXISTS:
        return errc::make_error_condition(errc::file_exists);
      case ERROR_WRITE_PROTECT:
        return errc::make_error_condition(errc::read_only_file_system);
      case ERROR_DISK_FULL:
      case ERROR_HANDLE_DISK_FULL:
        return errc::make_error_condition(errc::no_space_on_device);
      case ERROR_TOO_MANY_OPEN_FILES:
        return errc::make_error_condition(errc::too_many_files_open);
      case ERROR_FILENAME_EXCED_RANGE:
        return errc::make_error_condition(errc::filename_too_long);
      case ERROR_DIR_NOT_EMPTY:
        return errc::make_error_condition(errc::directory_not_empty);
      case ERROR_INVALID_PARAMETER:
      case ERROR_INVALID_HANDLE:
        return errc::make_error_condition(errc::invalid_argument);
      case ERROR_NOT_ENOUGH_MEMORY:
        return errc::make_error_condition(errc::not_enough_memory);
      case ERROR_NOT_SUPPORTED:
        return errc::make_error_condition(errc::not_supported);
      case ERROR_IO_DEVICE:
        return errc::make_error_condition(errc::io_error);
      case ERROR_BUSY:
        return errc::make_error_condition(errc::device_or_resource_busy);
      default:
        return brenlo_boost::system::error_condition(value, *this);
    }
  }
};
#pragma GCC diagnostic pop

}  // namespace

const brenlo_boost::system::error_category& systemCategory() noexcept {
  static const Win32SystemCategory category;
  return category;
}

}  // namespace brenlo::core
