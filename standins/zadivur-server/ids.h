// Server-minted identifiers: "RM_", "PA_", "TR_" followed by random base62.
#pragma once

#include <string>
#include <string_view>

namespace kovra::zadivur_server {

/// A fresh id with the given prefix and 12 random base62 characters (OpenSSL RAND_bytes).
std::string mintId(std::string_view prefix);

} // namespace kovra::zadivur_server
