#include "parlane/support/video_buffer_conversion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace parlane {

using kovra::platform::PixelRect;
using kovra::platform::PixelTransfer;

PixelBuffer::Ptr pixelBufferFrom(
    const std::vector<std::uint8_t>& bytes, int width, int height, PixelFormat format)
{
    return PixelBuffer::fromPlaneBytes(bytes.data(), bytes.size(), width, height, format);
}

std::vector<std::uint8_t> dataFrom(const PixelBuffer& buffer)
{
    return buffer.planeBytes();
}

PixelBuffer::Ptr metalPixelBuffer(int width, int height)
{
    return PixelBuffer::create(width, height, PixelFormat::Bgra);
}

namespace {

constexpr std::uint32_t code(const char (&s)[5])
{
    return kovra::platform::fourCharCode(s);
}

struct FormatName {
    std::uint32_t code;
    std::string_view name;
};

// Codes and names of the pixel format constants that capture, codec and view logs name.
constexpr std::array<FormatName, 91> kFormatNames { {
    { code("2C08"), "TwoComponent8" },
    { code("2C0f"), "TwoComponent32Float" },
    { code("2C0h"), "TwoComponent16Half" },
    { code("2C16"), "TwoComponent16" },
    { code("L008"), "OneComponent8" },
    { code("L00f"), "OneComponent32Float" },
    { code("L00h"), "OneComponent16Half" },
    { code("L016"), "OneComponent16" },
    { code("L012"), "OneComponent12" },
    { code("L010"), "OneComponent10" },
    { code("-xv2"), "Lossy_422YpCbCr10PackedBiPlanarVideoRange" },
    { code("-8v0"), "Lossy_420YpCbCr8BiPlanarVideoRange" },
    { code("-8f0"), "Lossy_420YpCbCr8BiPlanarFullRange" },
    { code("-xv0"), "Lossy_420YpCbCr10PackedBiPlanarVideoRange" },
    { code("-BGA"), "Lossy_32BGRA" },
    { code("&xv2"), "Lossless_422YpCbCr10PackedBiPlanarVideoRange" },
    { code("&8v0"), "Lossless_420YpCbCr8BiPlanarVideoRange" },
    { code("&8f0"), "Lossless_420YpCbCr8BiPlanarFullRange" },
    { code("&xv0"), "Lossless_420YpCbCr10PackedBiPlanarVideoRange" },
    { code("&BGA"), "Lossless_32BGRA" },
    { code("fdis"), "DisparityFloat32" },
    { code("hdis"), "DisparityFloat16" },
    { code("fdep"), "DepthFloat32" },
    { code("hdep"), "DepthFloat16" },
    { code("l10r"), "ARGB2101010LEPacked" },
    { 0x28, "8IndexedGray_WhiteIsZero" },
    { 0x08, "8Indexed" },
    { code("l64r"), "64RGBALE" },
    { code("RGhA"), "64RGBAHalf" },
    { code("bp64"), "64RGBA_DownscaledProResRAW" },
    { code("b64a"), "64ARGB" },
    { 0x24, "4IndexedGray_WhiteIsZero" },
    { 0x04, "4Indexed" },
    { code("b48r"), "48RGB" },
    { code("444v"), "444YpCbCr8BiPlanarVideoRange" },
    { code("444f"), "444YpCbCr8BiPlanarFullRange" },
    { code("v308"), "444YpCbCr8" },
    { code("s4as"), "444YpCbCr16VideoRange_16A_TriPlanar" },
    { code("sv44"), "444YpCbCr16BiPlanarVideoRange" },
    { code("x444"), "444YpCbCr10BiPlanarVideoRange" },
    { code("xf44"), "444YpCbCr10BiPlanarFullRange" },
    { code("v410"), "444YpCbCr10" },
    { code("r408"), "4444YpCbCrA8R" },
    { code("v408"), "4444YpCbCrA8" },
    { code("y408"), "4444AYpCbCr8" },
    { code("y416"), "4444AYpCbCr16" },
    { code("yuvf"), "422YpCbCr8FullRange" },
    { code("422v"), "422YpCbCr8BiPlanarVideoRange" },
    { code("422f"), "422YpCbCr8BiPlanarFullRange" },
    { code("yuvs"), "422YpCbCr8_yuvs" },
    { code("2vuy"), "422YpCbCr8" },
    { code("sv22"), "422YpCbCr16BiPlanarVideoRange" },
    { code("v216"), "422YpCbCr16" },
    { code("x422"), "422YpCbCr10BiPlanarVideoRange" },
    { code("xf22"), "422YpCbCr10BiPlanarFullRange" },
    { code("v210"), "422YpCbCr10" },
    { code("a2vy"), "422YpCbCr_4A_8BiPlanar" },
    { code("v0a8"), "420YpCbCr8VideoRange_8A_TriPlanar" },
    { code("f420"), "420YpCbCr8PlanarFullRange" },
    { code("y420"), "420YpCbCr8Planar" },
    { code("420v"), "420YpCbCr8BiPlanarVideoRange" },
    { code("420f"), "420YpCbCr8BiPlanarFullRange" },
    { code("x420"), "420YpCbCr10BiPlanarVideoRange" },
    { code("xf20"), "420YpCbCr10BiPlanarFullRange" },
    { code("w40m"), "40ARGBLEWideGamutPremultiplied" },
    { code("w40a"), "40ARGBLEWideGamut" },
    { code("RGBA"), "32RGBA" },
    { code("BGRA"), "32BGRA" },
    { 0x20, "32ARGB" },
    { code("b32a"), "32AlphaGray" },
    { code("ABGR"), "32ABGR" },
    { code("w30r"), "30RGBLEPackedWideGamut" },
    { code("R10k"), "30RGB" },
    { 0x22, "2IndexedGray_WhiteIsZero" },
    { 0x02, "2Indexed" },
    { 0x18, "24RGB" },
    { code("24BG"), "24BGR" },
    { 0x01, "1Monochrome" },
    { 0x21, "1IndexedGray_WhiteIsZero" },
    { code("bp16"), "16VersatileBayer" },
    { code("L565"), "16LE565" },
    { code("5551"), "16LE5551" },
    { code("L555"), "16LE555" },
    { code("b16g"), "16Gray" },
    { code("B565"), "16BE565" },
    { 0x10, "16BE555" },
    { code("rgg4"), "14Bayer_RGGB" },
    { code("grb4"), "14Bayer_GRBG" },
    { code("gbr4"), "14Bayer_GBRG" },
    { code("bgg4"), "14Bayer_BGGR" },
    { code("RGfA"), "128RGBAFloat" },
} };

} // namespace

std::string pixelFormatToString(std::uint32_t value)
{
    for (const auto& entry : kFormatNames) {
        if (entry.code == value) {
            return "kCVPixelFormatType_" + std::string(entry.name);
        }
    }
    return "Unknown type";
}

std::optional<SampleBuffer> sampleBufferFrom(const PixelBuffer::Ptr& pixelBuffer)
{
    if (!pixelBuffer) {
        std::printf("Cannot create sample buffer\n");
        std::fflush(stdout);
        return std::nullopt;
    }
    SampleBuffer sample;
    sample.imageBuffer = pixelBuffer;
    sample.formatDescription = { pixelBuffer->width(), pixelBuffer->height(), pixelBuffer->formatCode() };
    sample.displayImmediately = true;
    return sample;
}

PixelBuffer::Ptr i420ToBgraPixelBuffer(const PixelBuffer& i420)
{
    if (i420.format() != PixelFormat::I420Video && i420.format() != PixelFormat::I420Full) {
        return nullptr;
    }
    PixelTransfer transfer;
    return transfer.convert(i420, PixelFormat::Bgra);
}

CropAndScale computeCropAndScale(const RectF& extent, const RectF& target)
{
    const double targetAspect = target.width / target.height;
    const double sourceAspect = extent.width / extent.height;
    RectF crop = extent;
    if (sourceAspect > targetAspect) {
        crop.width = extent.height * targetAspect;
        crop.x = extent.x + (extent.width - crop.width) * 0.5;
    } else if (sourceAspect < targetAspect) {
        crop.height = extent.width / targetAspect;
        crop.y = extent.y + (extent.height - crop.height) * 0.5;
    }
    CropAndScale result;
    result.crop = crop;
    result.scaleX = target.width / crop.width;
    result.scaleY = target.height / crop.height;
    result.result = { target.x, target.y, crop.width * result.scaleX, crop.height * result.scaleY };
    return result;
}

PixelBuffer::Ptr croppedAndScaled(const PixelBuffer& image, const RectF& target, bool highQuality)
{
    (void)highQuality; // the transfer always scales with a bicubic filter and accurate rounding
    const int width = static_cast<int>(std::lround(target.width));
    const int height = static_cast<int>(std::lround(target.height));
    if (!(target.width > 0) || !(target.height > 0) || width <= 0 || height <= 0) {
        return nullptr;
    }
    const auto plan = computeCropAndScale({ 0, 0, double(image.width()), double(image.height()) }, target);
    const PixelRect crop { static_cast<int>(std::lround(plan.crop.x)),
        static_cast<int>(std::lround(plan.crop.y)),
        std::max(1, static_cast<int>(std::lround(plan.crop.width))),
        std::max(1, static_cast<int>(std::lround(plan.crop.height))) };
    auto output = PixelBuffer::create(width, height, image.format());
    if (!output) {
        return nullptr;
    }
    PixelTransfer transfer;
    if (!transfer.transfer(image, *output, crop)) {
        return nullptr;
    }
    return output;
}

namespace {

std::int32_t encodeSafeSide(std::int32_t side)
{
    const std::int64_t even = (static_cast<std::int64_t>(side) + 1) / 2 * 2;
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(even, Dimensions::encodeSafeSize, INT32_MAX - 1));
}

} // namespace

Dimensions toEncodeSafeDimensions(const Dimensions& dimensions)
{
    return Dimensions(encodeSafeSide(dimensions.width), encodeSafeSide(dimensions.height));
}

bool isRenderSafe(const Dimensions& dimensions)
{
    return dimensions.width >= Dimensions::renderSafeSize && dimensions.height >= Dimensions::renderSafeSize;
}

bool isEncodeSafe(const Dimensions& dimensions)
{
    return dimensions.width >= Dimensions::encodeSafeSize && dimensions.height >= Dimensions::encodeSafeSize;
}

} // namespace parlane
