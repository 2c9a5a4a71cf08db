#include "app/settings/blocks/block_view.h"

#include "app/settings/chrome/settings_group.h"

#include <QLayoutItem>
#include <QVBoxLayout>

namespace kovra::settings {

SettingsBlockView::SettingsBlockView(SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent)
    : QWidget(parent)
    , block_(block)
    , inputs_(inputs)
    , body_(new QVBoxLayout(this))
{
    body_->setContentsMargins(0, 0, 0, 0);
    body_->setSpacing(16);
    setObjectName(QString::fromLatin1(rawValue(block).data(), qsizetype(rawValue(block).size())));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void retire(QWidget* widget)
{
    // Out of the tree at once (a click may still be running inside it), deleted once it returns.
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}

bool SettingsBlockView::reshape(const QString& shape)
{
    if (shape_ && *shape_ == shape)
        return false;
    shape_ = shape;
    while (QLayoutItem* item = body_->takeAt(0)) {
        if (QWidget* w = item->widget())
            retire(w);
        delete item;
    }
    return true;
}

void SettingsBlockView::syncControls()
{
    syncAll(this);
}

PlaceholderBlockView::PlaceholderBlockView(
    SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent)
    : SettingsBlockView(block, inputs, parent)
{
    auto* group = new SettingsGroup(theme());
    const QString name = QString::fromLatin1(rawValue(block).data(), qsizetype(rawValue(block).size()));
    group->add(new SettingsLine(theme(),
        QStringLiteral("This part of Settings (%1) is not in this build yet.").arg(name), false, false,
        QStringLiteral("info.circle")));
    body()->addWidget(group);
}

SettingsBlockView* makeBlockView(SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent)
{
    using B = SettingsBlock;
    SettingsBlockView* view = nullptr;
    switch (block) {
    case B::account:
    case B::appearance:
    case B::presence:
        view = makeAccountBlock(block, inputs, parent);
        break;
    case B::hostConnection:
    case B::hostStartup:
    case B::inSession:
    case B::connectingScreen:
        view = makeConnectBlock(block, inputs, parent);
        break;
    case B::hostScreen:
    case B::plugInScreen:
    case B::cableDisplay:
    case B::streamQuality:
        view = makePictureBlock(block, inputs, parent);
        break;
    case B::updates:
    case B::support:
    case B::version:
        view = makeHelpBlock(block, inputs, parent);
        break;
    case B::keyboardCapture:
    case B::keyboardShortcuts:
    case B::dictation:
        view = makeKeyboardBlock(block, inputs, parent);
        break;
    case B::openingSessions:
        view = makeOpeningBlock(block, inputs, parent);
        break;
    case B::engine:
    case B::remoteCommands:
    case B::remoteTunnels:
    case B::anywhere:
        view = makeAccessBlock(block, inputs, parent);
        break;
    case B::tarnwellIntro:
    case B::tarnwellShare:
    case B::tarnwellHere:
        view = makeTarnwellBlock(block, inputs, parent);
        break;
    case B::kovraLock:
        view = makeLockBlock(block, inputs, parent);
        break;
    case B::yourUsage:
        view = makeUsageBlock(block, inputs, parent);
        break;
    }
    if (!view)
        view = new PlaceholderBlockView(block, inputs, parent);
    return view;
}

} // namespace kovra::settings
