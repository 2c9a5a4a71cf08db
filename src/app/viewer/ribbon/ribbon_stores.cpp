#include "app/viewer/ribbon/ribbon_stores.h"

#include <QByteArray>
#include <QStringList>

#include <algorithm>

namespace kovra::viewer {

namespace {

// The settings file keeps text lists without their type: one element reads back as plain text,
// an empty list as an invalid value. Anything else that is not text reads as no list.
std::optional<std::vector<std::string>> storedTextList(
    const platform::Defaults& defaults, const std::string& key)
{
    const auto value = defaults.value(key);
    if (!value)
        return std::nullopt;
    std::vector<std::string> out;
    if (value->typeId() == QMetaType::QString) {
        out.push_back(value->toString().toStdString());
        return out;
    }
    if (value->typeId() == QMetaType::QStringList) {
        for (const auto& s : value->toStringList())
            out.push_back(s.toStdString());
        return out;
    }
    if (value->typeId() == QMetaType::QVariantList) {
        for (const auto& v : value->toList()) {
            if (v.typeId() != QMetaType::QString)
                return std::nullopt;
            out.push_back(v.toString().toStdString());
        }
        return out;
    }
    return std::nullopt;
}

void storeTextList(
    const platform::Defaults& defaults, const std::string& key, const std::vector<std::string>& list)
{
    QStringList texts;
    for (const auto& s : list)
        texts << QString::fromStdString(s);
    defaults.setValue(key, QVariant(texts));
}

} // namespace

StripOrderStore& StripOrderStore::shared()
{
    static StripOrderStore store(platform::Defaults::standard());
    return store;
}

StripOrderStore::StripOrderStore(platform::Defaults defaults)
    : defaults_(std::move(defaults))
{
    full.set(storedTextList(defaults_, kFull).value_or(std::vector<std::string> {}));
    compact.set(storedTextList(defaults_, kCompact).value_or(std::vector<std::string> {}));
}

void StripOrderStore::setOrder(const std::vector<std::string>& order, bool compactForm)
{
    (compactForm ? compact : full).set(order);
    storeTextList(defaults_, compactForm ? kCompact : kFull, order);
}

void StripOrderStore::reset()
{
    full.set({});
    compact.set({});
    defaults_.remove(kFull);
    defaults_.remove(kCompact);
}

LauncherFavorites& LauncherFavorites::shared()
{
    static LauncherFavorites store(platform::Defaults::standard());
    return store;
}

LauncherFavorites::LauncherFavorites(platform::Defaults defaults)
    : defaults_(std::move(defaults))
{
}

std::set<std::string> LauncherFavorites::ids(const std::string& device) const
{
    const auto list = storedTextList(defaults_, key(device));
    return list ? std::set<std::string>(list->begin(), list->end()) : std::set<std::string> {};
}

bool LauncherFavorites::toggle(const std::string& id, const std::string& device) const
{
    if (id.empty() || device.empty())
        return false;
    auto set = ids(device);
    const bool inserted = !set.erase(id);
    if (inserted)
        set.insert(id);
    storeTextList(defaults_, key(device), std::vector<std::string>(set.begin(), set.end()));
    return inserted;
}

LauncherUsage& LauncherUsage::shared()
{
    static LauncherUsage store(platform::Defaults::standard());
    return store;
}

LauncherUsage::LauncherUsage(platform::Defaults defaults)
    : defaults_(std::move(defaults))
{
}

UsageLog LauncherUsage::log(const std::string& device) const
{
    if (device.empty())
        return {};
    const auto data = defaults_.data(key(device));
    if (!data)
        return {};
    const auto json
        = nlohmann::json::parse(data->constData(), data->constData() + data->size(), nullptr, false);
    if (auto log = UsageLog::fromJson(json))
        return *log;
    const std::string unreadable = key(device) + "_unreadable";
    if (!defaults_.contains(unreadable))
        defaults_.setData(unreadable, *data);
    defaults_.remove(key(device));
    return {};
}

bool LauncherUsage::store(const UsageLog& log, const std::string& device) const
{
    if (device.empty())
        return false;
    const std::string text = log.toJson().dump();
    return defaults_.setData(key(device), QByteArray(text.data(), static_cast<qsizetype>(text.size())));
}

void LauncherUsage::trim(UsageLog& log, double now)
{
    if (log.items.size() > keepItems) {
        std::vector<std::pair<int, std::string>> scored;
        for (const auto& [id, _] : log.items)
            scored.emplace_back(log.frecency(id, now), id);
        std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
        for (std::size_t i = keepItems; i < scored.size(); ++i)
            log.items.erase(scored[i].second);
    }
    for (auto it = log.choices.begin(); it != log.choices.end();) {
        std::erase_if(it->second, [&](const auto& entry) { return !log.items.contains(entry.first); });
        it = it->second.empty() ? log.choices.erase(it) : std::next(it);
    }
}

namespace RibbonDockStore {

const char* rawValue(RibbonPresentation presentation)
{
    return presentation == RibbonPresentation::dock ? "dock" : "ribbon";
}

const char* rawValue(Corner corner)
{
    switch (corner) {
    case Corner::topLeading:
        return "topLeading";
    case Corner::topTrailing:
        return "topTrailing";
    case Corner::bottomLeading:
        return "bottomLeading";
    case Corner::bottomTrailing:
        break;
    }
    return "bottomTrailing";
}

RibbonPresentation presentation(const platform::Defaults& defaults)
{
    return defaults.string(presentationKey) == std::optional<std::string>("dock")
        ? RibbonPresentation::dock
        : RibbonPresentation::ribbon;
}

void setPresentation(const platform::Defaults& defaults, RibbonPresentation p)
{
    defaults.setString(presentationKey, rawValue(p));
}

Corner corner(const platform::Defaults& defaults)
{
    const auto stored = defaults.string(cornerKey);
    for (Corner c :
        { Corner::topLeading, Corner::topTrailing, Corner::bottomLeading, Corner::bottomTrailing })
        if (stored && *stored == rawValue(c))
            return c;
    return Corner::topTrailing;
}

void setCorner(const platform::Defaults& defaults, Corner c)
{
    defaults.setString(cornerKey, rawValue(c));
}

Corner nearest(double x, double y, double width, double height)
{
    const bool trailing = x >= width / 2;
    const bool bottom = y >= height / 2;
    if (bottom)
        return trailing ? Corner::bottomTrailing : Corner::bottomLeading;
    return trailing ? Corner::topTrailing : Corner::topLeading;
}

} // namespace RibbonDockStore

RibbonReco::RibbonReco(platform::Defaults defaults, std::function<bool()> trusted)
    : defaults_(std::move(defaults))
    , trusted_(std::move(trusted))
{
}

void RibbonReco::evaluate(const std::string& host)
{
    if (hint->has_value() || host.empty() || !trusted_ || !trusted_())
        return;
    if (defaults_.string(captureLevelKey) != std::optional<std::string>("shortcuts"))
        return;
    if (defaults_.boolValue(memoryKey(host)))
        return;
    defaults_.setBool(memoryKey(host), true);
    hint.set(Hint { Kind::keysStale, host });
}

} // namespace kovra::viewer
