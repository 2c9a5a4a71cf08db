#include "engine/streamer/screen_streamer.h"
#include "platform/paths.h"

#include <QFile>
#include <QImage>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace kovra::SourceFrameGrab {

void maybeWrite(const platform::PixelBuffer::Ptr& picture)
{
    if (!picture) {
        return;
    }
    const auto folder = platform::Paths::applicationSupport();
    const auto marker = folder / "source-grab.request";
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(marker, ec))) {
        return;
    }
    std::filesystem::remove(marker, ec);
    const auto grabs = folder / "frame-grabs";
    platform::Paths::ensurePrivateFolder(grabs);

    platform::PixelBuffer::Ptr bgra = picture;
    if (picture->format() != platform::PixelFormat::Bgra) {
        platform::PixelTransfer transfer;
        bgra = transfer.convert(*picture, platform::PixelFormat::Bgra);
        if (!bgra) {
            return;
        }
    }
    const QImage image(
        bgra->planeData(0), bgra->width(), bgra->height(), bgra->planeStride(0), QImage::Format_RGB32);
    const auto path = grabs / ("source-" + std::to_string(int64_t(std::time(nullptr))) + ".png");
    // Owner-only, created here and now, never written through a link someone planted.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    QFile file;
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return;
    }
    image.convertToFormat(QImage::Format_RGBA8888).save(&file, "PNG");
}

} // namespace kovra::SourceFrameGrab
