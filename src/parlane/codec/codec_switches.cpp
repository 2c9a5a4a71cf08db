#include "parlane/codec/codec_switches.h"

#include "platform/defaults.h"

#include <cstdlib>
#include <mutex>

namespace parlane {

namespace {
std::mutex readerMutex;
std::function<std::optional<bool>(const std::string&)> installedReader;
} // namespace

std::optional<std::string> envValue(const char* name)
{
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

bool envIs(const char* name, const char* value)
{
    auto current = envValue(name);
    return current && *current == value;
}

std::optional<int64_t> parseDecimal(const std::string& text)
{
    size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    if (at >= text.size() || text.size() - at > 18)
        return std::nullopt;
    int64_t value = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9')
            return std::nullopt;
        value = value * 10 + (text[at] - '0');
    }
    return negative ? -value : value;
}

bool defaultsBool(const std::string& key)
{
    std::function<std::optional<bool>(const std::string&)> reader;
    {
        std::lock_guard lock(readerMutex);
        reader = installedReader;
    }
    if (reader)
        return reader(key).value_or(false);
    return kovra::platform::Defaults::standard().boolValue(key);
}

void setDefaultsReader(std::function<std::optional<bool>(const std::string&)> reader)
{
    std::lock_guard lock(readerMutex);
    installedReader = std::move(reader);
}

} // namespace parlane
