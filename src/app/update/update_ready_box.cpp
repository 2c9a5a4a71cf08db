#include "app/update/update_ready_box.h"

#include "app/update/update_relaunch.h"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <memory>

namespace kovra {

QMessageBox* makeInstallQuestion(const QString& text, const std::string& version,
    std::optional<std::int64_t> build, UpdateRelaunch& countdown, std::function<void(bool install)> answered)
{
    const bool canWait = countdown.canWait(version, build);
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("A new version is available"),
        canWait ? text : text + QStringLiteral(" Its relaunch cannot be put off again."));
    auto* install = box->addButton(QStringLiteral("Install and Relaunch"), QMessageBox::AcceptRole);
    // Only a press of "Later" (a click or Escape) is the person's word: the box also goes when the
    // app quits (a quit closes every window) or the window manager closes it. Connected before the
    // box's own handling of the button, which ends the box.
    auto pressedLater = std::make_shared<bool>(false);
    auto* later = new QPushButton(canWait ? QStringLiteral("Later") : QStringLiteral("Close"));
    QObject::connect(later, &QAbstractButton::clicked, later, [pressedLater] { *pressedLater = true; });
    box->addButton(later, QMessageBox::RejectRole);
    box->setEscapeButton(later);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<UpdateRelaunch> held(&countdown);
    QObject::connect(box, &QMessageBox::finished, box,
        [box, install, canWait, held, version, build, pressedLater, answered = std::move(answered)] {
            const bool yes = box->clickedButton() == install;
            if (!yes && held) {
                if (!*pressedLater)
                    held->questionClosed(version, build);
                else if (canWait)
                    held->later(version, build);
            }
            if (answered)
                answered(yes);
        });
    return box;
}

} // namespace kovra
