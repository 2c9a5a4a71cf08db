// One picture of the remote screen written to disk on request: a support tool drops the request
// file in the app's support folder and the next rendered frame lands in "frame-grabs" beside it.
// The request may come from any process, so nothing here follows a link or trusts a folder it
// did not make private: folders 0700 and owned by this account, the picture 0600 and created anew.
#pragma once

#include <filesystem>
#include <string>

namespace kovra::platform {
class PixelBuffer;
}

namespace kovra::FrameGrabRequest {

inline constexpr const char* kRequestName = "frame-grab.request";
/// Requests closer together than this wait for the spacing to pass.
inline constexpr double kSpacingSeconds = 10;

/// `deviceName` with every run outside A-Z, a-z, 0-9 made one "-", then "-<seconds>.png".
std::string fileName(const std::string& deviceName, long long wallSeconds);

struct Taken {
    bool requested = false; ///< a request file was there
    std::filesystem::path target; ///< where the grab goes; empty when refused
    std::string refusal; ///< why a request was refused (logged once per request)
};
/// Takes a request out of `supportFolder` (removing it) and prepares the private "frame-grabs"
/// folder. A request that is not a plain file of this account, or a folder that is a link or
/// not this account's, is refused (a refused request file is removed when it is one).
Taken take(const std::filesystem::path& supportFolder, const std::string& deviceName, long long wallSeconds);

/// Writes `picture` as PNG to a file created here (0600, never through a link); the log line
/// says what happened.
bool writePng(const platform::PixelBuffer& picture, const std::filesystem::path& to, std::string& logLine);

} // namespace kovra::FrameGrabRequest
