// Diagnostics on standard error, and fatal errors: a start-up failure the program cannot run
// without, or a broken invariant.
#pragma once

#include <string_view>

namespace pellora {

// Writes the message and a line break to standard error, as one whole line.
void diagnostic(std::string_view message);

// Writes the message and a line break to standard error and ends the process at once: no
// unwinding, no destructors, no exit handlers.
[[noreturn]] void fatal(std::string_view message);

// Ends the process at once with `code` after flushing the standard streams; no destructors or
// exit handlers run (worker threads may still be using what they would tear down).
[[noreturn]] void end_process(int code);

}  // namespace pellora
