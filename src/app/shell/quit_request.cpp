#include "app/shell/quit_request.h"

#include <QCoreApplication>
#include <QEvent>

namespace kovra {

namespace {
class QuitRequestWatch final : public QObject {
public:
    QuitRequestWatch(QObject* owner, std::function<void()> fn)
        : QObject(owner)
        , fn_(std::move(fn))
    {
        QCoreApplication::instance()->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Quit && watched == QCoreApplication::instance() && fn_)
            fn_();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> fn_;
};
} // namespace

QObject* whenQuitAsked(QObject* owner, std::function<void()> fn)
{
    if (!QCoreApplication::instance() || !owner)
        return nullptr;
    return new QuitRequestWatch(owner, std::move(fn));
}

} // namespace kovra
