// discovery.h: writing the discovery record "serve.json" of a running server. The record is
// loaded and removed with ServerInfo::load and ServerInfo::cleanup (serve_info.h), which the
// clients share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "sys/app_error.h"

namespace zorvid::serve {

// The compact record text {"pid":N,"port":N} (no newline).
std::string server_info_text(std::uint32_t pid, std::uint16_t port);

// Writes index_dir/serve.json as a new file of mode 0600 owned by this process's user (a file
// left there is removed first, never written through), in one write. Clients trust only such a
// record. Fails with the system's error.
AppResult<void> write_server_info(const std::filesystem::path& index_dir, std::uint32_t pid,
                                  std::uint16_t port);

}  // namespace zorvid::serve
