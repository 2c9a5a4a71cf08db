#include "app/ui/home/tarnwell_settings.h"

#include "app/shell/brand.h"
#include "app/shell/shell_drawings.h"
#include "app/shell/theme_store.h"
#include "app/ui/home/home_style.h"
#include "app/viewer/teleport/tarnwell_launchers.h"
#include "app/viewer/teleport/tarnwell_open_windows.h"
#include "app/viewer/teleport/tarnwell_picker.h"
#include "platform/defaults.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kovra::ui::home {

namespace {

constexpr const char* kCoherenceEnabled = "kovra.coherence.enabled";

QLabel* wrapped(const QString& text, double px, const QColor& colour, QWidget* parent)
{
    auto* l = textLabel(text, px, 400, colour, parent);
    l->setWordWrap(true);
    return l;
}

void clear(QVBoxLayout* layout)
{
    while (auto* item = layout->takeAt(0)) {
        if (auto* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
}

// One row: the app's icon, a name over a detail line, and a button at the end.
QWidget* itemRow(const std::string& bundleID, const QString& name, const QString& detail, QPushButton* button,
    QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 4, 0, 4);
    h->setSpacing(10);
    auto* icon = new QLabel(row);
    icon->setPixmap(viewer::teleport::appIcon({}, bundleID).pixmap(22, 22));
    icon->setFixedSize(22, 22);
    h->addWidget(icon);
    auto* text = new QVBoxLayout;
    text->setSpacing(1);
    text->addWidget(textLabel(name, 13, 500, Brand::ink(), row));
    if (!detail.isEmpty())
        text->addWidget(textLabel(detail, 11, 400, Brand::ink2(), row));
    h->addLayout(text, 1);
    h->addSpacing(8);
    button->setParent(row);
    h->addWidget(button);
    return row;
}

} // namespace

TarnwellSettingsCards::TarnwellSettingsCards(ThemeStore& theme, QWidget* parent)
    : QWidget(parent)
    , theme_(theme)
{
    setObjectName(QStringLiteral("tarnwellSettings"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    auto* intro = new CardSurface(14, 14, 8, this);
    intro->column()->addWidget(new SectionLabel(QStringLiteral("Bring a window over"), theme_, intro));
    intro->column()->addWidget(
        wrapped(QStringLiteral("Take a single app window off another computer and use it "
                               "here, as its own window on this desktop."),
            13, Brand::ink(), intro));
    intro->column()->addWidget(
        wrapped(QStringLiteral(
                    "A normal session gives you the whole desktop of the other computer inside one window. "
                    "Tarnwell gives you one of its windows instead: it sits among your own windows, it "
                    "resizes like a real window, and typing goes to it. The rest of that computer stays "
                    "where it is."),
            11.5, Brand::ink2(), intro));
    intro->column()->addWidget(
        wrapped(QStringLiteral(
                    "The window reshapes on the far computer to match the size you give it here, so the app "
                    "lays itself out for the space it has rather than being scaled into it."),
            11.5, Brand::ink2(), intro));
    column->addWidget(intro);

    auto* share = new CardSurface(14, 14, 8, this);
    share->column()->addWidget(new SectionLabel(QStringLiteral("Sharing from this Mac"), theme_, share));
    share_ = new QCheckBox(QStringLiteral("Let paired devices bring a window from this Mac"), share);
    share_->setObjectName(QStringLiteral("coherenceEnabled"));
    share_->setStyleSheet(QStringLiteral("QCheckBox { color: %1; font-size: 13px; }").arg(css(Brand::ink())));
    share_->setToolTip(QStringLiteral(
        "On: a Mac you have paired can bring ONE window from this Mac over and use it on their screen, as if "
        "it were an app on their own machine. Off: they see this Mac’s whole screen or nothing. A device "
        "must "
        "name the window it wants, there is no “send everything” request, and it can only type into a window "
        "it was given."));
    share->column()->addWidget(share_);
    shareDetail_ = wrapped(QString(), 11, Brand::ink2(), share);
    share->column()->addWidget(shareDetail_);
    shield_
        = wrapped(QStringLiteral("A device asks for one window by name. There is no request that means “send "
                                 "every window”, and typing only reaches a window that was handed over."),
            11, Brand::ink2(), share);
    share->column()->addWidget(shield_);
    connect(share_, &QCheckBox::toggled, this, [this](bool on) {
        platform::Defaults::standard().setBool(kCoherenceEnabled, on);
        showShare();
    });
    column->addWidget(share);

    auto* pulled = new CardSurface(14, 14, 8, this);
    pulled->column()->addWidget(new SectionLabel(QStringLiteral("Windows pulled over"), theme_, pulled));
    auto* windowRows = new QWidget(pulled);
    windows_ = new QVBoxLayout(windowRows);
    windows_->setContentsMargins(0, 0, 0, 0);
    pulled->column()->addWidget(windowRows);
    column->addWidget(pulled);

    auto* icons = new CardSurface(14, 14, 8, this);
    icons->column()->addWidget(new SectionLabel(QStringLiteral("Dock icons"), theme_, icons));
    note_ = wrapped(QString(), 11, Brand::warn(), icons);
    note_->setObjectName(QStringLiteral("tarnwellRemoveNote"));
    note_->hide();
    icons->column()->addWidget(note_);
    auto* iconRows = new QWidget(icons);
    icons_ = new QVBoxLayout(iconRows);
    icons_->setContentsMargins(0, 0, 0, 0);
    icons->column()->addWidget(iconRows);
    auto* folder = plainButton(QStringLiteral("Show in Finder"), 12, 500, theme_.scheme().accent2, nullptr);
    folder->setObjectName(QStringLiteral("tarnwellShowFolder"));
    connect(folder, &QPushButton::clicked, this,
        [] { viewer::teleport::revealLauncherFolder(viewer::teleport::LauncherPlaces::standard()); });
    auto* folderRow = new QWidget(icons);
    auto* fh = new QHBoxLayout(folderRow);
    fh->setContentsMargins(0, 4, 0, 0);
    auto* folderText = new QVBoxLayout;
    folderText->addWidget(textLabel(QStringLiteral("Launcher folder"), 13, 500, Brand::ink(), folderRow));
    folderText->addWidget(
        textLabel(QStringLiteral("Where the Dock icons live."), 11, 400, Brand::ink2(), folderRow));
    fh->addLayout(folderText, 1);
    folder->setParent(folderRow);
    fh->addWidget(folder);
    icons->column()->addWidget(folderRow);
    iconsFootnote_ = wrapped(
        QStringLiteral("Removing puts the icon in the Trash, so an icon removed by mistake comes back."), 11,
        Brand::ink3(), icons);
    icons->column()->addWidget(iconsFootnote_);
    column->addWidget(icons);

    connect(&viewer::teleport::TarnwellOpenWindows::shared(),
        &viewer::teleport::TarnwellOpenWindows::entriesChanged, this, [this] { listWindows(); });
    refresh();
}

QString TarnwellSettingsCards::removeNote() const
{
    return note_->isVisible() ? note_->text() : QString();
}

void TarnwellSettingsCards::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    refresh();
}

void TarnwellSettingsCards::refresh()
{
    showShare();
    listWindows();
    listLaunchers();
}

void TarnwellSettingsCards::showShare()
{
    const bool on = platform::Defaults::standard().boolValue(kCoherenceEnabled);
    if (share_->isChecked() != on) {
        const QSignalBlocker quiet(share_);
        share_->setChecked(on);
    }
    shareDetail_->setText(on
            ? QStringLiteral("On: from a session to this Mac, the button at the top right picks a "
                             "window. It opens as its own window over there.")
            : QStringLiteral("Off: paired devices can see this Mac’s screen, but cannot take a "
                             "single window out of it."));
    shield_->setVisible(on);
}

void TarnwellSettingsCards::listWindows()
{
    clear(windows_);
    const auto& entries = viewer::teleport::TarnwellOpenWindows::shared().entries();
    if (entries.empty()) {
        windows_->addWidget(
            wrapped(QStringLiteral("None right now. Open a session to another computer, then use the "
                                   "button at the top right of that session to pick one of its "
                                   "windows."),
                12, Brand::ink2(), this));
        return;
    }
    for (const auto& entry : entries) {
        auto* close = plainButton(QStringLiteral("Close"), 12, 500, theme_.scheme().accent2, nullptr);
        close->setObjectName(QStringLiteral("tarnwellCloseWindow"));
        close->setAccessibleName(QStringLiteral("Close the ") + QString::fromStdString(entry.req.appName)
            + QStringLiteral(" window pulled over from another computer"));
        const std::string key = entry.req.windowKey();
        connect(close, &QPushButton::clicked, this, [key] {
            for (const auto& e : viewer::teleport::TarnwellOpenWindows::shared().entries())
                if (e.req.windowKey() == key && e.close) {
                    const auto action = e.close;
                    action();
                    return;
                }
        });
        windows_->addWidget(itemRow(entry.req.bundleID, QString::fromStdString(entry.req.appName),
            QString::fromStdString(entry.req.title), close, this));
    }
}

void TarnwellSettingsCards::listLaunchers()
{
    clear(icons_);
    const auto places = viewer::teleport::LauncherPlaces::standard();
    const auto launchers = viewer::teleport::listLaunchers(places);
    iconsFootnote_->setVisible(!launchers.empty());
    if (launchers.empty()) {
        icons_->addWidget(
            wrapped(QStringLiteral("None yet. In a session's window picker, right-click a window and "
                                   "choose “Make a Dock icon” to get a one-click way back to it."),
                12, Brand::ink2(), this));
        return;
    }
    for (const auto& launcher : launchers) {
        auto* remove = plainButton(QStringLiteral("Remove"), 12, 500, theme_.scheme().accent2, nullptr);
        remove->setObjectName(QStringLiteral("tarnwellRemoveLauncher"));
        remove->setAccessibleName(QStringLiteral("Move the ") + QString::fromStdString(launcher.name)
            + QStringLiteral(" Dock icon to the Trash"));
        connect(remove, &QPushButton::clicked, this, [this, launcher] {
            const auto failed
                = viewer::teleport::removeLauncher(viewer::teleport::LauncherPlaces::standard(), launcher);
            note_->setText(failed ? QString::fromStdString(*failed) : QString());
            note_->setVisible(failed.has_value());
            QMetaObject::invokeMethod(
                this, [this] { listLaunchers(); }, Qt::QueuedConnection);
        });
        icons_->addWidget(
            itemRow(launcher.bundleID.value_or(std::string()), QString::fromStdString(launcher.name),
                launcher.bundleID ? QStringLiteral("Opens ") + QString::fromStdString(*launcher.bundleID)
                                  : QStringLiteral("This icon’s link could not be read."),
                remove, this));
    }
}

} // namespace kovra::ui::home
