// Log lines on standard error (the host appends them to its server log). Never pass tokens or secrets.
#pragma once

#include <string>

namespace kovra::zadivur_server {

void logLine(const std::string& text);

} // namespace kovra::zadivur_server
