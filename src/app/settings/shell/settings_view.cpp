#include "app/settings/shell/settings_view.h"

#include "app/account/account_session.h"
#include "app/host/host_controller.h"
#include "app/rail/rail_tunnel.h"
#include "app/services/launch_at_login.h"
#include "app/settings/chrome/settings_rows.h"
#include "app/settings/shell/settings_shell.h"
#include "app/shell/app_presence.h"
#include "app/shell/brand.h"
#include "app/shell/theme_store.h"
#include "app/viewer/input/capture_decision.h"
#include "app/viewer/input/local_shortcuts.h"
#include "app/viewer/teleport/tarnwell_launcher_mint.h"
#include "app/viewer/teleport/tarnwell_open_windows.h"

#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace kovra::settings {

namespace {

QString textOrEmpty(const std::optional<std::string>& text)
{
    return text ? QString::fromStdString(*text) : QString();
}

} // namespace

std::vector<std::string> keysThatStayRows(const QString& text)
{
    std::vector<std::string> rows;
    for (const QString& piece : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        qsizetype start = 0, end = piece.size();
        const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
        while (start < end && blank(piece[start]))
            ++start;
        while (end > start && blank(piece[end - 1]))
            --end;
        if (end > start)
            rows.push_back(piece.mid(start, end - start).toStdString());
    }
    return rows;
}

SettingsView::SettingsView(SettingsServices services, bool embedded, QWidget* parent)
    : QWidget(parent)
    , services_(std::move(services))
    , embedded_(embedded)
    , tips_(new SettingsTips(this))
    , poll_(new QTimer(this))
{
    setObjectName(QStringLiteral("settingsView"));
    ThemeStore& theme = services_.theme ? *services_.theme : ThemeStore::shared();
    if (!services_.theme)
        services_.theme = &theme;
    const platform::Defaults& d = services_.defaults;

    // The view state starts from the stores.
    {
        QStringList rows;
        for (const std::string& row : viewer::storedKeysThatStayHere(d))
            rows << QString::fromStdString(row);
        state_.keysThatStayHere = rows.join(QStringLiteral(", "));
    }
    state_.defaultQuality = textOrEmpty(d.string("viewer_quality_start"));
    if (state_.defaultQuality.isEmpty())
        state_.defaultQuality = QStringLiteral("autoSharp");
    state_.defaultBudget = int(d.integer("viewer_budget_last"));
    state_.defaultConstantFPS = d.boolValue("viewer_cfps_default");
    if (services_.dictationLine)
        state_.detectedDictation = services_.dictationLine();

    SettingsBlockInputs inputs { .env = { theme, *tips_ },
        .defaults = services_.defaults,
        .host = services_.host,
        .presence = services_.presence,
        .changed = [this] { refresh(); } };
    Binding<QString> pane([this] { return paneRaw(); }, [this](const QString& id) { setPane(id); });
    Binding<QString> query([this] { return state_.query; }, [this](const QString& q) { setQuery(q); });
    root_
        = new SettingsRoot(settingsIAFromRaw(d.string("settings.ia").value_or(std::string(kSearchFirstRaw))),
            std::move(inputs), pane, query, this);
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(root_);

    // The window always wears the dark look, on the brand's ground.
    setAttribute(Qt::WA_StyledBackground, true);
    // Parts inside draw their own grounds; a window around them (the home window) lends none.
    setStyleSheet(QStringLiteral("QWidget { background: transparent; } #settingsView { background: %1; }")
                      .arg(Brand::css(Brand::bg())));
    QPalette dark = palette();
    dark.setColor(QPalette::Window, Qt::transparent); // grounds are drawn by the parts themselves
    dark.setColor(QPalette::Base, Brand::bg());
    dark.setColor(QPalette::WindowText, Brand::ink());
    dark.setColor(QPalette::Text, Brand::ink());
    dark.setColor(QPalette::PlaceholderText, Brand::ink3());
    setPalette(dark);
    if (!embedded_)
        setMinimumSize(720, 480);

    // Every store the record reads redraws the window when it changes.
    connect(&theme, &ThemeStore::schemeIDChanged, this, [this] { refresh(); });
    if (auto* a = services_.account) {
        connect(a, &account::AccountSession::changed, this, [this] { refresh(); });
        connect(a, &account::AccountSession::signInChanged, this, [this] { refresh(); });
        connect(a, &account::AccountSession::overviewChanged, this, [this] { refresh(); });
    }
    if (auto* l = services_.launch)
        connect(l, &LaunchAtLogin::changed, this, [this] { refresh(); });
    if (auto* r = services_.rail)
        connect(r, &rail::RailTunnel::changed, this, [this] { refresh(); });
    if (auto* s = services_.shortcuts)
        connect(s, &KovraShortcuts::changed, this, [this] { refresh(); });
    if (auto* w = services_.openWindows)
        connect(w, &viewer::teleport::TarnwellOpenWindows::entriesChanged, this, [this] { refresh(); });
    if (auto* p = services_.presence)
        connect(p, &AppPresence::presenceChanged, this, [this] { refresh(); });
    if (auto* h = services_.host)
        connect(h, &HostController::stateChanged, this, [this] { refresh(); });
    // Settings other parts write (the updater's status, the plug-in line) send no notice: they are
    // read again every 1.5 s while the window shows.
    poll_->setInterval(1500);
    connect(poll_, &QTimer::timeout, this, [this] { refresh(); });

    refreshNow();
}

SettingsView::~SettingsView() = default;

QSize SettingsView::sizeHint() const
{
    return embedded_ ? QWidget::sizeHint() : QSize(860, 640);
}

QString SettingsView::paneRaw() const
{
    const auto stored = services_.defaults.string("settings.pane");
    return stored ? QString::fromStdString(*stored) : QStringLiteral("account");
}

void SettingsView::setPane(const QString& id)
{
    services_.defaults.setString("settings.pane", id.toStdString());
    refreshNow();
}

void SettingsView::setQuery(const QString& query)
{
    if (state_.query == query)
        return;
    state_.query = query;
    refreshNow();
}

void SettingsView::log(const QString& line) const
{
    if (services_.log)
        services_.log(line);
}

void SettingsView::refresh()
{
    if (refreshQueued_)
        return;
    refreshQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        if (refreshQueued_)
            refreshNow();
    });
}

void SettingsView::refreshNow()
{
    refreshQueued_ = false;
    applyChanges();
    root_->render(liveBindings());
}

void SettingsView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous())
        appear();
}

void SettingsView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (event->spontaneous())
        return;
    // The next showing records its pane again.
    paneNoter_.last.reset();
    poll_->stop();
    watched_.reset();
}

void SettingsView::appear()
{
    if (services_.launch)
        services_.launch->refresh();
    const auto places = viewer::teleport::LauncherPlaces::standard();
    state_.mintedIcons.clear();
    for (const auto& launcher : viewer::teleport::TarnwellLauncherMint::list(places)) {
        SettingsBindings::DockIcon icon;
        icon.id = QString::fromStdString(launcher.path.string());
        icon.name = QString::fromStdString(launcher.name);
        if (launcher.bundleID)
            icon.bundleID = QString::fromStdString(*launcher.bundleID);
        icon.remove = [this, launcher, places] {
            const auto failure = viewer::teleport::TarnwellLauncherMint::remove(places, launcher);
            state_.mintFailure
                = failure ? std::optional<QString>(QString::fromStdString(*failure)) : std::nullopt;
            appear();
        };
        state_.mintedIcons.push_back(std::move(icon));
    }
    if (services_.environmentPane) {
        if (const auto pane = services_.environmentPane(); pane && !pane->isEmpty())
            services_.defaults.setString("settings.pane", pane->toStdString());
    }
    if (services_.dictationLine)
        state_.detectedDictation = services_.dictationLine();
    // The account overview is asked for each time the window shows (at most every 300 s).
    if (auto* a = services_.account) {
        auto fetching = a->refreshOverview(false);
        (void)fetching;
    }
    noteSettingsPane();
    refreshUsage();
    poll_->start();
    // Values as they stand now: change handlers run only for later changes.
    watched_.reset();
    refreshNow();
}

void SettingsView::noteSettingsPane()
{
    const QString id = SettingsSection::resolve(paneRaw(), SettingsSection::byTask()).idString();
    if (paneNoter_.last == id)
        return;
    paneNoter_.last = id;
    if (services_.recordUsage)
        services_.recordUsage("settings.pane." + id.toStdString());
}

void SettingsView::refreshUsage()
{
    if (!services_.usageSummary)
        return;
    QPointer<SettingsView> self(this);
    services_.usageSummary([self](const UsageSummary& summary) {
        if (!self)
            return;
        self->state_.usageSummary = summary;
        self->refresh();
    });
}

void SettingsView::applyChanges()
{
    const platform::Defaults& d = services_.defaults;
    Watched now;
    now.plugInScreen = d.boolValue("kmm.plugInScreen.enabled");
    now.defaultQuality = state_.defaultQuality;
    now.defaultBudget = state_.defaultBudget;
    now.defaultConstantFPS = state_.defaultConstantFPS;
    now.captureLevel = textOrEmpty(d.string("viewer.capture.level"));
    now.captureGestures = !d.contains("viewer.capture.gestures") || d.boolValue("viewer.capture.gestures");
    now.dictationSource = textOrEmpty(d.string("viewer.dictationSource"));
    now.keysThatStayHere = state_.keysThatStayHere;
    now.paneRaw = paneRaw();
    if (!isVisible() || !watched_) {
        watched_ = now;
        return;
    }
    const Watched before = *watched_;
    watched_ = now;
    if (before == now)
        return;
    if (now.plugInScreen != before.plugInScreen && services_.applyPlugInScreen)
        services_.applyPlugInScreen();
    if (now.defaultQuality != before.defaultQuality && !now.defaultQuality.isEmpty())
        d.setString("viewer_quality_start", now.defaultQuality.toStdString());
    if (now.defaultBudget != before.defaultBudget)
        d.setInteger("viewer_budget_last", now.defaultBudget);
    if (now.defaultConstantFPS != before.defaultConstantFPS)
        d.setBool("viewer_cfps_default", now.defaultConstantFPS);
    if (now.captureLevel != before.captureLevel && services_.applyCaptureLevel)
        services_.applyCaptureLevel(now.captureLevel);
    if (now.captureGestures != before.captureGestures) {
        d.setBool("viewer.capture.gestures", now.captureGestures);
        if (services_.syncGestures)
            services_.syncGestures();
    }
    if (now.dictationSource != before.dictationSource)
        log(QStringLiteral("capture: dictation source \u2192 ") + now.dictationSource);
    if (now.keysThatStayHere != before.keysThatStayHere) {
        const auto rows = keysThatStayRows(now.keysThatStayHere);
        QStringList list;
        for (const auto& r : rows)
            list << QString::fromStdString(r);
        d.setValue("viewer.keysThatStayHere", list);
        const int kept = services_.applyKeysThatStayHere ? services_.applyKeysThatStayHere(rows) : 0;
        log(QStringLiteral("capture: keys that stay on this computer \u2192 %1 added (plus the dictation key, always)")
                .arg(kept));
    }
    if (now.paneRaw != before.paneRaw) {
        noteSettingsPane();
        refreshUsage();
    }
}

} // namespace kovra::settings
