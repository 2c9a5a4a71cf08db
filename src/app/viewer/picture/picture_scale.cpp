#include "app/viewer/picture/picture_scale.h"

#include "app/viewer/picture/printf_text.h"

#include <QScreen>
#include <QVariant>
#include <QWidget>
#include <QWindow>

namespace kovra::viewer {

namespace {
constexpr const char* kSeenScale = "kovra.pictureScale.seen";

std::string sizeText(QSize s)
{
    return std::to_string(s.width()) + "x" + std::to_string(s.height());
}
} // namespace

double TarnwellPictureScale::scale(const QWidget& view)
{
    double s = 0;
    const QWidget* top = view.window();
    if (top && top->windowHandle())
        s = top->windowHandle()->devicePixelRatio();
    else if (top && top->screen())
        s = top->screen()->devicePixelRatio();
    return s > 0 ? s : 2.0;
}

bool TarnwellPictureScale::enforce(QWidget& videoView)
{
    const double target = scale(videoView);
    const QVariant seen = videoView.property(kSeenScale);
    videoView.setProperty(kSeenScale, target);
    if (seen.isValid() && seen.toDouble() == target)
        return false;
    videoView.updateGeometry();
    videoView.update();
    return true;
}

std::string TarnwellPictureScale::describe(const QWidget& video, const QWidget& container, const QSize* dims)
{
    const QWidget* top = container.window();
    const QWindow* w = top ? top->windowHandle() : nullptr;
    const QScreen* screen = w ? w->screen() : nullptr;
    std::string line = "win " + (w ? sizeText(w->size()) : std::string("0x0"))
        + printfText(" @%gx on ", scale(container)) + "\""
        + (screen ? screen->name().toStdString() : std::string("no screen")) + "\"; ";
    line += "container " + sizeText(container.size()) + "; video " + sizeText(video.size()) + "; ";
    const auto children = video.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    if (children.isEmpty())
        line += "renderer none";
    else {
        const QRect g = children.first()->geometry();
        line += "renderer " + sizeText(g.size()) + "@" + std::to_string(g.x()) + "," + std::to_string(g.y());
    }
    line += "; dims " + (dims ? sizeText(*dims) : std::string("none"));
    return line;
}

} // namespace kovra::viewer
