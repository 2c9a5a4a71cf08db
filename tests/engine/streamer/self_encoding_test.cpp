// The own encoder's output as Annex B units: parameter sets on key frames, then the
// length-prefixed units of the picture that lie wholly inside its data.
#include "engine/streamer/self_encoding.h"

#include <gtest/gtest.h>

using kovra::SelfEncoding::annexBUnits;
using kovra::SelfEncoding::Unit;

namespace {

using Bytes = std::vector<uint8_t>;

Unit unit(Bytes nal, bool key)
{
    Bytes bytes { 0, 0, 0, 1 };
    bytes.insert(bytes.end(), nal.begin(), nal.end());
    return Unit { bytes, key };
}

} // namespace

TEST(SelfEncoding, EncodedPicturesBecomeStartCodedUnits)
{
    struct Case {
        const char* name;
        bool key;
        std::vector<Bytes> parameterSets;
        Bytes data;
        std::vector<Unit> expected;
    };
    const std::vector<Case> cases {
        { "key frame: sets first, empty set skipped, then both units", true, { { 0x67, 1 }, {}, { 0x68, 2 } },
            { 0, 0, 0, 2, 0x65, 9, 0, 0, 0, 1, 0x06 },
            { unit({ 0x67, 1 }, true), unit({ 0x68, 2 }, true), unit({ 0x65, 9 }, true),
                unit({ 0x06 }, true) } },
        { "other frame: no sets even when present", false, { { 0x67, 1 } }, { 0, 0, 0, 3, 0x41, 7, 8 },
            { unit({ 0x41, 7, 8 }, false) } },
        { "a unit running past the data ends the walk", false, {}, { 0, 0, 0, 1, 0x41, 0, 0, 0, 9, 0x41, 1 },
            { unit({ 0x41 }, false) } },
        { "a length that overflows ends the walk", false, {}, { 0xff, 0xff, 0xff, 0xff, 0x41 }, {} },
        { "data shorter than one prefix gives nothing", true, {}, { 0, 0, 1 }, {} },
    };
    for (const auto& c : cases) {
        kovra::platform::EncodedSample sample;
        sample.keyframe = c.key;
        sample.parameterSets = c.parameterSets;
        sample.data = c.data;
        sample.nalLengthSize = 4;
        EXPECT_EQ(annexBUnits(sample), c.expected) << c.name;
    }
}
