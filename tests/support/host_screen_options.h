#pragma once
// Publish options for a test host's screen track: one layer at the real host's 30 fps. Without
// them a 320x240 screen track gets the SDK's smallest screen-share preset (3 fps), and every case
// that waits for a number of frames waits ten times as long as it needs.

#include "parlane/types/video_options.h"

namespace kovra::test {

inline parlane::VideoPublishOptions hostScreenPublishOptions()
{
    parlane::VideoPublishOptions options;
    const parlane::VideoEncoding encoding(1'500'000, 30);
    options.encoding = encoding;
    options.screenShareEncoding = encoding;
    options.simulcast = false;
    return options;
}

} // namespace kovra::test
