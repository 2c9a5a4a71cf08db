#include "engine/streamer/deadline.h"

#include <charconv>

namespace kovra::Deadline {

std::string secondsText(double seconds)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".en") == std::string::npos) // no fraction, exponent, inf or nan
        text += ".0";
    return text;
}

Exceeded::Exceeded(std::string what, double seconds)
    : std::runtime_error(what + " did not return within " + secondsText(seconds) + "s")
    , what_(std::move(what))
    , seconds_(seconds)
{
}

} // namespace kovra::Deadline
