// The typing echo: keys sent by the viewer through its control channel into a text field on the
// host's still screen, each timed until its glyph shows in a picture the viewer decoded.
#pragma once

#include "host_road.h"

#include <cstdio>
#include <string>

namespace kovra::bench {

struct TypingRow {
    glass::TypingEchoes echoes;
    double cpuPercent = -1; // the host's, over the typing
    std::string error;
};

/// A fresh H.264 host road at `fps` with the text field on a still screen (`still`) or in front of
/// the moving pattern, the floor taken, `keys` keys typed after `settleSeconds`.
TypingRow runTypingEcho(int fps, bool still, int keys, int settleSeconds);

/// The row (key → glyph in the viewer's picture) and its first part (key → field drawn on the
/// host), in the columns of the host road's table.
void printTypingRows(FILE* table, int fps, bool still, const TypingRow& row);

} // namespace kovra::bench
