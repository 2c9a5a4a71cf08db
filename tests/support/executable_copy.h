// A private copy of an executable, made once a process: a program another test starts judges a
// process by its executable's file (the host reaps a LAN media server of its own executable whose
// parent is not an app), and a copy is another file.
#pragma once

#include <QTemporaryDir>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

namespace kovra::test {

/// The copy of `original` in a folder of its own (the original itself, said on stderr, when it
/// cannot be copied).
inline std::filesystem::path executableCopy(const std::filesystem::path& original)
{
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::filesystem::path> copies;
    std::lock_guard lock(mutex);
    if (const auto it = copies.find(original); it != copies.end())
        return it->second;
    static QTemporaryDir dir;
    const std::filesystem::path copy = std::filesystem::path(dir.path().toStdString()) / original.filename();
    std::error_code error;
    std::filesystem::copy_file(original, copy, error);
    if (error)
        std::fprintf(
            stderr, "cannot copy %s (%s): the original runs\n", original.c_str(), error.message().c_str());
    return copies[original] = error ? original : copy;
}

} // namespace kovra::test
