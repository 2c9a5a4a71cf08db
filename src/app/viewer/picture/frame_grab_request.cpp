#include "app/viewer/picture/frame_grab_request.h"

#include "parlane/codec/bgra_conversion.h"
#include "platform/pixel_buffer.h"

#include <QFile>
#include <QImage>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra::FrameGrabRequest {

namespace {

bool alnum(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A real folder (not a link) of this account, left owner-only.
bool privateFolder(const std::filesystem::path& folder, bool create)
{
    struct stat info { };
    if (::lstat(folder.c_str(), &info) != 0) {
        if (!create || errno != ENOENT || ::mkdir(folder.c_str(), 0700) != 0
            || ::lstat(folder.c_str(), &info) != 0)
            return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return false;
    return true;
}

std::string pixelFormatCode(std::uint32_t code)
{
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((code >> shift) & 0xff);
        if (c < 0x20 || c > 0x7e)
            return std::to_string(code);
        text += c;
    }
    return text;
}

} // namespace

std::string fileName(const std::string& deviceName, long long wallSeconds)
{
    std::string name;
    bool inRun = false;
    for (char c : deviceName) {
        if (alnum(c)) {
            name += c;
            inRun = false;
        } else if (!inRun) {
            name += '-';
            inRun = true;
        }
    }
    return name + "-" + std::to_string(wallSeconds) + ".png";
}

Taken take(const std::filesystem::path& supportFolder, const std::string& deviceName, long long wallSeconds)
{
    Taken taken;
    const auto request = supportFolder / kRequestName;
    struct stat info { };
    if (::lstat(request.c_str(), &info) != 0)
        return taken;
    taken.requested = true;
    if (!privateFolder(supportFolder, false)) {
        taken.refusal = "the support folder is a link or not this account's";
        return taken; // not ours to remove anything in
    }
    ::unlink(request.c_str());
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        taken.refusal = "the request is not a plain file of this account";
        return taken;
    }
    const auto grabs = supportFolder / "frame-grabs";
    if (!privateFolder(grabs, true)) {
        taken.refusal = "the frame-grabs folder is a link or not this account's";
        return taken;
    }
    taken.target = grabs / fileName(deviceName, wallSeconds);
    return taken;
}

bool writePng(const platform::PixelBuffer& picture, const std::filesystem::path& to, std::string& logLine)
{
    using platform::PixelFormat;
    const auto code = static_cast<std::uint32_t>(picture.format());
    auto fail = [&](const std::string& why) {
        logLine = "tarnwell: frame grab FAILED (" + why + ")";
        return false;
    };
    platform::PixelBuffer::Ptr converted;
    const platform::PixelBuffer* bgra = &picture;
    if (picture.format() != PixelFormat::Bgra) {
        if (!parlane::convertsToBgra(picture.format()))
            return fail("pixel format " + pixelFormatCode(code) + " cannot be converted");
        converted = platform::PixelBuffer::create(picture.width(), picture.height(), PixelFormat::Bgra);
        if (!converted || !parlane::convertToBgra(picture, *converted))
            return fail("conversion to BGRA failed");
        bgra = converted.get();
    }
    const QImage image(
        bgra->planeData(0), bgra->width(), bgra->height(), bgra->planeStride(0), QImage::Format_RGB32);
    // Created here and now, owner-only, never written through a link someone planted.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(std::string("could not create ") + to.filename().string() + ": " + std::strerror(errno));
    QFile file;
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return fail("could not open " + to.filename().string());
    }
    if (!image.save(&file, "PNG"))
        return fail("could not write " + to.filename().string());
    logLine = "tarnwell: frame grab wrote " + to.filename().string() + " " + std::to_string(picture.width())
        + "x" + std::to_string(picture.height()) + " pixel format " + pixelFormatCode(code);
    return true;
}

} // namespace kovra::FrameGrabRequest
