// Sentences built from printf-style patterns whose "%@" stands for a text: the reason lines of the
// quality policy and the log lines of the picture parts are written that way.
#pragma once

#include <cstdio>
#include <string>
#include <type_traits>

namespace kovra::viewer {

namespace printf_text_detail {
inline const char* printfArg(const std::string& text)
{
    return text.c_str();
}
inline const char* printfArg(const char* text)
{
    return text;
}
template <typename T>
requires std::is_arithmetic_v<T> T printfArg(T value)
{
    return value;
}
} // namespace printf_text_detail

/// `pattern` with "%@" read as "%s"; std::string arguments are passed as their text.
template <typename... Args> std::string printfText(const char* pattern, const Args&... args)
{
    std::string format;
    for (const char* p = pattern; *p; ++p) {
        if (p[0] == '%' && p[1] == '@') {
            format += "%s";
            ++p;
        } else {
            format += *p;
        }
    }
    const int needed = std::snprintf(nullptr, 0, format.c_str(), printf_text_detail::printfArg(args)...);
    if (needed <= 0)
        return {};
    std::string out(static_cast<std::size_t>(needed) + 1, '\0');
    std::snprintf(out.data(), out.size(), format.c_str(), printf_text_detail::printfArg(args)...);
    out.resize(static_cast<std::size_t>(needed));
    return out;
}

} // namespace kovra::viewer
