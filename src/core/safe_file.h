// Small files written so that a crash or a full disk never leaves half a file behind, and read
// back whole with a size limit.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pellora {

// The operating system's text for an errno value: "<message> (os error <code>)".
std::string system_error_text(int code);

// Replaces the file at `path` with `bytes`. The folder must exist.
//
// Normally a temporary file is written in the same folder, flushed to disk, given the old
// file's permission bits and renamed over the old file, then the folder is flushed, so the
// old or the new content is there in full at every moment. Where that way would change what
// a plain write does, the plain write's outcome is kept:
//   - a file we may not write (read-only) is refused with the system's error, not replaced;
//   - a symbolic link is followed and its target replaced; the link stays;
//   - a folder where no temporary file may be created (no permission) but whose file may be
//     written gets the file rewritten in place.
// Writes through this function in one process take turns. Errors: system_error_text(...).
Status write_file_safely(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file. Errors: the system's error text, or "file too large" past `max_bytes`.
Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace pellora
