#include "app/ui/session/session_menu.h"

#include "app/shell/brand.h"
#include "app/ui/session/quality_steering.h"
#include "app/viewer/ribbon/kovra_lock_offer.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <nlohmann/json.hpp>

namespace kovra::ui {
namespace {

constexpr const char* kInject = "kovraMenuInject";
const std::string kCheck = "✓ ";

std::string checked(bool on, const std::string& title)
{
    return on ? kCheck + title : title;
}

SessionMenuEntry separator()
{
    return { SessionMenuEntry::Kind::separator, {}, false, {}, {} };
}
SessionMenuEntry text(std::string title)
{
    return { SessionMenuEntry::Kind::text, std::move(title), false, {}, {} };
}
SessionMenuEntry action(std::string title, std::function<void()> run)
{
    return { SessionMenuEntry::Kind::action, std::move(title), false, std::move(run), {} };
}
SessionMenuEntry submenu(std::string title, std::vector<SessionMenuEntry> children)
{
    return { SessionMenuEntry::Kind::submenu, std::move(title), false, {}, std::move(children) };
}

struct Builder {
    const SessionMenuFacts& f;
    const SessionMenuActions& a;

    void usage(const std::string& id) const
    {
        if (a.recordUsage)
            a.recordUsage(id);
    }
    // Without a notice centre the menu's commands reach nothing (and nothing fails).
    void post(const std::string& name, const std::optional<std::string>& object) const
    {
        if (a.post)
            a.post(name, object);
    }
    void inject(const std::string& json) const { post(kInject, json); }

    void applyQuality(const std::string& key) const
    {
        if (a.recordQualityUsage)
            a.recordQualityUsage(key);
        const StreamTier t = streamTier(key);
        inject(steering_text::quality(t.maxDim, t.cropDim));
        inject(steering_text::fps(0));
        inject(steering_text::chroma444(t.chroma444));
        if (a.setFrontQuality)
            a.setFrontQuality(key);
        const std::string device = f.activeDeviceId.value_or("");
        if (!device.empty() && a.storeQuality)
            a.storeQuality(device, key);
    }

    SessionMenuEntry qualityItem(const std::string& title, const std::string& key) const
    {
        return action(checked(f.quality == key, title), [this, key] {
            usage("menu.quality");
            applyQuality(key);
        });
    }

    SessionMenuEntry budgetItem(const std::string& title, int mbps) const
    {
        bool meteredDefault = false;
        int effective = f.budgetMbps;
        if (f.activeDeviceId) {
            meteredDefault = f.storedBudget <= 0 && f.metered && !f.budgetHandPicked;
            effective = f.storedBudget;
        }
        std::string shown = title;
        if (meteredDefault)
            shown = mbps == 0 ? kCheck + "Automatic (10 Mbps on hotspot or cellular)" : title;
        else
            shown = checked(effective == mbps, title);
        return action(shown, [this, mbps] {
            usage("menu.bitrate");
            inject(steering_text::budget(mbps));
            if (a.setFrontBudget)
                a.setFrontBudget(mbps);
            if (f.activeDeviceId && !f.activeDeviceId->empty() && a.storeBudget)
                a.storeBudget(*f.activeDeviceId, mbps);
        });
    }

    void appendDisconnect(std::vector<SessionMenuEntry>& out) const
    {
        if (!a.disconnect)
            return;
        out.push_back(separator());
        out.push_back(action("Disconnect", [this] {
            usage("menu.disconnect");
            a.disconnect();
        }));
    }

    std::vector<SessionMenuEntry> build() const
    {
        if (!f.sessionName) {
            // A window still connecting (or whose session ended) can be closed from here too.
            std::vector<SessionMenuEntry> waiting { text("No live session") };
            appendDisconnect(waiting);
            return waiting;
        }
        const std::string& name = *f.sessionName;
        std::vector<SessionMenuEntry> out;
        out.push_back(
            action("Reconnect to " + name + (f.linkLooksDead ? " (no frames received)" : ""), [this] {
                usage("menu.reconnect");
                post("kovraMenuReconnect", std::nullopt);
            }));
        out.push_back(separator());
        if (f.displays.size() >= 2) {
            std::vector<SessionMenuEntry> screens;
            for (const auto& d : f.displays) {
                const std::string title = "Screen " + std::to_string(d.id) + " · " + std::to_string(d.w) + "×"
                    + std::to_string(d.h) + (d.main ? " (main)" : "");
                screens.push_back(action(checked(d.id == f.currentDisplay, title), [this, id = d.id] {
                    usage("menu.hostScreen");
                    inject(R"({"t":"display","id":)" + std::to_string(id) + "}");
                    if (a.setCurrentDisplay)
                        a.setCurrentDisplay(id);
                }));
            }
            out.push_back(submenu("Host Screen", std::move(screens)));
        }
        if (!f.apps.empty()) {
            std::vector<SessionMenuEntry> apps;
            apps.push_back(action(checked(!f.focusedAppBundle, "Whole screen"), [this] {
                usage("menu.wholeScreen");
                inject(R"({"t":"captureDisplay"})");
                if (a.setFocusedApp)
                    a.setFocusedApp(std::nullopt);
            }));
            apps.push_back(separator());
            for (const auto& app : f.apps) {
                apps.push_back(
                    action(checked(f.focusedAppBundle == app.bundle, app.name), [this, bundle = app.bundle] {
                        usage("menu.focusApp");
                        nlohmann::ordered_json message;
                        message["t"] = "captureApp";
                        message["bundle"] = bundle;
                        message["takeover"] = 0;
                        inject(message.dump());
                        if (a.setFocusedApp)
                            a.setFocusedApp(bundle);
                    }));
            }
            out.push_back(submenu("Focus on One App", std::move(apps)));
        }
        std::vector<SessionMenuEntry> quality;
        quality.push_back(qualityItem("Auto (Full Sharpness)", "autoSharp"));
        quality.push_back(text("Holds native sharpness and steps down only when the link cannot carry it"));
        quality.push_back(separator());
        if (f.autoQualityFlag) {
            quality.push_back(action(checked(f.quality == "auto", "Match Window Size"), [this] {
                usage("menu.quality");
                if (a.recordQualityUsage)
                    a.recordQualityUsage("auto");
                if (a.setFrontQuality)
                    a.setFrontQuality("auto");
            }));
            quality.push_back(text("Sends only as many pixels as this window can show."));
            quality.push_back(separator());
        }
        quality.push_back(qualityItem("Sharpest (native)", "full"));
        quality.push_back(qualityItem("Balanced (1920)", "balanced"));
        quality.push_back(qualityItem("Low Bandwidth (1280)", "fast"));
        out.push_back(submenu("Stream Quality", std::move(quality)));

        std::vector<SessionMenuEntry> budgets;
        budgets.push_back(budgetItem("Automatic (host default)", 0));
        budgets.push_back(separator());
        for (const int mbps : budgetLadder())
            budgets.push_back(budgetItem(std::to_string(mbps) + " Mbps", mbps));
        std::vector<SessionMenuEntry> advanced;
        advanced.push_back(submenu("Bitrate ceiling", std::move(budgets)));
        advanced.push_back(action(checked(f.showHealthStrip, "Session Health"), [this] {
            usage("menu.healthStrip");
            if (a.setShowHealthStrip)
                a.setShowHealthStrip(!f.showHealthStrip);
        }));
        if (f.displays.size() >= 2) {
            advanced.push_back(action(checked(f.roadMode, "Mirror All Monitors onto This Screen"), [this] {
                usage("menu.mirrorMonitors");
                const bool was = f.roadMode;
                inject(std::string(R"({"t":"roadMode","on":)") + (was ? "false" : "true") + "}");
                if (a.setRoadMode)
                    a.setRoadMode(!was);
            }));
        }
        out.push_back(submenu("Advanced", std::move(advanced)));

        if (const auto lock
            = viewer::KovraLockOffer::offer(name, f.hostKovraLocked, f.holdsFloor, f.floorHeldBySomeone)) {
            out.push_back(separator());
            out.push_back(action(lock->title, [this, release = lock->release, messages = lock->messages] {
                usage(release ? "menu.kovraLockOff" : "menu.kovraLockOn");
                for (const auto& message : messages)
                    inject(message);
            }));
        }
        if (f.floorKnown) {
            out.push_back(separator());
            if (f.holdsFloor) {
                out.push_back(action("Give Up Control", [this] {
                    usage("menu.giveUpControl");
                    if (a.releaseFloor)
                        a.releaseFloor();
                }));
            } else {
                const std::string holder = f.floorHolderName.empty() ? "Someone else" : f.floorHolderName;
                out.push_back(
                    action(f.floorHeldBySomeone ? "Take Control from " + holder : "Take Control", [this] {
                        usage("menu.takeControl");
                        inject(R"({"t":"floor","a":"take"})");
                    }));
            }
        }
        SessionMenuEntry follow { SessionMenuEntry::Kind::toggle, "Follow Me Between Your Macs", f.followMe,
            [this] {
                const bool next = !f.followMe;
                usage(next ? "menu.followMeOn" : "menu.followMeOff");
                if (a.setFollowMe)
                    a.setFollowMe(next);
            },
            {} };
        out.push_back(std::move(follow));
        out.push_back(separator());
        out.push_back(action("Send Clipboard to " + name, [this] {
            usage("menu.sendClipboard");
            post("kovraMenuSendClipboard", std::nullopt);
        }));
        if (f.appleHost) {
            out.push_back(action("Switch to VNC Viewer", [this] {
                usage("menu.switchToApple");
                post("kovraMenuSwitchApple", std::nullopt);
            }));
        }
        appendDisconnect(out);
        return out;
    }
};

QString menuTitle(const std::string& title)
{
    // Host and app names are data: "&" must not turn into a mnemonic.
    return QString::fromStdString(title).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace

const std::vector<int>& budgetLadder()
{
    static const std::vector<int> ladder { 3, 5, 7, 10, 15, 20, 25, 30, 35, 40, 45, 50 };
    return ladder;
}

std::vector<SessionMenuEntry> sessionMenuEntries(
    const SessionMenuFacts& facts, const SessionMenuActions& actions)
{
    // The closures point into the builder: it and its copies of the facts and actions live as
    // long as any entry does.
    struct Held {
        Held(SessionMenuFacts f, SessionMenuActions a)
            : facts(std::move(f))
            , actions(std::move(a))
        {
        }
        SessionMenuFacts facts;
        SessionMenuActions actions;
        Builder builder { facts, actions };
    };
    auto held = std::make_shared<Held>(facts, actions);
    auto entries = held->builder.build();
    // Tie the copies' life to every closure.
    std::function<void(std::vector<SessionMenuEntry>&)> keep = [&](std::vector<SessionMenuEntry>& list) {
        for (auto& e : list) {
            if (e.run)
                e.run = [held, run = std::move(e.run)] { run(); };
            keep(e.children);
        }
    };
    keep(entries);
    return entries;
}

void fillSessionMenu(QMenu& menu, const std::vector<SessionMenuEntry>& entries)
{
    Brand::setReadableGreyed(&menu); // its text rows explain
    for (const auto& e : entries) {
        switch (e.kind) {
        case SessionMenuEntry::Kind::separator:
            menu.addSeparator();
            break;
        case SessionMenuEntry::Kind::text:
            menu.addAction(menuTitle(e.title))->setEnabled(false);
            break;
        case SessionMenuEntry::Kind::submenu:
            fillSessionMenu(*menu.addMenu(menuTitle(e.title)), e.children);
            break;
        case SessionMenuEntry::Kind::toggle: {
            QAction* item = menu.addAction(menuTitle(e.title));
            item->setCheckable(true);
            item->setChecked(e.checked);
            QObject::connect(item, &QAction::triggered, item, [run = e.run] { run(); });
            break;
        }
        case SessionMenuEntry::Kind::action: {
            QAction* item = menu.addAction(menuTitle(e.title));
            QObject::connect(item, &QAction::triggered, item, [run = e.run] { run(); });
            break;
        }
        }
    }
}

QMenu* addSessionMenu(QMenuBar& bar, std::function<SessionMenuFacts()> facts, SessionMenuActions actions)
{
    QMenu* menu = bar.addMenu(QStringLiteral("Session"));
    const auto rebuild = [menu, facts = std::move(facts), actions = std::move(actions)] {
        menu->clear();
        fillSessionMenu(*menu, sessionMenuEntries(facts(), actions));
    };
    QObject::connect(menu, &QMenu::aboutToShow, menu, rebuild);
    rebuild();
    return menu;
}

} // namespace kovra::ui
