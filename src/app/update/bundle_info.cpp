#include "app/update/bundle_info.h"

#include "platform/install_layout.h"

#include <charconv>
#include <fstream>

namespace kovra::update {

std::optional<BundleInfo> readBundleInfo(const std::filesystem::path& bundle)
{
    std::ifstream in(bundle / kBundleInfoPath);
    if (!in)
        return std::nullopt;
    BundleInfo info;
    std::string line;
    for (int lines = 0; lines < 256 && std::getline(in, line); ++lines) {
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "CFBundleIdentifier")
            info.identifier = value;
        else if (key == "CFBundleShortVersionString")
            info.shortVersion = value;
        else if (key == "CFBundleVersion")
            info.version = value;
        else if (key == "CFBundleExecutable")
            info.executable = value;
    }
    return info;
}

std::filesystem::path runningBundlePath()
{
    const auto self = platform::InstallLayout::runningProgram();
    return self.empty() ? std::filesystem::path() : self.parent_path().parent_path();
}

std::int64_t buildNumber(const std::string& text)
{
    std::int64_t value = 0;
    const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
    return problem == std::errc() && end == text.data() + text.size() ? value : 0;
}

ShownVersion shownVersion(
    const std::filesystem::path& bundle, const std::string& builtInVersion, const std::string& builtInBuild)
{
    if (const auto info = readBundleInfo(bundle); info && !info->shortVersion.empty())
        return { info->shortVersion, info->version };
    return { builtInVersion, builtInBuild };
}

VersionAndBuild currentVersion(
    const std::filesystem::path& bundle, const std::string& builtInVersion, const std::string& builtInBuild)
{
    const auto shown = shownVersion(bundle, builtInVersion, builtInBuild);
    return { shown.version.empty() ? "0" : shown.version, buildNumber(shown.build) };
}

} // namespace kovra::update
