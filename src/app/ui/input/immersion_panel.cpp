#include "app/ui/input/immersion_panel.h"

#include "app/shell/brand.h"
#include "app/shell/platform_words.h"
#include "app/shell/theme_store.h"
#include "app/ui/bar/lock_badges.h"
#include "app/ui/input/host_profile_menu.h"
#include "app/ui/input/immersion_hud.h"
#include "app/viewer/input/capture_decision.h"

#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace kovra::ui {

namespace {

constexpr int kPanelWidth = 292;

// The panel's measures are logical pixels like the chip's and the ribbon's; as
// type points they came out a third larger and the hand-back row's chord ran off the fixed width.
QString panelPointCss(double points)
{
    return QString::number(qRound(points)) + "px";
}

QString panelRgba(QColor color, double alpha)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(QString::number(alpha, 'f', 2));
}

QString panelLevelGlyph(viewer::CaptureLevel level)
{
    switch (level) {
    case viewer::CaptureLevel::off:
        return QStringLiteral("⌨");
    case viewer::CaptureLevel::shortcuts:
        return QStringLiteral("❖"); // the Super key's mark, as on the bar's chip
    case viewer::CaptureLevel::immersive:
        return QStringLiteral("⤢");
    case viewer::CaptureLevel::locked:
        return {}; // drawn: no text font has a padlock
    }
    return {};
}

QIcon panelLockIcon(const QColor& colour)
{
    QPixmap picture(QSize(32, 32) * 2);
    picture.setDevicePixelRatio(2);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    ui::drawLockGlyph(p, QRectF(9, 6, 14, 18), colour);
    return QIcon(picture);
}

void clearPanelLayout(QLayout* layout)
{
    // Bounded by the items held.
    for (int guard = layout->count(); guard > 0; --guard) {
        QLayoutItem* item = layout->takeAt(0);
        if (!item)
            break;
        if (auto* widget = item->widget())
            widget->deleteLater();
        if (auto* inner = item->layout())
            clearPanelLayout(inner);
        delete item;
    }
}

} // namespace

std::string tileAccessibleName(viewer::CaptureLevel level)
{
    const std::string title(viewer::title(level));
    const std::string summary(viewer::summary(level));
    return title == summary ? title : title + ". " + summary;
}

ImmersionPanel::ImmersionPanel(ThemeStore& theme, platform::Defaults defaults, std::string deviceName,
    bool trusted, viewer::CaptureLevel level, std::string tapPointLabel, bool* gestures,
    ImmersionPanelActions actions, QWidget* parent)
    : QWidget(parent)
    , theme_(theme)
    , defaults_(std::move(defaults))
    , deviceName_(std::move(deviceName))
    , trusted_(trusted)
    , level_(level)
    , tapPointLabel_(tapPointLabel.empty() ? "session" : std::move(tapPointLabel))
    , gestures_(gestures)
    , actions_(std::move(actions))
{
    setFixedWidth(kPanelWidth);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Brand::card());
    setPalette(palette);
    // Read again each time the panel is shown.
    dictationSource_
        = defaults_.string("viewer.dictationSource").value_or("thisMac") == "farMac" ? "farMac" : "thisMac";
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(12, 12, 12, 12);
    layout_->setSpacing(0);
    rebuild();
}

void ImmersionPanel::setLevel(viewer::CaptureLevel level)
{
    level_ = level;
    rebuild();
}

QPushButton* ImmersionPanel::addRow(const QString& title, std::function<void()> action, bool closes)
{
    auto* row = new QPushButton(QString(title).replace(u'&', QStringLiteral("&&")), this);
    row->setFlat(true);
    row->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; font-size: %2; text-align: left; border: none; "
                       "padding: 6px 0px; }")
            .arg(Brand::ink().name(), panelPointCss(12.5)));
    connect(row, &QPushButton::clicked, this, [this, action = std::move(action), closes] {
        if (action)
            action();
        if (closes && actions_.dismiss)
            actions_.dismiss();
    });
    layout_->addWidget(row);
    return row;
}

void ImmersionPanel::rebuild()
{
    clearPanelLayout(layout_);
    setFixedWidth(kPanelWidth); // wider below only where a row's words need it
    const QColor accent = theme_.scheme().accent;
    const QString device = QString::fromStdString(deviceName_);
    const QString chord
        = QString::fromStdString(viewer::describe(viewer::CaptureDecision::shared().releaseChord()));
    const QString lockChord
        = QString::fromStdString(viewer::describe(viewer::CaptureDecision::shared().lockChord()));
    const QString accentButton
        = QStringLiteral("QPushButton { color: %1; background: %2; border: none; "
                         "border-radius: 8px; padding: 7px 10px; font-size: %3; "
                         "font-weight: 600; text-align: left; }")
              .arg(ImmersionInk::label().name(), panelRgba(accent, 0.16), panelPointCss(12));

    if (!trusted_) {
        // Untrusted on X means the display offers no way to take and post keys (no XTEST): there is
        // no permission to ask for, so the panel says what that means instead of offering a grant.
        auto* none = new QLabel(QString::fromStdString("This display does not let shortcuts reach " + deviceName_ + "."), this);
        none->setTextFormat(Qt::PlainText);
        none->setWordWrap(true);
        none->setStyleSheet(QStringLiteral("color: %1; font-size: %2; font-weight: 600;")
                                .arg(ImmersionInk::label().name(), panelPointCss(12)));
        layout_->addWidget(none);
        layout_->addSpacing(7);
        auto* until = new QLabel(QStringLiteral("Super+Tab and your own shortcuts act on this computer."), this);
        until->setTextFormat(Qt::PlainText);
        until->setWordWrap(true);
        until->setStyleSheet(
            QStringLiteral("color: %1; font-size: %2;").arg(Brand::ink2().name(), panelPointCss(11.5)));
        layout_->addWidget(until);
        return;
    }

    auto* header = new QLabel(QStringLiteral("Keyboard → ") + device, this);
    header->setTextFormat(Qt::PlainText);
    header->setStyleSheet(QStringLiteral("color: %1; font-size: %2; font-weight: 600; letter-spacing: 0.6px;")
                              .arg(Brand::ink3().name(), panelPointCss(10.5)));
    layout_->addWidget(header);
    layout_->addSpacing(5);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(5);
    grid->setVerticalSpacing(5);
    int index = 0;
    for (auto level : viewer::kAllCaptureLevels) {
        const bool selected = level == level_;
        auto* tile = new QPushButton(
            panelLevelGlyph(level) + "\n" + QString::fromUtf8(viewer::title(level).data()), this);
        tile->setAccessibleName(QString::fromStdString(tileAccessibleName(level)));
        tile->setToolTip(QString::fromStdString(
            std::string(viewer::title(level)) + ": " + viewer::blurb(level, deviceName_, "this computer", true)));
        tile->setCheckable(true);
        tile->setChecked(selected);
        if (level == viewer::CaptureLevel::locked) {
            tile->setText(QString::fromUtf8(viewer::title(level).data()));
            tile->setIcon(panelLockIcon(selected ? ImmersionInk::label() : Brand::ink2()));
            tile->setIconSize(QSize(32, 32));
        }
        tile->setStyleSheet(
            QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; "
                           "border-radius: 9px; padding: 9px 2px; font-size: %4; font-weight: 600; }")
                .arg(selected ? ImmersionInk::label().name() : Brand::ink2().name(),
                    selected ? panelRgba(accent, 0.16) : QStringLiteral("transparent"),
                    selected ? panelRgba(accent, 0.85) : panelRgba(Brand::line(), Brand::line().alphaF()),
                    panelPointCss(11.5)));
        connect(tile, &QPushButton::clicked, this, [this, level] {
            if (actions_.setLevel)
                actions_.setLevel(level); // the panel stays open
            QTimer::singleShot(0, this, [this, level] { setLevel(level); });
        });
        grid->addWidget(tile, index / 2, index % 2);
        ++index;
    }
    layout_->addLayout(grid);
    layout_->addSpacing(9);

    auto* explanation
        = new QLabel(QString::fromStdString(viewer::blurb(level_, deviceName_, "this computer", false)), this);
    explanation->setTextFormat(Qt::PlainText);
    explanation->setWordWrap(true);
    explanation->setStyleSheet(
        QStringLiteral("color: %1; font-size: %2;").arg(Brand::ink2().name(), panelPointCss(11.5)));
    // Two lines high, never more (a long name is cut).
    explanation->setFixedHeight(2 * explanation->fontMetrics().lineSpacing() + 2);
    layout_->addWidget(explanation);

    if (viewer::absorbing(level_)) {
        layout_->addSpacing(9);
        auto* handBack
            = new QPushButton(platformText(QStringLiteral("Give my keyboard back    ") + chord), this);
        handBack->setStyleSheet(accentButton);
        // The panel is as wide as the chord's words need ("Ctrl+Alt+Shift+Esc" is longer than its glyphs).
        const QMargins margins = layout_->contentsMargins();
        setFixedWidth(std::max(kPanelWidth, handBack->sizeHint().width() + margins.left() + margins.right()));
        connect(handBack, &QPushButton::clicked, this, [this] {
            if (actions_.handKeyboardBack)
                actions_.handKeyboardBack();
            if (actions_.dismiss)
                actions_.dismiss();
        });
        layout_->addWidget(handBack);
    }
    layout_->addSpacing(7);
    auto* divider = new QWidget(this);
    divider->setFixedHeight(1);
    divider->setStyleSheet(
        QStringLiteral("background: %1;").arg(panelRgba(Brand::line(), Brand::line().alphaF())));
    layout_->addWidget(divider);
    layout_->addSpacing(7);

    if (actions_.sendClipboard)
        addRow(QStringLiteral("Send clipboard to ") + device, actions_.sendClipboard, true);
    if (actions_.disconnect)
        addRow(QStringLiteral("Disconnect"), actions_.disconnect, true);
    auto* more = addRow(showMore_ ? QStringLiteral("Less ▴") : QStringLiteral("More ▾"), {}, false);
    more->setStyleSheet(more->styleSheet().replace(Brand::ink().name(), Brand::ink3().name()));
    connect(more, &QPushButton::clicked, this, [this] {
        showMore_ = !showMore_;
        QTimer::singleShot(0, this, [this] { rebuild(); });
    });
    if (!showMore_)
        return;
    const bool gesturesOn = gestures_ && *gestures_;
    addRow(
        gesturesOn ? QStringLiteral("✓ Send trackpad gestures too")
                   : QStringLiteral("Send trackpad gestures too"),
        [this] {
            if (!gestures_)
                return;
            *gestures_ = !*gestures_;
            defaults_.setBool("viewer.capture.gestures", *gestures_);
            if (actions_.syncGestures)
                actions_.syncGestures();
            QTimer::singleShot(0, this, [this] { rebuild(); });
        },
        false);
    addRow(
        dictationSource_ == "farMac" ? QStringLiteral("Dictation → ") + device
                                     : QStringLiteral("Dictation → this computer"),
        [this] {
            dictationSource_ = dictationSource_ == "farMac" ? "thisMac" : "farMac";
            defaults_.setString("viewer.dictationSource", dictationSource_);
            // The key decision takes the new source from the next key on.
            viewer::CaptureDecision::shared().reloadSettings(defaults_);
            if (actions_.log)
                actions_.log("capture: dictation source → " + dictationSource_ + " (from the ribbon)");
            QTimer::singleShot(0, this, [this] { rebuild(); });
        },
        false);
    if (actions_.fullscreen)
        addRow(QStringLiteral("Fullscreen"), actions_.fullscreen, true);
    layout_->addSpacing(2);
    QStringList details;
    if (viewer::absorbing(level_)) {
        details << QStringLiteral("Escape hatch: ") + chord
                << QStringLiteral("Toggle full lock: ") + lockChord;
    }
    // What the key grab takes ("HID": the whole keyboard; "session": the chords it passes on).
    details << (tapPointLabel_ == "HID" ? QStringLiteral("Taking every key: the whole keyboard is grabbed")
            : tapPointLabel_ == "session"
            ? QStringLiteral("Taking only the chords it sends; other keys act here")
            : QStringLiteral("Taking no keys"));
    for (const auto& line : details) {
        auto* label = new QLabel(line, this);
        label->setTextFormat(Qt::PlainText);
        label->setStyleSheet(
            QStringLiteral("color: %1; font-size: %2;").arg(Brand::ink3().name(), panelPointCss(11)));
        layout_->addWidget(label);
    }
}

QPushButton* ImmersionPanel::button(const QString& text) const
{
    for (auto* candidate : findChildren<QPushButton*>()) {
        if (QString(candidate->text()).replace(QStringLiteral("&&"), QStringLiteral("&")) == text)
            return candidate;
    }
    return nullptr;
}

QStringList ImmersionPanel::texts() const
{
    QStringList out;
    for (int i = 0; i < layout_->count(); ++i) {
        auto* item = layout_->itemAt(i);
        if (auto* w = item ? item->widget() : nullptr) {
            if (auto* b = qobject_cast<QPushButton*>(w))
                out << b->text();
            else if (auto* l = qobject_cast<QLabel*>(w))
                out << l->text();
        }
    }
    return out;
}

} // namespace kovra::ui
