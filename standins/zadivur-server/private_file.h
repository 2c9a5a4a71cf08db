// Reading files that hold secrets (API keys, TLS keys): only a regular file owned by the user
// running the server and readable by that user alone is read.
#pragma once

#include <optional>
#include <string>

namespace kovra::zadivur_server {

/// The whole file, or nullopt with `error` saying why it was refused ("<what> <path> ...").
std::optional<std::string> readPrivateFile(
    const std::string& path, const std::string& what, std::string& error);

} // namespace kovra::zadivur_server
