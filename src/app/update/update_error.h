// A failure of the updater's own making: code 1 for ordinary failures, code 2 for a build of
// another app (with that build's identifier).
#pragma once

#include <stdexcept>
#include <string>

namespace kovra::update {

class UpdateError : public std::runtime_error {
public:
    explicit UpdateError(const std::string& message, int code = 1, std::string stagedID = {})
        : std::runtime_error(message)
        , code_(code)
        , stagedID_(std::move(stagedID))
    {
    }
    int code() const { return code_; }
    const std::string& stagedID() const { return stagedID_; }

private:
    int code_;
    std::string stagedID_;
};

} // namespace kovra::update
