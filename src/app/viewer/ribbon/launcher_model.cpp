#include "app/viewer/ribbon/launcher_model.h"

#include "app/viewer/ribbon/kovra_lock_offer.h"
#include "app/viewer/ribbon/ribbon_composer.h"

#include <QString>

#include <algorithm>
#include <map>

namespace kovra::viewer {

namespace {

LauncherRow launcherCommand(std::string id, std::string label, std::string detail, std::string symbol,
    bool running, std::function<void()> run)
{
    LauncherRow row;
    row.id = std::move(id);
    row.label = std::move(label);
    row.detail = std::move(detail);
    row.symbol = std::move(symbol);
    row.running = running;
    row.run = std::move(run);
    return row;
}

std::string launcherLower(const std::string& s)
{
    return QString::fromStdString(s).toLower().toStdString();
}

} // namespace

LauncherModel::LauncherModel(Setup setup)
    : setup_(std::move(setup))
{
    usageNow_ = setup_.now ? setup_.now() : 0;
}

bool LauncherModel::showHealthStrip() const
{
    return setup_.defaults.boolValue(healthKey);
}

double LauncherModel::launcherWidth() const
{
    return setup_.defaults.contains(widthKey) ? setup_.defaults.doubleValue(widthKey) : 340;
}

double LauncherModel::launcherHeight() const
{
    return setup_.defaults.contains(heightKey) ? setup_.defaults.doubleValue(heightKey) : 320;
}

void LauncherModel::resizeTo(double width, double height)
{
    setup_.defaults.setDouble(widthKey, std::clamp(width, 300.0, 900.0));
    setup_.defaults.setDouble(heightKey, std::clamp(height, 160.0, 900.0));
}

void LauncherModel::resetSize()
{
    setup_.defaults.setDouble(widthKey, 340);
    setup_.defaults.setDouble(heightKey, 320);
}

std::vector<LauncherRow> LauncherModel::commands() const
{
    const RibbonFacts f = setup_.facts ? setup_.facts() : RibbonFacts {};
    const auto& a = setup_.actions;
    const std::string& d = setup_.deviceName;
    const bool fast = f.quality == "fast";
    auto call = [](auto fn) {
        return [fn] {
            if (fn)
                fn();
        };
    };
    auto quality = [set = a.setQuality](std::string tier) {
        return [set, tier] {
            if (set)
                set(tier);
        };
    };
    std::vector<LauncherRow> rows;
    rows.push_back(launcherCommand("control", "Toggle control", "drive " + d + ", or look only",
        "cursorarrow", false, call(a.toggleControl)));
    rows.push_back(launcherCommand("clipboard", "Send clipboard", "put this computer's clipboard there",
        "doc.on.clipboard", false, call(a.sendClipboard)));
    rows.push_back(
        launcherCommand("fullscreen", "Full screen", "run again or press ⌃⌘F to leave; Esc goes to " + d,
            "arrow.up.left.and.arrow.down.right", false, call(a.toggleFullscreen)));
    rows.push_back(launcherCommand("faster", fast ? "Faster mode: on" : "Faster mode",
        fast ? "back to the sharper tier" : "Low Bandwidth tier: speed and feel over sharpness", "hare", fast,
        [set = a.setQuality, faster = setup_.services.toggleFaster, q = f.quality] {
            if (set && faster)
                set(faster(q));
        }));
    rows.push_back(launcherCommand("quality-full", "Stream Quality: Sharpest", "native sharpness, slowest",
        "sparkles", f.quality == "full", quality("full")));
    rows.push_back(launcherCommand("quality-balanced", "Stream Quality: Balanced", "1920 long edge",
        "scale.3d", f.quality == "balanced", quality("balanced")));
    rows.push_back(launcherCommand("quality-fast", "Stream Quality: Low Bandwidth",
        "1280 long edge, fewer bits to carry", "hare.fill", fast, quality("fast")));
    const bool health = showHealthStrip();
    rows.push_back(launcherCommand("health", health ? "Session health: on" : "Session health",
        health ? "hide the decode/encode/network strip" : "show the decode/encode/network strip",
        "waveform.path.ecg", health,
        [defaults = setup_.defaults, health] { defaults.setBool(healthKey, !health); }));
    // Kovra Lock and its release, as the Session menu offers them.
    if (const auto lock = KovraLockOffer::offer(d, f.hostKovraLocked, f.holdsFloor, f.floorHeldBySomeone))
        rows.push_back(launcherCommand(lock->release ? "kovraLockOff" : "kovraLock", lock->title,
            lock->release ? "show " + d + "'s screen to the people at it again"
                          : "cover " + d + "'s screen and keyboard; you keep seeing and driving it",
            lock->release ? "lock.open.fill" : "lock.fill", lock->release,
            [inject = setup_.services.menuInject, messages = lock->messages] {
                for (const auto& message : messages)
                    if (inject)
                        inject(message);
            }));
    // The bar's item by its own words, which Settings names for it.
    if (setup_.bringsWindows)
        rows.push_back(launcherCommand("tarnwell", "Bring a Window Over",
            "open one of " + d + "'s windows here, as a window of its own", "macwindow.on.rectangle", false,
            call(a.openTarnwell)));
    if (f.focusedAppBundle)
        rows.push_back(launcherCommand("wholescreen", "Show the whole screen", "stop showing just one app",
            "macwindow", false, call(a.wholeScreen)));
    if (f.displays.size() >= 2) {
        for (const auto& disp : f.displays) {
            if (f.currentDisplay && *f.currentDisplay == disp.id)
                continue;
            const std::string id = std::to_string(disp.id);
            rows.push_back(launcherCommand("display-" + id, "Switch to screen " + id,
                std::to_string(disp.w) + "×" + std::to_string(disp.h) + (disp.main ? " (main)" : ""),
                "display.2", false, [select = a.selectDisplay, n = disp.id] {
                    if (select)
                        select(n);
                }));
        }
    }
    return rows;
}

std::vector<LauncherRow> LauncherModel::apps() const
{
    const RibbonFacts f = setup_.facts ? setup_.facts() : RibbonFacts {};
    const auto& a = setup_.actions;
    std::vector<LauncherRow> rows;
    for (const auto& app : f.launcherApps) {
        LauncherRow row;
        row.id = "app-" + app.name;
        row.label = app.name;
        const bool narrowed = !app.bundle.empty() && f.focusedAppBundle && app.bundle == *f.focusedAppBundle;
        row.detail = narrowed ? "showing only this"
            : app.running     ? "open on " + setup_.deviceName + " · running"
                              : "open on " + setup_.deviceName;
        row.symbol = "app.dashed";
        row.hasIcon = f.appsWithIcons.contains(launcherLower(app.name));
        row.running = app.running;
        row.run = [launch = a.launchApp, name = app.name] {
            if (launch)
                launch(name);
        };
        if (!app.bundle.empty())
            row.secondary = [focus = a.focusApp, target = HostApp { app.name, app.bundle }] {
                if (focus)
                    focus(target);
            };
        row.secondaryHelp
            = "Show only this app in the picture. " + setup_.deviceName + " itself is not touched.";
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<LauncherRow> LauncherModel::results() const
{
    std::vector<LauncherRow> all = apps();
    for (auto& row : commands())
        all.push_back(std::move(row));
    std::map<std::string, const LauncherRow*> index;
    std::vector<RibbonComposer::LauncherRowKey> keys;
    std::set<std::string> running;
    for (const auto& row : all) {
        index.emplace(row.id, &row);
        keys.push_back({ row.id, row.label, row.detail });
        if (row.running)
            running.insert(row.id);
    }
    std::vector<LauncherRow> out;
    for (const auto& id : RibbonComposer::launcherOrder(query_, keys, favorites_, usage_, usageNow_, running))
        if (const auto hit = index.find(id); hit != index.end())
            out.push_back(*hit->second);
    return out;
}

void LauncherModel::setQuery(const std::string& query)
{
    query_ = query;
    selection_ = 0;
    fetchVisibleIcons();
}

void LauncherModel::setSelection(int index)
{
    selection_ = index;
    fetchVisibleIcons();
}

std::string LauncherModel::favoritesDevice() const
{
    const RibbonFacts f = setup_.facts ? setup_.facts() : RibbonFacts {};
    return f.activeDeviceId && !f.activeDeviceId->empty() ? *f.activeDeviceId : setup_.deviceName;
}

void LauncherModel::loadFavorites()
{
    const std::string device = favoritesDevice();
    favorites_ = setup_.favorites ? setup_.favorites->ids(device) : std::set<std::string> {};
    usage_ = setup_.usage ? setup_.usage->log(device) : UsageLog {};
    usageNow_ = setup_.now ? setup_.now() : 0;
}

void LauncherModel::moveUp()
{
    setSelection(std::max(0, selection_ - 1));
}

void LauncherModel::moveDown()
{
    const int count = static_cast<int>(results().size());
    setSelection(std::min(selection_ + 1, std::max(count - 1, 0)));
}

void LauncherModel::runSelected()
{
    const auto rows = results();
    if (selection_ >= 0 && selection_ < static_cast<int>(rows.size()))
        runRow(rows[static_cast<std::size_t>(selection_)]);
}

bool LauncherModel::runSecondary()
{
    const auto rows = results();
    if (selection_ < 0 || selection_ >= static_cast<int>(rows.size()))
        return false;
    const auto& row = rows[static_cast<std::size_t>(selection_)];
    if (!row.secondary)
        return false;
    runSecondaryRow(row);
    return true;
}

void LauncherModel::runSecondaryRow(const LauncherRow& row)
{
    if (!row.secondary)
        return;
    row.secondary();
    if (setup_.onRun)
        setup_.onRun();
}

bool LauncherModel::toggleSelectedFavorite()
{
    const auto rows = results();
    if (selection_ < 0 || selection_ >= static_cast<int>(rows.size()))
        return false;
    toggleFavorite(rows[static_cast<std::size_t>(selection_)].id);
    return true;
}

void LauncherModel::toggleFavorite(const std::string& id)
{
    std::optional<std::string> kept;
    {
        const auto rows = results();
        if (selection_ >= 0 && selection_ < static_cast<int>(rows.size()))
            kept = rows[static_cast<std::size_t>(selection_)].id;
    }
    if (setup_.favorites)
        setup_.favorites->toggle(id, favoritesDevice());
    loadFavorites();
    if (!kept)
        return;
    const auto rows = results();
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].id == *kept) {
            selection_ = static_cast<int>(i);
            return;
        }
}

void LauncherModel::recordLaunch(const LauncherRow& row)
{
    const std::string device = favoritesDevice();
    if (device.empty() || row.id.empty() || !setup_.usage)
        return;
    const double now = setup_.now ? setup_.now() : 0;
    UsageLog log = setup_.usage->log(device);
    log.record(row.id, now);
    log.recordChoice(query_, row.id, now);
    LauncherUsage::trim(log, now);
    setup_.usage->store(log, device);
}

void LauncherModel::runRow(const LauncherRow& row)
{
    recordLaunch(row);
    if (row.run)
        row.run();
    if (setup_.onRun)
        setup_.onRun();
}

std::vector<std::string> LauncherModel::iconsWanted() const
{
    const auto rows = results();
    if (rows.empty())
        return {};
    const int count = static_cast<int>(rows.size());
    const int sel = std::clamp(selection_, 0, count - 1);
    const int lo = std::max(0, sel - 10);
    const int hi = std::min(count, std::max(sel + 50, 60));
    std::vector<std::string> wanted;
    for (int i = lo; i < hi && wanted.size() < 32; ++i) {
        const auto& row = rows[static_cast<std::size_t>(i)];
        if (row.id.rfind("app-", 0) != 0 || row.hasIcon)
            continue;
        const std::string name = row.id.substr(4);
        if (setup_.iconRequested && setup_.iconRequested->contains(launcherLower(name)))
            continue;
        wanted.push_back(name);
    }
    return wanted;
}

void LauncherModel::fetchVisibleIcons()
{
    const auto wanted = iconsWanted();
    if (wanted.empty())
        return;
    if (setup_.iconRequested)
        for (const auto& name : wanted)
            setup_.iconRequested->insert(launcherLower(name));
    if (setup_.actions.requestIcons)
        setup_.actions.requestIcons(wanted);
}

} // namespace kovra::viewer
