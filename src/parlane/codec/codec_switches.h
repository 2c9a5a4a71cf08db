#pragma once
// Process switches of the codec extensions: environment variables and Boolean user defaults.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace parlane {

// Value of an environment variable, or nullopt when it is absent.
std::optional<std::string> envValue(const char* name);
// True exactly when the variable is present with the value `value`.
bool envIs(const char* name, const char* value);
// A plain decimal integer with an optional sign (no blanks, nothing after it), else nullopt.
std::optional<int64_t> parseDecimal(const std::string& text);

// Boolean user default for `key` (absent reads as false). Reads the application's settings file
// unless a reader has been installed (tests and the app's own defaults facility install one).
bool defaultsBool(const std::string& key);
void setDefaultsReader(std::function<std::optional<bool>(const std::string&)> reader);

} // namespace parlane
