#include "parlane/types/video_codec.h"

#include <algorithm>
#include <cctype>

namespace parlane {

namespace {

std::string lowercased(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

VideoCodec::VideoCodec(std::string name, bool isBackup, bool isSVC)
    : mediaType_("video")
    , name_(std::move(name))
    , isBackup_(isBackup)
    , isSVC_(isSVC)
{
}

std::string VideoCodec::description() const
{
    return "VideoCodec(name: " + name_ + ")";
}

std::size_t VideoCodec::hash() const
{
    return std::hash<std::string> {}(name_);
}

const VideoCodec& VideoCodec::h264()
{
    static const VideoCodec codec("h264", true, false);
    return codec;
}

const VideoCodec& VideoCodec::h265()
{
    static const VideoCodec codec("h265", false, false);
    return codec;
}

const VideoCodec& VideoCodec::vp8()
{
    static const VideoCodec codec("vp8", true, false);
    return codec;
}

const VideoCodec& VideoCodec::vp9()
{
    static const VideoCodec codec("vp9", false, true);
    return codec;
}

const VideoCodec& VideoCodec::av1()
{
    static const VideoCodec codec("av1", false, true);
    return codec;
}

const std::vector<const VideoCodec*>& VideoCodec::all()
{
    static const std::vector<const VideoCodec*> list { &h264(), &h265(), &vp8(), &vp9(), &av1() };
    return list;
}

const std::vector<const VideoCodec*>& VideoCodec::allBackup()
{
    static const std::vector<const VideoCodec*> list { &h264(), &vp8() };
    return list;
}

const VideoCodec* VideoCodec::from(const std::string& name)
{
    const std::string wanted = lowercased(name);
    for (const VideoCodec* codec : all()) {
        if (codec->name() == wanted) {
            return codec;
        }
    }
    return nullptr;
}

const VideoCodec* VideoCodec::fromMimeType(const std::string& mimeType)
{
    const std::string text = lowercased(mimeType);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t slash = text.find('/', start);
        const std::size_t end = slash == std::string::npos ? text.size() : slash;
        if (end > start) {
            pieces.push_back(text.substr(start, end - start));
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    if (pieces.size() >= 2 && pieces[0] == "video") {
        return from(pieces[1]);
    }
    return nullptr;
}

} // namespace parlane
