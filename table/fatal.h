#pragma once

namespace vexel {

// Ends the process: program name, message and the system error text (where
// a system call left one: errno not 0) on stderr, failure exit status.
[[noreturn]] void fatal(const char *message);

} // namespace vexel
