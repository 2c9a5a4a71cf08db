#pragma once
// Lets go of the code pages a process's start-up touched and its steady work does not use.

#include <cstddef>

namespace kovra::platform {

// Drops this process's mappings of the code and read-only data of the program and of every library
// loaded (never their written data): their pages stay in the system's page cache for others, and
// what this process runs later maps back on its first use. The bytes of the segments let go.
size_t releaseStartupPages();

} // namespace kovra::platform
