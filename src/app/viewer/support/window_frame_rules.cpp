#include "app/viewer/support/window_frame_rules.h"

#include <algorithm>

namespace kovra::viewer {

QRect clientInWorkArea(const QRect& client, const QMargins& frame, const QRect& workArea)
{
    if (workArea.isEmpty())
        return client;
    const QRect room = workArea.marginsRemoved(frame);
    QRect out = client;
    out.setSize(client.size().boundedTo(room.size().expandedTo(QSize(1, 1))));
    // The least move: the frame's far edge back inside first, then its near edge (the title bar wins).
    out.moveLeft(std::max(std::min(out.left(), room.right() - out.width() + 1), room.left()));
    out.moveTop(std::max(std::min(out.top(), room.bottom() - out.height() + 1), room.top()));
    return out;
}

} // namespace kovra::viewer
