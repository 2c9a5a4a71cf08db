// Log-file primitives: appending, size-driven rotation with numbered generations, compression.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kovra {

/// Appends the bytes of `text` to `path`, creating the file owner-only (0600) when missing and
/// its folder owner-only (0700) when that is missing. Opens and closes the file on every call,
/// so a file moved away by a rotation is recreated by the next append. Failures drop the text.
/// `privateFile`: a symbolic link or non-regular file at `path` is not written through, and an
/// existing file readable by others is narrowed to owner-only first (audit trails).
void appendToFile(std::string_view text, const std::filesystem::path& path, bool privateFile = false);

/// One generation: when the file is larger than `cap` bytes it becomes path + ".1" (replacing
/// one that exists). True when it was moved.
bool rotateLogIfNeeded(const std::filesystem::path& path, std::int64_t cap);

/// Numbered history: when the file is larger than `cap` bytes, generation `keep` is removed,
/// generations 2…keep−1 move up by one (compressed ".gz" and plain alike), generation 1 becomes
/// 2 and is handed to `compress`, and the live file becomes generation 1. True when the live
/// file was moved.
bool rotateLogKeepingHistory(const std::filesystem::path& path, std::int64_t cap, int keep,
    const std::function<void(const std::string&)>& compress);

/// Compresses `path` into path + ".gz" (gzip format, owner-only) and removes `path`; the result
/// replaces an existing ".gz". When the file was moved away while it was being read, the
/// compressed copy is dropped and the moved file kept. False on any failure.
bool gzipFile(const std::filesystem::path& path);

/// Starts gzipFile(path) on the process's compression thread and returns at once.
void gzipInBackground(const std::string& path);

/// "2025-03-01T14:05:09Z": ISO 8601 in UTC to the whole second.
std::string logTimestamp(std::chrono::system_clock::time_point time);

} // namespace kovra
