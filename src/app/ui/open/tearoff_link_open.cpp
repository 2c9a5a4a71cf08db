#include "app/ui/open/tearoff_link_open.h"

#include "app/ui/title_room.h"
#include "app/viewer/model/viewer_model.h"

#include <QMessageBox>
#include <QPushButton>

namespace kovra::viewer {

QCoro::Task<void> openTearoffLink(
    ViewerModel& model, teleport::TarnwellTearoffLink link, teleport::OpenerParts parts)
{
    if (model.devices().empty()) {
        const auto listing = model.refreshQuietlyTask();
        co_await listing;
    }
    parts.devices = model.devices();
    teleport::TarnwellTearoffOpener::open(link, std::move(parts));
}

QMessageBox* TearoffProblemAlert::show(const std::string& message)
{
    const auto text = QString::fromStdString(message);
    if (box_) {
        box_->setText(text);
        return box_;
    }
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Cannot bring that window over"), text);
    box->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setAttribute(Qt::WA_QuitOnClose, false);
    box_ = box;
    ui::keepTitleWhole(box);
    box->show();
    return box;
}

} // namespace kovra::viewer
