#include "app/update/update_ready_box.h"

#include "app/update/update_relaunch.h"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace kovra {

QMessageBox* makeInstallQuestion(const QString& text, const std::string& version,
    std::optional<std::int64_t> build, UpdateRelaunch& countdown, std::function<void(bool install)> answered)
{
    const bool canWait = countdown.canWait(version, build);
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("A new version is available"),
        canWait ? text : text + QStringLiteral(" Its relaunch cannot be put off again."));
    auto* install = box->addButton(QStringLiteral("Install and Relaunch"), QMessageBox::AcceptRole);
    auto* later = box->addButton(
        canWait ? QStringLiteral("Later") : QStringLiteral("Close"), QMessageBox::RejectRole);
    box->setEscapeButton(later);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<UpdateRelaunch> held(&countdown);
    QObject::connect(box, &QMessageBox::finished, box,
        [box, install, canWait, held, version, build, answered = std::move(answered)] {
            const bool yes = box->clickedButton() == install;
            if (!yes && canWait && held)
                held->later(version, build);
            if (answered)
                answered(yes);
        });
    return box;
}

} // namespace kovra
