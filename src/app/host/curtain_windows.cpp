#include "app/host/curtain_windows.h"

#include "app/host/curtain_keys.h"
#include "app/shell/platform_words.h"
#include "app/shell/shown_texts.h"
#include "engine/access/kovra_lock_bridge.h"
#include "engine/displays/curtain.h"
#include "engine/log/engine_log.h"
#include "engine/streamer/capture_exclusions.h"
#include "parlane/support/continuation.h"
#include "platform/mac_key_codes.h"
#include "platform/posted_event_ledger.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include <algorithm>

namespace kovra {

namespace {

constexpr int kRaiseEveryMs = 500;
constexpr int kBeatEveryMs = 1000;

const QColor accent = QColor::fromRgbF(0.62f, 0.55f, 1.0f, 1.0f);

QColor white(float level, float alpha = 1.0f)
{
    return QColor::fromRgbF(level, level, level, alpha);
}

QFont systemFont(int pixels, QFont::Weight weight)
{
    QFont font = QGuiApplication::font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

constexpr qreal kSideMargin = 32;

// Draws a line whose bottom edge sits at `upY` in bottom-up coordinates, centred across the
// window's `width`, wrapped within its side margins where it is wider (a small or scaled screen),
// the lines it wraps onto below it. Returns it as painted, for the screen checks; `grown` gets how
// much taller than one line it is.
PaintedText drawCentred(QPainter& p, const QString& text, const QFont& font, const QColor& colour,
    qreal width, qreal upY, qreal height, qreal& grown)
{
    p.setFont(font);
    p.setPen(colour);
    const QFontMetricsF metrics(font);
    const qreal top = height - upY - metrics.height();
    const qreal room = std::max<qreal>(1, width - 2 * kSideMargin);
    const int flags = Qt::AlignHCenter | Qt::AlignBottom | Qt::TextWordWrap;
    const qreal needed = metrics.boundingRect(QRectF(0, 0, room, 1e6), flags, text).height();
    grown = std::max<qreal>(0, needed - metrics.height());
    return drawNotedText(p, QRectF(kSideMargin, top, room, metrics.height() + grown), flags, text);
}

// Whether the Esc press now in hand was posted by this host's injector for the remote operator.
bool escPostedForRemote()
{
    static const auto esc = platform::macKeyRow(53);
    if (!esc)
        return false;
    const auto marker = platform::PostedEventLedger::shared().claim(platform::LedgerKind::keyPress,
        esc->xKeycode, platform::PostedEventLedger::Clock::now(), platform::LedgerReader::keyGrab);
    return marker && KovraLockBridge::remoteMarkers().count(*marker) > 0;
}

} // namespace

CurtainWindow::CurtainWindow(QScreen* screen, std::string operatorName)
    : ScreenCoverWindow(screen, Qt::black, true)
    , operatorName_(std::move(operatorName))
{
    setWindowTitle(QStringLiteral("Kovra Curtain"));
}

void CurtainWindow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    const qreal h = height();
    p.fillRect(rect(), Qt::black);
    const qreal mx = width() / 2.0;
    const qreal my = h / 2.0;

    QFont mark = systemFont(13, QFont::Black);
    mark.setLetterSpacing(QFont::AbsoluteSpacing, 6.0);
    // What the curtain says, where and in which pen, for the screen checks.
    std::vector<PaintedText> noted;
    qreal grown = 0;
    noted.push_back(drawCentred(p, QStringLiteral("KOVRA"), mark, accent, width(), my + 118, h, grown));
    QColor rule = accent;
    rule.setAlphaF(0.45f);
    p.fillRect(QRectF(mx - 26, h - (my + 108) - 1, 52, 1), rule);

    struct Line {
        QString text;
        int size;
        QColor colour;
    };
    const QString who = QString::fromStdString(Curtain::humanize(operatorName_));
    const Line lines[] = {
        { QStringLiteral("This computer's screen is hidden"), 34, white(0.97f) },
        { who + QStringLiteral(" is working on it remotely. Nothing is wrong with the computer."), 16,
            white(0.62f) },
        { QString(), 10, Qt::transparent },
        { QStringLiteral("Press  Esc  on this computer to show the screen again"), 17, accent },
        { QStringLiteral("(or  Ctrl+Alt+Shift+C  if something else is using Esc)"), 12, white(0.5f) },
    };
    qreal y = my + 52;
    for (const Line& line : lines) {
        if (line.text.isEmpty()) {
            y -= line.size + 10;
            continue;
        }
        noted.push_back(drawCentred(p, platformText(line.text, { who }),
            systemFont(line.size, line.size > 20 ? QFont::DemiBold : QFont::Normal), line.colour, width(), y,
            h, grown));
        y -= line.size + 18 + grown; // the lines below move down by what this one wrapped onto
    }
    notePaintedTexts(this, noted);
}

CurtainWindows::CurtainWindows(QObject* parent)
    : QObject(parent)
{
    raiser_.setInterval(kRaiseEveryMs);
    connect(&raiser_, &QTimer::timeout, this, [this] {
        // The host lock's covers keep the top while the lock is up; the curtain waits beneath.
        if (KovraLockBridge::isEngaged())
            return;
        for (const auto& window : windows_)
            if (window)
                window->raise();
    });
    heartbeat_.setInterval(kBeatEveryMs);
    connect(&heartbeat_, &QTimer::timeout, this, [this] {
        if (grab_)
            grab_->heartbeat();
    });
}

CurtainWindows::~CurtainWindows()
{
    hide();
}

int CurtainWindows::show(const std::string& operatorName)
{
    // The new windows are in front before the old ones go: no screen is left uncovered.
    std::vector<QPointer<CurtainWindow>> old = std::move(windows_);
    windows_.clear();
    for (QScreen* screen : QGuiApplication::screens()) {
        QPointer<CurtainWindow> window = new CurtainWindow(screen, operatorName);
        window->show();
        window->raise();
        windows_.push_back(window);
    }
    closeWindows(old);
    CaptureExclusions::set(CaptureExclusions::Owner::curtain, windowIDs());
    raiser_.start();
    if (!grab_)
        startKeyWatch();
    return int(windows_.size());
}

void CurtainWindows::startKeyWatch()
{
    // Runs on the grab's thread: the decision, and a lift handed to the main loop.
    auto decide = [](const platform::GrabbedKey& key) {
        const bool esc = key.type == platform::InputEventType::keyDown && key.macCode == 53;
        const CurtainKeyDecision decision = curtainKeyDecision(key, esc && escPostedForRemote());
        if (!decision.lift)
            return platform::GrabVerdict::passLocally;
        parlane::Executor::main().post([reason = decision.reason] { Curtain::shared().drop(reason); });
        return platform::GrabVerdict::swallow;
    };
    auto notify = [](const platform::KeyGrabNotice& notice) {
        if (notice.kind == platform::KeyGrabNotice::Kind::refused)
            kovra::log("[curtain] no local escape: " + notice.detail);
    };
    grab_ = platform::KeyGrab::startX11(
        {}, decide, notify, { std::chrono::milliseconds(3000), "kovra.curtain" });
    if (!grab_) {
        kovra::log("[curtain] no local escape: the keyboard cannot be watched");
        return;
    }
    grab_->heartbeat();
    grab_->request(platform::KeyGrabMode::chords, curtainKeyChords());
    heartbeat_.start();
}

void CurtainWindows::hide()
{
    raiser_.stop();
    heartbeat_.stop();
    grab_.reset(); // lets the keys go and joins the watch's thread
    closeWindows(windows_);
    CaptureExclusions::set(CaptureExclusions::Owner::curtain, {});
}

void CurtainWindows::closeWindows(std::vector<QPointer<CurtainWindow>>& windows)
{
    for (auto& window : windows)
        if (window) {
            window->hide();
            delete window.data();
        }
    windows.clear();
}

std::set<uint32_t> CurtainWindows::windowIDs() const
{
    std::set<uint32_t> ids;
    for (const auto& window : windows_)
        if (window)
            ids.insert(uint32_t(window->winId()));
    return ids;
}

bool CurtainWindows::watchingKeys() const
{
    return grab_ && grab_->heldMode() == platform::KeyGrabMode::chords;
}

CurtainWindows* installCurtainWindows()
{
    QPointer<CurtainWindows> windows = new CurtainWindows(qApp);
    // The curtain's callers are on the main loop; a call from elsewhere is handed to it.
    const auto onMain = [] { return parlane::Executor::main().isCurrent(); };
    Curtain::Presenter presenter;
    presenter.show = [windows, onMain](const std::string& name) {
        if (onMain())
            return windows ? windows->show(name) : 0;
        parlane::Executor::main().post([windows, name] { windows ? void(windows->show(name)) : void(); });
        return int(QGuiApplication::screens().size());
    };
    presenter.hide = [windows, onMain] {
        if (onMain()) {
            if (windows)
                windows->hide();
            return;
        }
        parlane::Executor::main().post([windows] { windows ? windows->hide() : void(); });
    };
    Curtain::shared().setPresenter(std::move(presenter));
    return windows.data();
}

} // namespace kovra
