// Helpers around calls into foreign code: run a block and turn an escaping exception into an error value.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace parlane {

struct ObjectRuntimeError {
    std::string domain; // the exception's type name
    int code = 0;
    std::string userInfo; // the exception's what() text
    bool operator==(const ObjectRuntimeError&) const = default;
};

class ObjectRuntimeHelpers {
public:
    // Runs `block`; true when it returned normally. When it throws, `error` (if given) receives the
    // exception's type name as domain, code 0 and its text as user info, and the result is false.
    static bool catchException(const std::function<void()>& block, std::optional<ObjectRuntimeError>* error);
};

} // namespace parlane
