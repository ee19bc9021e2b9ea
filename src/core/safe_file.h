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
// file's permission bits (and, where root writes, its owner) and renamed over the old file,
// then the folder is flushed, so the old or the new content is there in full at every moment.
// Where that way would change what a plain write does, the plain write's outcome is kept:
//   - a file we may not open for writing (read-only, a folder) is refused with that error;
//   - a symbolic link is followed to its end (a dangling one too) and its target written; the
//     link stays;
//   - a file that is not a regular one, has a second name (a hard link) or belongs to another
//     user is written in place, since a replacement would split or re-own it;
//   - where no temporary file can be made beside it, or renamed over it, it is written in place.
// Writes through this function in one process take turns. Errors: system_error_text(...).
Status write_file_safely(const std::filesystem::path& path, std::string_view bytes);

// The error read_small_file gives for a file past its limit.
inline constexpr std::string_view kFileTooLarge = "file too large";

// Reads a whole file. Errors: the system's error text, or kFileTooLarge past `max_bytes`.
Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace pellora
