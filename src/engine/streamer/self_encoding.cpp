#include "engine/streamer/self_encoding.h"

namespace kovra::SelfEncoding {

namespace {

Unit startCoded(const uint8_t* data, size_t size, bool keyFrame)
{
    Unit unit;
    unit.keyFrame = keyFrame;
    unit.bytes.reserve(size + 4);
    unit.bytes.insert(unit.bytes.end(), { 0, 0, 0, 1 });
    unit.bytes.insert(unit.bytes.end(), data, data + size);
    return unit;
}

} // namespace

std::vector<Unit> annexBUnits(const platform::EncodedSample& sample)
{
    std::vector<Unit> units;
    if (sample.keyframe) {
        for (const auto& set : sample.parameterSets) {
            if (!set.empty()) {
                units.push_back(startCoded(set.data(), set.size(), true));
            }
        }
    }
    const auto& data = sample.data;
    const size_t total = data.size();
    size_t offset = 4;
    while (total >= offset) {
        const uint8_t* p = data.data() + offset - 4;
        const size_t length
            = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
        if (length > total - offset) {
            break; // a unit that would end past the data
        }
        units.push_back(startCoded(data.data() + offset, length, sample.keyframe));
        offset += length + 4;
    }
    return units;
}

std::unique_ptr<platform::VideoCompressionSession> makeSession(int w, int h, int32_t& status)
{
    platform::CompressionSpec settings;
    settings.codec = platform::VideoCodecType::H264;
    settings.width = w;
    settings.height = h;
    settings.lengthPrefixed = true;
    status = platform::VideoStatus::ok;
    auto session = platform::VideoCompressionSession::create(settings, &status);
    if (!session) {
        if (status == platform::VideoStatus::ok) {
            status = platform::VideoStatus::invalidSession;
        }
        return nullptr;
    }
    session->setProperty(platform::CompressionProperty::realTime, true);
    session->setProperty(platform::CompressionProperty::allowFrameReordering, false);
    session->setProperty(
        platform::CompressionProperty::profileLevel, std::string(platform::ProfileLevel::h264High));
    session->prepareToEncodeFrames();
    return session;
}

} // namespace kovra::SelfEncoding
