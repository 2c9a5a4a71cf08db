// Processes as /proc shows them: a process's parent and command name, every live process below
// one, and the processes running one executable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kovra::test {

/// The parent's pid and the command name of a live process (none once it ended or is a zombie).
std::optional<std::pair<pid_t, std::string>> processFacts(pid_t pid);
/// Every live process below `root`; none for 0 or 1 (an ended QProcess reads as 0).
std::vector<pid_t> descendantsOf(pid_t root);
/// The first process below `root` with that command name.
std::optional<pid_t> descendantNamed(pid_t root, const std::string& name);
/// Every live process whose executable is `exe`.
std::vector<pid_t> runningFrom(const std::filesystem::path& exe);

} // namespace kovra::test
