#include "engine/control/app_lists.h"

#include "engine/control/front_window.h"

#include <algorithm>
#include <map>

namespace kovra {
namespace {

std::string base64Text(const std::optional<QByteArray>& png)
{
    return png && !png->isEmpty() ? png->toBase64().toStdString() : std::string();
}

std::string trimmedLowerName(const std::string& name)
{
    const auto first = name.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos)
        return {};
    const auto last = name.find_last_not_of(" \t\r\n\v\f");
    std::string key = name.substr(first, last - first + 1);
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    return key;
}

nlohmann::json installedAppMessage(const AppCatalogItem& entry, const std::string& icon)
{
    return { { "t", "installedApp" }, { "name", entry.name }, { "bundle", entry.bundleID }, { "icon", icon },
        { "freq", entry.freq } };
}

} // namespace

AppListResponder::AppListResponder(ResponderLink link, std::shared_ptr<InstalledAppCatalog> catalog,
    std::shared_ptr<platform::Workspace> workspace, double scale)
    : link_(std::move(link))
    , catalog_(std::move(catalog))
    , workspace_(std::move(workspace))
    , scale_(scale)
{
}

std::size_t AppListResponder::namesThatFit(const std::vector<std::string>& names, std::size_t limit)
{
    // {"list":[...],"t":"installed"}: 30 bytes of frame, then each name as a string and a comma.
    std::size_t used = 30;
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto piece = ResponderLink::encode(names[i]);
        used += (piece ? piece->size() : 2) + (i ? 1 : 0);
        if (used > limit)
            return i;
    }
    return names.size();
}

QCoro::Task<void> AppListResponder::sendApps()
{
    std::vector<platform::WorkspaceApp> kept;
    for (auto& app : workspace_->runningApplications()) {
        if (app.regular && app.name)
            kept.push_back(std::move(app));
    }
    std::stable_sort(
        kept.begin(), kept.end(), [](const auto& a, const auto& b) { return *a.name < *b.name; });

    int failed = 0;
    int iconless = 0;
    const nlohmann::json clear { { "t", "appsClear" } };
    auto clearing = link_.send(clear);
    if (!co_await clearing)
        ++failed;
    for (const auto& app : kept) {
        std::string icon;
        if (auto image = workspace_->iconImage(app.icon, static_cast<int>(runningIconSize * scale_)))
            icon = base64Text(FrontWindow::pngData(*image, runningIconSize, scale_));
        nlohmann::json message { { "t", "app" }, { "name", *app.name },
            { "bundle", app.bundleId.value_or("") }, { "icon", icon } };
        auto bytes = ResponderLink::encode(message);
        if (bytes && bytes->size() > link_.payloadLimit() && !icon.empty()) {
            message["icon"] = "";
            ++iconless;
        }
        auto sending = link_.send(message);
        if (!co_await sending)
            ++failed;
    }
    std::string line = "apps: sent " + std::to_string(kept.size()) + " running apps";
    if (iconless)
        line += ", " + std::to_string(iconless)
            + " without their icon to fit the data channel's message limit";
    if (failed)
        line += ", " + std::to_string(failed) + " message(s) NOT delivered";
    link_.plog(line);
    co_await sendInstalled();
}

QCoro::Task<void> AppListResponder::sendInstalled()
{
    const auto snapshot = catalog_->entries();
    int failed = 0;
    const nlohmann::json clear { { "t", "installedClear" } };
    auto clearing = link_.send(clear);
    if (!co_await clearing)
        ++failed;

    std::vector<std::string> names;
    for (const auto& entry : snapshot)
        names.push_back(entry.name);
    const std::size_t fit = namesThatFit(names, link_.payloadLimit());
    names.resize(fit);
    const nlohmann::json installed { { "t", "installed" }, { "list", names } };
    auto listing = link_.send(installed);
    if (!co_await listing)
        ++failed;

    const std::size_t detailed = std::min(snapshot.size(), rankedDetails);
    int iconless = 0;
    for (std::size_t i = 0; i < detailed; ++i) {
        auto message
            = installedAppMessage(snapshot[i], base64Text(catalog_->icon(snapshot[i], catalogIconSize)));
        auto bytes = ResponderLink::encode(message);
        if (bytes && bytes->size() > link_.payloadLimit() && !message["icon"].get<std::string>().empty()) {
            message["icon"] = "";
            ++iconless;
        }
        auto sending = link_.send(message);
        if (!co_await sending)
            ++failed;
    }
    std::string line = "apps: sent " + std::to_string(snapshot.size()) + " installed names + "
        + std::to_string(detailed) + " icons (ranked by use)";
    if (fit < snapshot.size())
        line = "apps: sent " + std::to_string(fit) + " of " + std::to_string(snapshot.size())
            + " installed names (the rest do not fit one message of the data channel's limit) + "
            + std::to_string(detailed) + " icons (ranked by use)";
    if (iconless)
        line += ", " + std::to_string(iconless) + " without their icon to fit the message limit";
    if (failed)
        line += ", " + std::to_string(failed) + " message(s) NOT delivered";
    link_.plog(line);
}

QCoro::Task<void> AppListResponder::sendIcons(std::vector<std::string> names)
{
    if (names.empty())
        co_return;
    std::map<std::string, AppCatalogItem> lookup;
    for (const auto& entry : catalog_->entries())
        lookup.emplace(trimmedLowerName(entry.name), entry); // the first of equal keys stays

    // A running program the catalog does not hold (no desktop entry: an older X program) answers
    // with its own icon, the one its windows carry or the theme's.
    std::map<std::string, platform::WorkspaceApp> running;
    if (workspace_)
        for (auto& app : workspace_->runningApplications())
            if (app.name)
                running.emplace(trimmedLowerName(*app.name), std::move(app));

    int sent = 0, missing = 0, noIcon = 0, failed = 0;
    const std::size_t processed = std::min(names.size(), iconNamesCap);
    for (std::size_t i = 0; i < processed; ++i) {
        auto it = lookup.find(trimmedLowerName(names[i]));
        if (it == lookup.end()) {
            const auto app = running.find(trimmedLowerName(names[i]));
            std::optional<QImage> image;
            if (app != running.end())
                image = workspace_->applicationIcon(app->second, int(catalogIconSize * scale_));
            if (!image) {
                ++missing;
                continue;
            }
            AppCatalogItem item;
            item.name = *app->second.name;
            item.bundleID = app->second.bundleId.value_or("");
            auto sending = link_.send(
                installedAppMessage(item, base64Text(FrontWindow::pngData(*image, catalogIconSize, scale_))));
            if (co_await sending)
                ++sent;
            else
                ++failed;
            continue;
        }
        auto png = catalog_->icon(it->second, catalogIconSize);
        if (!png || png->isEmpty()) {
            ++noIcon;
            continue;
        }
        const auto message = installedAppMessage(it->second, base64Text(png));
        auto sending = link_.send(message);
        if (co_await sending)
            ++sent;
        else
            ++failed;
    }
    std::string line = "appIcon: asked " + std::to_string(names.size()) + ", sent " + std::to_string(sent);
    if (missing > 0)
        line += ", " + std::to_string(missing)
            + " neither in this computer's catalog nor running with an icon";
    if (noIcon > 0)
        line += ", " + std::to_string(noIcon) + " with no renderable icon";
    if (failed > 0)
        line += ", " + std::to_string(failed)
            + " NOT delivered (too large for the data channel or the send failed)";
    if (names.size() > iconNamesCap)
        line += ", " + std::to_string(names.size() - iconNamesCap) + " over the per-request cap";
    link_.plog(line);
}

} // namespace kovra
