// FileAppend.hpp: a byte stream that appends whole records to a file, for writers that share the
// file with other processes (the log file destination).
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>

#include "shared_core/Error.hpp"
#include "shared_core/FilePath.hpp"

namespace brenlo::core {

// openForWrite without truncation (the file created when missing, nobody else may open it while
// the stream lives), with a stream that gathers up to `recordSize` bytes: a record of at most
// that size, written and then flushed, reaches the file in one write call, so a writer killed
// meanwhile leaves either none of it or a single cut at its end.
Error openForAppend(const FilePath& file, std::size_t recordSize,
                    std::shared_ptr<std::ostream>& out);

}  // namespace brenlo::core
