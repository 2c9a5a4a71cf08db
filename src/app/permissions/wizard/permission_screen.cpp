#include "app/permissions/wizard/permission_screen.h"

#include "app/host/permission_probes.h"
#include "app/permissions/legacy_repair.h"
#include "app/permissions/settings_refresh.h"
#include "app/permissions/wizard/flow_canvas.h"
#include "app/permissions/wizard/wizard_text.h"
#include "app/permissions/wizard/wizard_widgets.h"
#include "app/shell/platform_words.h"
#include "app/shell/reduce_motion.h"

#include <QBoxLayout>
#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>

#include <cmath>
#include <cstring>

namespace kovra {

namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

const char* const kQuitAndReopen = "Restart Kovra"; // the link that relaunches the app

// A picture scaled to fit 138 pt high (its own width to height), clipped to a rounded rectangle
// with a thin border.
class DialogPicture : public QWidget {
public:
    DialogPicture(QImage image, QColor border, QWidget* parent)
        : QWidget(parent)
        , image_(std::move(image))
        , border_(border)
    {
        const double w = image_.height() > 0 ? 138.0 * image_.width() / image_.height() : 298.08;
        setFixedSize(static_cast<int>(std::round(w)), 138);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 9, 9);
        painter.setClipPath(clip);
        if (!image_.isNull()) {
            QSizeF fitted = QSizeF(image_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
            const QRectF target((width() - fitted.width()) / 2, (height() - fitted.height()) / 2,
                fitted.width(), fitted.height());
            painter.drawImage(target, image_);
        }
        painter.setClipping(false);
        painter.setPen(QPen(border_, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8.5, 8.5);
    }

private:
    QImage image_;
    QColor border_;
};

// A row of a symbol (top-aligned, `drop` below the top) and a wrapped text.
QHBoxLayout* symbolRow(QWidget* parent, WizardSymbol symbol, double points, const QColor& symbolColour,
    WizardText* text, int spacing, int drop = 0, Qt::Alignment align = Qt::AlignTop)
{
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, drop, 0, 0);
    column->addWidget(
        new SymbolGlyph(symbol, points, symbolColour, parent), 0, align & Qt::AlignVertical_Mask);
    row->addLayout(column);
    row->addWidget(text, 1, align);
    return row;
}

QWidget* panelWith(QLayout* content, double radius, std::optional<QColor> fill, std::optional<QColor> border,
    int padding, QWidget* parent)
{
    auto* panel = new WizardPanel(radius, fill, border, parent);
    content->setContentsMargins(padding, padding, padding, padding);
    panel->setLayout(content);
    return panel;
}

WizardText* text(QWidget* parent, const std::string& content, double points, const QColor& colour,
    QFont::Weight weight = QFont::Normal)
{
    return new WizardText(q(content), wizardFont(points, weight), colour, Qt::AlignLeft, parent);
}

// Empties a page part: its layout's items (nested layouts with them) and its child widgets.
void clearLayout(QLayout* layout, QWidget* owner)
{
    while (QLayoutItem* item = layout->takeAt(0))
        delete item;
    qDeleteAll(owner->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
}

std::string runningBundlePath()
{
    return AppIdentity::current().bundlePath.string();
}

} // namespace

// ---- waiting arc

WaitingArc::WaitingArc(const QColor& colour, QWidget* parent)
    : QWidget(parent)
    , colour_(colour)
    , startedAt_(diagramClock())
    , reduceMotion_(ui::reduceMotion())
{
    setFixedSize(13, 13);
    timer_.setInterval(FlowCanvas::frameIntervalMs);
    connect(&timer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    new VQOnScreenProbe(this, [this](bool on) {
        if (on && !reduceMotion_)
            timer_.start();
        else
            timer_.stop();
    });
}

void WaitingArc::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double turn = reduceMotion_ ? 0.0 : std::fmod((diagramClock() - startedAt_) / 0.9, 1.0);
    painter.translate(width() / 2.0, height() / 2.0);
    painter.rotate(turn * 360.0);
    painter.setPen(QPen(colour_, 2, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin));
    painter.setBrush(Qt::NoBrush);
    const QRectF circle(-5.5, -5.5, 11, 11);
    // From 0.12 to 0.82 of the outline, clockwise from three o'clock.
    painter.drawArc(circle, static_cast<int>(-0.12 * 360 * 16), static_cast<int>(-0.70 * 360 * 16));
}

// ---- page

double PermissionScreen::widestLabelWidth(const std::string& paneTitle)
{
    const QFontMetricsF metrics(wizardFont(13.5, QFont::DemiBold));
    double widest = 0;
    for (const std::string& label :
        { "Check " + paneTitle, std::string("Waiting for the X server"), std::string("Continue") })
        widest = std::max(widest, metrics.horizontalAdvance(platformText(q(label))));
    return 26 + std::ceil(widest);
}

PermissionScreen::PermissionScreen(Inputs inputs, QWidget* parent)
    : QWidget(parent)
    , inputs_(std::move(inputs))
{
    setObjectName(q("kovra.wizard.permission." + inputs_.permission.id));
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    const VQResolvedBrand brand(inputs_.brand, inputs_.isDark);

    hasDialogImage_ = inputs_.permission.dialogImageName
        && VQPermission::resolveDialogImage(*inputs_.permission.dialogImageName, inputs_.isDark).has_value();
    auto* stepRow = new QHBoxLayout;
    stepRow->setContentsMargins(28, 18, 28, 10);
    state_ = readState();
    auto* step = text(this, state_.stepText(), 11, brand.inkMuted, QFont::Medium);
    step->setObjectName(QStringLiteral("step"));
    stepRow->addWidget(step);
    stepRow->addStretch(1);
    page->addLayout(stepRow);

    if (inputs_.permission.hero) {
        heroBox_ = new QVBoxLayout;
        page->addLayout(heroBox_);
        buildHero();
    }

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("body"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setAutoFillBackground(false);
    body_ = new QWidget;
    body_->setAutoFillBackground(false);
    bodyLayout_ = new QVBoxLayout(body_);
    bodyLayout_->setContentsMargins(28, 4, 28, 0);
    bodyLayout_->setSpacing(0);
    scroll_->setWidget(body_);
    body_->setAutoFillBackground(false); // the scroll area turned it on: the page's ground shows through
    page->addWidget(scroll_, 1);

    actions_ = new QWidget(this);
    actions_->setObjectName(QStringLiteral("actions"));
    actionsLayout_ = new QVBoxLayout(actions_);
    actionsLayout_->setContentsMargins(28, 12, 28, 24);
    actionsLayout_->setSpacing(10);
    page->addWidget(actions_);

    waitTicker_.setInterval(1000);
    waitTicker_.setTimerType(Qt::PreciseTimer);
    connect(&waitTicker_, &QTimer::timeout, this, &PermissionScreen::waitTick);
    waitTicker_.start();
    if (brand.mark)
        delete brand.mark; // the header makes its own (only when the page has no drawing)
    rebuild();
}

void PermissionScreen::buildHero()
{
    if (!heroBox_)
        return;
    delete hero_;
    hero_ = inputs_.permission.hero(inputs_.isDark);
    if (!hero_)
        return;
    // A diagram's own bleed is the 10 pt below it.
    heroBox_->setContentsMargins(28, 0, 28, qobject_cast<FlowCanvas*>(hero_) ? 0 : 10);
    hero_->setParent(this);
    hero_->setObjectName(QStringLiteral("hero"));
    heroBox_->addWidget(hero_);
    hero_->show();
}

void PermissionScreen::restyle()
{
    buildHero();
    built_ = false;
    rebuild();
}

PermissionScreen::~PermissionScreen()
{
    if (VQPermissionPageCompanion::hide)
        VQPermissionPageCompanion::hide(inputs_.permission.id);
}

PermissionPageState PermissionScreen::readState() const
{
    PermissionPageState s = state_;
    const auto& in = inputs_;
    s.productName = in.product.name;
    s.bundleDisplayName = in.product.bundleDisplayName();
    s.permission = in.permission;
    s.index = in.index;
    s.total = in.total;
    s.isGranted = in.isGranted;
    s.isTickedDead = in.isTickedDead;
    s.forcedDidAsk = in.forcedDidAsk;
    s.forcedRelaunched = in.forcedRelaunched;
    s.forcedLegacyNotice = in.forcedLegacyNotice;
    s.relaunchTried = vqStore().boolValue(PermissionPageState::relaunchTriedKey + in.permission.id);
    s.service = VQLegacyIdentityRepair::tccService(in.permission.settingsURL);
    s.clearedServices = VQLegacyIdentityRepair::clearedServices;
    s.wouldQuitNow = VQSystemSettingsRefresh::wouldQuitNow(in.product);
    s.restartedAt = VQSystemSettingsRefresh::restartedAt;
    s.plusLine = VQPermissionPageCompanion::plusLine
        ? VQPermissionPageCompanion::plusLine(in.permission, runningBundlePath())
        : std::nullopt;
    s.twinNames = VQBundleTwins::names(in.product.name);
    s.listedNames = VQBundleTwins::listedNames(AppIdentity::current().bundlePath);
    s.paneTitle = in.permission.paneTitle();
    s.hasDialogImage = hasDialogImage_;
    s.hasFreshHook = static_cast<bool>(VQPermissionWizard::freshProcessGrants);
    return s;
}

void PermissionScreen::setReading(bool isGranted, bool isTickedDead)
{
    const bool arrived = built_ && isGranted && !inputs_.isGranted;
    inputs_.isGranted = isGranted;
    inputs_.isTickedDead = isTickedDead;
    if (arrived && VQPermissionPageCompanion::confirm)
        VQPermissionPageCompanion::confirm(inputs_.permission.id);
    rebuild();
}

std::string PermissionScreen::renderKey(const PermissionPageState& s) const
{
    std::string key;
    auto add = [&key](const std::string& part) { key += part + '\x1f'; };
    add(s.primaryLabel());
    add(s.isWaiting() ? "w" : "-");
    add(s.statusText());
    add(std::to_string(static_cast<int>(s.status())));
    add(s.isGranted ? "g" : "-");
    add(s.isTickedDead ? "t" : "-");
    add(s.legacyNotice().value_or("-"));
    add(s.guidanceRestartLine().value_or("-"));
    add(s.rowNote().value_or("-"));
    add(s.repairAdvice());
    add(s.showsQuitAndReopen() ? "q" : "-");
    add(s.hasDialogImage ? "i" : "-");
    add(s.showsDragGuide() ? "d" : "-");
    add(s.paneTitle);
    return key;
}

void PermissionScreen::rebuild()
{
    state_ = readState();
    const std::string key = renderKey(state_);
    if (built_ && key == lastKey_)
        return;
    lastKey_ = key;
    built_ = true;
    const int scrolled = scroll_->verticalScrollBar()->value();
    VQResolvedBrand brand(inputs_.brand, inputs_.isDark);
    buildBody(state_, brand);
    buildActions(state_, brand);
    if (brand.mark && !brand.mark->parent())
        delete brand.mark;
    scroll_->verticalScrollBar()->setValue(scrolled);
}

void PermissionScreen::buildBody(const PermissionPageState& s, const VQResolvedBrand& b)
{
    clearLayout(bodyLayout_, body_);
    const VQPermission& p = s.permission;

    // Header.
    auto* header = new QWidget(body_);
    header->setObjectName(QStringLiteral("header"));
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(0, 0, 0, 18);
    headerColumn->setSpacing(12);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(10);
    if (!p.hero && b.mark) {
        placeMark(b.mark, 26);
        b.mark->setParent(header);
        b.mark->setObjectName(QStringLiteral("mark"));
        titleRow->addWidget(b.mark, 0, Qt::AlignVCenter);
    }
    auto* title = text(header, p.title, 23, b.ink, QFont::DemiBold);
    title->setObjectName(QStringLiteral("title"));
    title->setSingleLine(true);
    titleRow->addWidget(title, 0, Qt::AlignVCenter);
    if (s.isGranted) {
        auto* badge = new WizardCapsule(QStringLiteral("Granted"), wizardFont(11.5, QFont::DemiBold),
            b.accentText, withOpacity(b.accent, 0.12), 8, 3, WizardSymbol::checkCircleFill, header);
        badge->setObjectName(QStringLiteral("granted"));
        titleRow->addWidget(badge, 0, Qt::AlignVCenter);
    } else if (p.isOptional) {
        auto* tag = new WizardCapsule(
            QStringLiteral("Optional"), wizardFont(10.5, QFont::Medium), b.tagInk, b.tag, 7, 2.5, {}, header);
        tag->setObjectName(QStringLiteral("optional"));
        titleRow->addWidget(tag, 0, Qt::AlignVCenter);
    }
    titleRow->addStretch(1);
    headerColumn->addLayout(titleRow);
    auto* benefit = text(header, p.benefit, 14, b.inkMuted);
    benefit->setObjectName(QStringLiteral("benefit"));
    headerColumn->addWidget(benefit);
    bodyLayout_->addWidget(header);

    // Bullets.
    auto* bullets = new QWidget(body_);
    bullets->setObjectName(QStringLiteral("bullets"));
    auto* bulletColumn = new QVBoxLayout(bullets);
    bulletColumn->setContentsMargins(0, 0, 0, 18);
    bulletColumn->setSpacing(9);
    for (const auto& line : p.bullets) {
        auto* row = new QHBoxLayout;
        row->setSpacing(9);
        auto* dot = new WizardPanel(2.5, b.accentText, std::nullopt, bullets);
        dot->setFixedSize(5, 5);
        auto* dotColumn = new QVBoxLayout;
        dotColumn->setContentsMargins(0, 6, 0, 0);
        dotColumn->addWidget(dot, 0, Qt::AlignTop);
        row->addLayout(dotColumn);
        row->addWidget(text(bullets, line, 13, b.ink), 1, Qt::AlignTop);
        bulletColumn->addLayout(row);
    }
    bodyLayout_->addWidget(bullets);

    // Boundary callout (always).
    auto* boundaryText = text(body_, p.boundary, 12.5, b.ink);
    boundaryText->setObjectName(QStringLiteral("boundaryText"));
    auto* boundary
        = panelWith(symbolRow(body_, WizardSymbol::handRaisedFill, 13, b.accentText, boundaryText, 10, 1), 9,
            withOpacity(b.accent, 0.06), withOpacity(b.accentText, 0.55), 13, body_);
    boundary->setObjectName(QStringLiteral("boundary"));
    bodyLayout_->addWidget(boundary);
    bodyLayout_->addSpacing(18);

    if (!s.isGranted) {
        if (const auto notice = s.legacyNotice()) {
            auto* noticeText = text(body_, *notice, 12.5, b.ink);
            noticeText->setObjectName(QStringLiteral("legacyText"));
            auto* panel
                = panelWith(symbolRow(body_, WizardSymbol::arrowCirclePath, 13, b.accentText, noticeText, 8),
                    10, std::nullopt, withOpacity(b.accentText, 0.55), 12, body_);
            panel->setObjectName(QStringLiteral("legacy"));
            bodyLayout_->addWidget(panel);
            bodyLayout_->addSpacing(12);
        }
        if (s.showsRepairCallout()) {
            auto* column = new QVBoxLayout;
            column->setSpacing(10);
            auto* head
                = text(body_, "Ticked in System Settings, but not working", 13, b.ink, QFont::DemiBold);
            column->addLayout(symbolRow(
                body_, WizardSymbol::warningTriangleFill, 13, b.accentText, head, 8, 0, Qt::AlignVCenter));
            auto* advice = text(body_, s.repairAdvice(), 12.5, b.ink);
            advice->setObjectName(QStringLiteral("repairText"));
            column->addWidget(advice);
            const auto steps = s.repairSteps();
            if (!steps.empty()) {
                auto* list = new QVBoxLayout;
                list->setSpacing(6);
                for (std::size_t i = 0; i < steps.size(); ++i) {
                    auto* row = new QHBoxLayout;
                    row->setSpacing(8);
                    auto* number
                        = text(body_, std::to_string(i + 1) + ".", 12.5, b.accentText, QFont::DemiBold);
                    number->setSingleLine(true);
                    row->addWidget(number, 0, Qt::AlignTop);
                    auto* stepText = text(body_, steps[i], 12.5, b.ink);
                    stepText->setObjectName(QStringLiteral("repairStep"));
                    row->addWidget(stepText, 1, Qt::AlignTop);
                    list->addLayout(row);
                }
                column->addLayout(list);
            }
            auto* panel = panelWith(
                column, 9, withOpacity(b.accent, 0.06), withOpacity(b.accentText, 0.55), 13, body_);
            panel->setObjectName(QStringLiteral("repair"));
            bodyLayout_->addWidget(panel);
            bodyLayout_->addSpacing(16);
        } else {
            auto* guidance = new QWidget(body_);
            guidance->setObjectName(QStringLiteral("guidance"));
            auto* column = new QVBoxLayout(guidance);
            column->setContentsMargins(0, 0, 0, 16);
            column->setSpacing(10);
            if (const auto restart = s.guidanceRestartLine()) {
                auto* line = text(guidance, *restart, 12, b.inkMuted);
                line->setObjectName(QStringLiteral("restartLine"));
                column->addLayout(symbolRow(guidance, WizardSymbol::gearArrows, 12, b.accentText, line, 8));
            }
            if (p.dialogImageName)
                if (auto image = VQPermission::resolveDialogImage(*p.dialogImageName, inputs_.isDark)) {
                    auto* picture = new DialogPicture(*image, withOpacity(b.inkMuted, 0.22), guidance);
                    picture->setObjectName(QStringLiteral("dialog"));
                    column->addWidget(picture, 0, Qt::AlignHCenter);
                }
            if (s.showsRowsBlock()) {
                auto* rows = new QVBoxLayout;
                rows->setContentsMargins(0, 2, 0, 0);
                rows->setSpacing(4);
                if (!s.rowsPlain()) {
                    auto* headline = text(guidance, PermissionPageState::rowsHeadline(p, s.productName), 12,
                        b.ink, QFont::Medium);
                    headline->setObjectName(QStringLiteral("rowsHeadline"));
                    rows->addWidget(headline);
                    for (const auto& entry : p.rowsToTick) {
                        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
                        mono.setPointSizeF(wizardFont(12).pointSizeF());
                        auto* name = new WizardText(q(entry), mono, b.ink, Qt::AlignLeft, guidance);
                        name->setObjectName(QStringLiteral("rowEntry"));
                        rows->addLayout(symbolRow(guidance, WizardSymbol::downloadOnSquare, 11, b.inkMuted,
                            name, 7, 0, Qt::AlignVCenter));
                    }
                }
                if (const auto note = s.rowNote()) {
                    auto* noteText = text(guidance, *note, 11.5, b.inkMuted);
                    noteText->setObjectName(QStringLiteral("rowNote"));
                    rows->addWidget(noteText);
                }
                column->addLayout(rows);
            }
            bodyLayout_->addWidget(guidance);
        }
    }
    bodyLayout_->addStretch(1);
}

void PermissionScreen::buildActions(const PermissionPageState& s, const VQResolvedBrand& b)
{
    clearLayout(actionsLayout_, actions_);

    auto* buttons = new QWidget(actions_);
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    WizardButton::Look look;
    look.font = wizardFont(13.5, QFont::DemiBold);
    look.ink = b.onAccent;
    look.fill = b.accent;
    look.padX = 22;
    look.padY = 0;
    look.radius = 9;
    look.minContentWidth = static_cast<int>(std::ceil(widestLabelWidth(s.paneTitle)));
    look.minimum = QSize(230, 36);
    auto* primary = new WizardButton(q(s.primaryLabel()), look, buttons);
    primary->setObjectName(QStringLiteral("kovra.wizard.primary"));
    primary->setAccessibleName(platformText(q(s.primaryAccessibilityLabel())));
    if (s.isWaiting())
        primary->setLeading(new WaitingArc(b.onAccent));
    connect(primary, &QAbstractButton::clicked, this, &PermissionScreen::primaryAction);
    row->addWidget(primary, 0, Qt::AlignVCenter);
    row->addStretch(1);
    if (!s.isGranted) {
        auto* skip = new WizardLink(q(s.skipLabel()), wizardFont(12.5), b.inkMuted, buttons);
        skip->setObjectName(QStringLiteral("kovra.wizard.skip"));
        connect(skip, &QAbstractButton::clicked, this, [this] {
            if (inputs_.onSkip)
                inputs_.onSkip();
        });
        row->addWidget(skip, 0, Qt::AlignVCenter);
    }
    actionsLayout_->addWidget(buttons);

    const auto status = s.status();
    const QColor colour = status == PermissionPageState::Status::granted ? b.accentText : b.inkMuted;
    auto* line = new WizardText(q(s.statusText()), wizardFont(12), colour, Qt::AlignLeft, actions_);
    line->setObjectName(QStringLiteral("kovra.wizard.status"));
    line->setMinimumHeight(50);
    line->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    if (status == PermissionPageState::Status::waiting && s.showsQuitAndReopen()) {
        const QString all = line->text();
        QFont linkFont = wizardFont(12, QFont::Medium);
        linkFont.setUnderline(true);
        const int at = static_cast<int>(all.lastIndexOf(QLatin1String(kQuitAndReopen)));
        QPointer<PermissionScreen> self(this);
        line->setLink(at, static_cast<int>(std::strlen(kQuitAndReopen)), linkFont, b.accentText, [self] {
            if (self)
                VQPermissionWizard::relaunchApp(false);
        });
    }
    actionsLayout_->addWidget(line);

    if (s.showsDragGuide() && VQPermissionPageCompanion::dragGuide)
        if (QWidget* guide = VQPermissionPageCompanion::dragGuide(b, s.productName)) {
            guide->setParent(actions_);
            actionsLayout_->addWidget(guide);
        }
}

void PermissionScreen::primaryAction()
{
    const PermissionPageState s = readState();
    switch (s.press()) {
    case PermissionPageState::Press::continueOn:
        if (inputs_.onContinue)
            inputs_.onContinue();
        return;
    case PermissionPageState::Press::relaunch:
        vqStore().setBool(PermissionPageState::relaunchTriedKey + inputs_.permission.id, true);
        VQPermissionWizard::relaunchApp(false);
        return;
    case PermissionPageState::Press::openPane:
        break;
    }
    state_.didAskState = true;
    const VQPermission& p = inputs_.permission;
    const bool acc = p.settingsURL == VQPermissionProbes::Pane::accessibility;
    const bool inputMonitoringMissing
        = acc && VQPermissionProbes::listenEventDenied() && VQPermissionProbes::accessibility();
    if (p.request && !inputMonitoringMissing)
        p.request();
    const std::string target
        = inputMonitoringMissing ? VQPermissionProbes::Pane::inputMonitoring : p.settingsURL;
    QPointer<PermissionScreen> self(this);
    VQSystemSettingsRefresh::open(target, inputs_.product, [self] {
        if (self)
            self->afterPaneOpened();
    });
    rebuild();
}

void PermissionScreen::afterPaneOpened()
{
    const VQPermission& p = inputs_.permission;
    if (VQPermissionPageCompanion::isDragCapable && VQPermissionPageCompanion::isDragCapable(p)) {
        if (VQPermissionPageCompanion::showManualAdd)
            VQPermissionPageCompanion::showManualAdd(p);
        return;
    }
    if (p.requiresManualDrag) {
        // No file manager selects one file portably: its folder opens, with the app in it.
        VQPermissionProbes::desktop()->open(AppIdentity::current().bundlePath.parent_path());
    }
}

void PermissionScreen::waitTick()
{
    if (!readState().tickCounts())
        return;
    ++state_.waitedSeconds;
    checkFreshProcess();
    rebuild();
}

void PermissionScreen::checkFreshProcess()
{
    if (!readState().freshCheckDue())
        return;
    state_.freshInFlight = true;
    auto ask = VQPermissionWizard::freshProcessGrants;
    const bool grantedAtStart = inputs_.isGranted;
    const std::string id = inputs_.permission.id;
    QPointer<PermissionScreen> self(this);
    VQPermissionWizard::world().background([ask, self, grantedAtStart, id] {
        auto answer = ask();
        VQPermissionWizard::world().onMain([self, answer, grantedAtStart, id] {
            if (!self)
                return;
            self->state_.freshInFlight = false;
            if (!answer || answer->empty() || grantedAtStart || self->inputs_.isGranted)
                return;
            const auto found = answer->find(id);
            if (found == answer->end() || !found->second)
                return;
            self->state_.restarting = true;
            self->rebuild();
            if (!VQPermissionWizard::restartOrPresent({ id }, answer, false)) {
                if (self) {
                    self->state_.restarting = false;
                    self->rebuild();
                }
            }
        });
    });
}

} // namespace kovra
