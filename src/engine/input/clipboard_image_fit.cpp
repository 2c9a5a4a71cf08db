#include "engine/input/clipboard_image_fit.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <algorithm>
#include <cmath>

namespace kovra::ClipImageFit {
namespace {
constexpr double metersPerInch = 0.0254;
constexpr int attempts = 8;
constexpr int smallestThumbnail = 16;
} // namespace

std::optional<std::string> encode(const QImage& image, double dpi)
{
    QImage stamped = image;
    const int dotsPerMeter = int(std::lround(dpi / metersPerInch));
    stamped.setDotsPerMeterX(dotsPerMeter);
    stamped.setDotsPerMeterY(dotsPerMeter);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(stamped)) {
        return std::nullopt;
    }
    return std::string(bytes.constData(), size_t(bytes.size()));
}

std::optional<Result> fit(const std::string& data, std::int64_t cap)
{
    QByteArray bytes = QByteArray::fromRawData(data.data(), qsizetype(data.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (!reader.canRead() || size.width() <= 0 || size.height() <= 0) {
        return std::nullopt;
    }
    if (std::int64_t(data.size()) <= cap) {
        return Result { data, false, size.width(), size.height() };
    }
    const QImage image = reader.read();
    if (image.isNull()) {
        return std::nullopt;
    }
    const double dpi = image.dotsPerMeterX() > 0 ? image.dotsPerMeterX() * metersPerInch : 72.0;
    const int longest = std::max(image.width(), image.height());
    double scale = std::sqrt(double(cap) / double(data.size())) * 0.92;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const int maxPixel = std::min(longest, int(std::floor(scale * longest)));
        if (maxPixel < smallestThumbnail) {
            return std::nullopt;
        }
        const QImage thumbnail
            = image.scaled(maxPixel, maxPixel, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (thumbnail.isNull()) {
            return std::nullopt;
        }
        const auto png
            = encode(thumbnail, double(std::max(thumbnail.width(), thumbnail.height())) / longest * dpi);
        if (!png) {
            return std::nullopt;
        }
        if (std::int64_t(png->size()) <= cap) {
            return Result { *png, true, thumbnail.width(), thumbnail.height() };
        }
        scale *= std::sqrt(double(cap) / double(png->size())) * 0.92;
    }
    return std::nullopt;
}

} // namespace kovra::ClipImageFit
