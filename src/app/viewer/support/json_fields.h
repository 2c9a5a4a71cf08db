// Checked reads of JSON members sent by hosts and services: a member of the wrong type, a number
// that is not finite, or one out of the target's range reads as absent, never as a trap or a wrap.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace kovra::json_fields {

/// A member of a JSON object, or none (absent, or not an object).
const nlohmann::json* memberOf(const nlohmann::json& object, const char* key);
/// A string member of a JSON object, or none (absent, of another type, or not an object).
std::optional<std::string> stringField(const nlohmann::json& object, const char* key);
/// A finite number member, or none.
std::optional<double> numberField(const nlohmann::json& object, const char* key);
std::optional<bool> boolField(const nlohmann::json& object, const char* key);

/// A number truncated toward zero, or none when it is not finite or does not fit in `int64_t`.
std::optional<std::int64_t> checkedInt(double value);
/// A JSON value as a whole number (truncated toward zero), or none (not a number, not finite, out
/// of range). Integers kept exactly as sent; unsigned ones above `INT64_MAX` are out of range.
std::optional<std::int64_t> checkedInt(const nlohmann::json& value);
/// `checkedInt` of a member, or none when absent.
std::optional<std::int64_t> intField(const nlohmann::json& object, const char* key);
/// `intField` kept only when it lies in [lo, hi].
std::optional<std::int64_t> intFieldIn(
    const nlohmann::json& object, const char* key, std::int64_t lo, std::int64_t hi);

/// The text as the inside of a JSON string (quotes, backslashes and control characters escaped;
/// invalid UTF-8 replaced, never thrown).
std::string jsonEscaped(const std::string& text);

} // namespace kovra::json_fields
