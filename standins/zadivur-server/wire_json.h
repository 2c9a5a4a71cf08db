// Checked reading of JSON that came from the network (request bodies, test controls, token claims):
// every member is type-checked, numbers must be finite and in range, nesting is limited. Readers
// never throw; the first problem is kept so the caller can answer 400 with it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::zadivur_server {

/// Parses `text` as a JSON object nested at most `maxDepth` deep; nullopt with `error` otherwise.
std::optional<nlohmann::json> parseWireObject(std::string_view text, std::string& error, int maxDepth = 32);

/// Reads members of one JSON object. Absent members give the fallback; a member of another type
/// (null included) or out of range gives the fallback too and records the problem.
class WireFields {
public:
    /// `value` must be an object; anything else is itself the first problem.
    explicit WireFields(const nlohmann::json& value);
    WireFields(nlohmann::json&&) = delete; // keeps a reference: the value must outlive the reader

    std::string string(const char* key, const std::string& fallback = {});
    bool boolean(const char* key, bool fallback);
    /// nullopt when absent (a member of another type is a problem, and reads as false).
    std::optional<bool> optionalBoolean(const char* key);
    /// An integer in [lo, hi]; a number with a fraction, infinite or outside the range is a problem.
    int64_t integer(const char* key, int64_t lo, int64_t hi, int64_t fallback);
    /// A nested object, or nullptr when absent (or of another type, which is a problem).
    const nlohmann::json* object(const char* key);
    /// An object member whose values must all be strings.
    std::map<std::string, std::string> stringMap(const char* key);

    bool ok() const { return error_.empty(); }
    /// The first problem, such as "\"room\" must be a string"; empty when ok().
    const std::string& error() const { return error_; }
    /// Records a problem found by the caller (kept only when it is the first).
    void fail(const std::string& problem);

private:
    const nlohmann::json* member(const char* key) const;

    const nlohmann::json& value_;
    std::string error_;
};

} // namespace kovra::zadivur_server
