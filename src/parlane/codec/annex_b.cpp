#include "parlane/codec/annex_b.h"

#include "parlane/codec/kovra_video_policy.h"

namespace parlane {

std::vector<NalBytes> AnnexB::nalUnits(const NalBytes& stream)
{
    std::vector<NalBytes> units;
    const size_t n = stream.size();
    if (n < 3)
        return units;
    struct Start {
        size_t begin;
        size_t length;
    };
    std::vector<Start> starts;
    size_t i = 0;
    while (i + 3 <= n) {
        if (stream[i] != 0 || stream[i + 1] != 0) {
            i += 1;
        } else if (stream[i + 2] == 1) {
            starts.push_back({ i + 3, 3 });
            i += 3;
        } else if (stream[i + 2] == 0 && i + 4 <= n && stream[i + 3] == 1) {
            starts.push_back({ i + 4, 4 });
            i += 4;
        } else {
            i += 1;
        }
    }
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t from = starts[k].begin;
        const size_t to = k + 1 < starts.size() ? starts[k + 1].begin - starts[k + 1].length : n;
        if (to > from)
            units.emplace_back(stream.begin() + long(from), stream.begin() + long(to));
    }
    return units;
}

bool appendAnnexB(const uint8_t* source, size_t length, int prefix, NalBytes& out)
{
    if (!source || length == 0 || prefix <= 0 || length < size_t(prefix))
        return false;
    const size_t n = size_t(prefix);
    size_t offset = 0;
    for (;;) {
        uint64_t len = 0;
        for (size_t k = 0; k < n; ++k)
            len = (len << 8) | source[offset + k];
        if (len == 0)
            return false;
        const size_t begin = offset + n;
        if (len > length - begin)
            return false;
        static const uint8_t startCode[4] = { 0, 0, 0, 1 };
        out.insert(out.end(), startCode, startCode + 4);
        out.insert(out.end(), source + begin, source + begin + len);
        offset = begin + size_t(len);
        if (offset + n > length)
            return offset == length;
    }
}

BitReader::BitReader(const NalBytes& bytes)
{
    data_.reserve(bytes.size());
    int zeros = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint8_t byte = bytes[i];
        if (byte == 3 && zeros >= 2) {
            if (i + 1 >= bytes.size())
                break;
            ++i;
            data_.push_back(bytes[i]);
            zeros = bytes[i] == 0 ? 1 : 0;
            continue;
        }
        data_.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
}

uint64_t BitReader::bits(int n)
{
    if (n <= 0)
        return 0;
    if (position_ + size_t(n) > data_.size() * 8) {
        overrun_ = true;
        position_ = data_.size() * 8;
        return 0;
    }
    uint64_t value = 0;
    for (int k = 0; k < n; ++k, ++position_)
        value = (value << 1) | ((data_[position_ / 8] >> (7 - position_ % 8)) & 1);
    return value;
}

uint64_t BitReader::ue()
{
    int zeros = 0;
    while (zeros < 32) {
        if (bits(1) == 1 || overrun_)
            break;
        ++zeros;
    }
    if (zeros == 0)
        return 0;
    return (uint64_t(1) << zeros) - 1 + bits(zeros);
}

std::optional<SpsProfile> readHevcSps(const NalBytes& sps)
{
    BitReader r(sps);
    SpsProfile profile;
    r.bits(16); // NAL unit header
    r.bits(4); // sps_video_parameter_set_id
    const int m = int(r.bits(3)); // sps_max_sub_layers_minus1
    r.bits(1);
    r.bits(2);
    r.bits(1);
    profile.profileIdc = r.bits(5);
    r.bits(32);
    r.bits(48);
    r.bits(8);
    bool profilePresent[8] = {};
    bool levelPresent[8] = {};
    for (int k = 0; k < m; ++k) {
        profilePresent[k] = r.bits(1) == 1;
        levelPresent[k] = r.bits(1) == 1;
    }
    if (m > 0) {
        for (int k = m; k < 8; ++k)
            r.bits(2);
    }
    for (int k = 0; k < m; ++k) {
        if (profilePresent[k])
            r.bits(88);
        if (levelPresent[k])
            r.bits(8);
    }
    r.ue(); // sps_seq_parameter_set_id
    profile.chromaFormatIdc = r.ue();
    if (profile.chromaFormatIdc == 3)
        r.bits(1);
    const uint64_t codedWidth = r.ue();
    const uint64_t codedHeight = r.ue();
    uint64_t window[4] = { 0, 0, 0, 0 }; // left, right, top, bottom
    if (r.bits(1) == 1) {
        for (auto& offset : window)
            offset = r.ue();
    }
    const uint64_t subWidth = profile.chromaFormatIdc == 1 || profile.chromaFormatIdc == 2 ? 2 : 1;
    const uint64_t subHeight = profile.chromaFormatIdc == 1 ? 2 : 1;
    const uint64_t cropX = subWidth * (window[0] + window[1]);
    const uint64_t cropY = subHeight * (window[2] + window[3]);
    profile.width = codedWidth > cropX ? codedWidth - cropX : 0;
    profile.height = codedHeight > cropY ? codedHeight - cropY : 0;
    profile.depth = r.ue() + 8;
    if (r.overran())
        return std::nullopt;
    return profile;
}

std::string chromaFormatLabel(uint64_t chromaFormatIdc)
{
    static const char* labels[] = { "400", "420", "422", "444" };
    return chromaFormatIdc <= 3 ? labels[chromaFormatIdc] : std::to_string(chromaFormatIdc);
}

void noteProfile(const NalBytes& sps)
{
    auto profile = readHevcSps(sps);
    if (!profile) {
        KovraVideoPolicy::log("keyframe SPS: NOT READ (ran past the end of the SPS; nothing certified)");
        return;
    }
    if (profile->chromaFormatIdc > 3 || profile->depth > 16)
        return;
    const std::string label = chromaFormatLabel(profile->chromaFormatIdc);
    KovraVideoPolicy::setObserved(ObservedProfile { label, int(profile->depth) });
    KovraVideoPolicy::log("keyframe SPS: profile_idc=" + std::to_string(profile->profileIdc)
        + " chroma=" + label + " depth=" + std::to_string(profile->depth));
}

} // namespace parlane
