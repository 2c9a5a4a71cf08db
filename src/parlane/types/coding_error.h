#pragma once

// Failure of decoding one of the client's JSON forms (a missing member, a wrong type, a bad value).

#include <stdexcept>
#include <string>

namespace parlane {

class DecodingError : public std::runtime_error {
public:
    explicit DecodingError(const std::string& message)
        : std::runtime_error(message)
    {
    }
};

} // namespace parlane
