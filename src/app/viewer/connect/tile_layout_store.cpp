#include "app/viewer/connect/tile_layout_store.h"

#include <QUuid>
#include <QVariant>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace kovra {
namespace {

// A stored text array: the settings file gives back a one-entry list as a plain text.
std::optional<std::vector<std::string>> storedTileTexts(const std::optional<QVariant>& stored)
{
    if (!stored)
        return std::nullopt;
    const int type = stored->typeId();
    if (type == QMetaType::QString)
        return std::vector<std::string> { stored->toString().toStdString() };
    if (type == QMetaType::QStringList) {
        std::vector<std::string> out;
        for (const QString& s : stored->toStringList())
            out.push_back(s.toStdString());
        return out;
    }
    if (type == QMetaType::QVariantList) {
        std::vector<std::string> out;
        for (const QVariant& v : stored->toList()) {
            if (v.typeId() != QMetaType::QString)
                return std::nullopt;
            out.push_back(v.toString().toStdString());
        }
        return out;
    }
    return std::nullopt;
}

QStringList tileTextList(const std::vector<std::string>& texts)
{
    QStringList out;
    for (const auto& t : texts)
        out.push_back(QString::fromStdString(t));
    return out;
}

bool isStoredNumber(int type)
{
    return type == QMetaType::Double || type == QMetaType::Float || type == QMetaType::Int
        || type == QMetaType::LongLong || type == QMetaType::UInt || type == QMetaType::ULongLong;
}

// A text → number dictionary; non-finite numbers are dropped (they would poison every comparison).
std::map<std::string, double> storedTileTimes(const std::optional<QVariant>& stored)
{
    if (!stored || stored->typeId() != QMetaType::QVariantMap)
        return {};
    std::map<std::string, double> out;
    const QVariantMap map = stored->toMap();
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (!isStoredNumber(it.value().typeId()))
            return {};
        const double v = it.value().toDouble();
        if (std::isfinite(v))
            out[it.key().toStdString()] = v;
    }
    return out;
}

QVariantMap tileTimesMap(const std::map<std::string, double>& times)
{
    QVariantMap out;
    for (const auto& [id, t] : times)
        out.insert(QString::fromStdString(id), t);
    return out;
}

std::optional<bool> storedTileFlag(const std::optional<QVariant>& stored)
{
    if (!stored)
        return std::nullopt;
    if (stored->typeId() == QMetaType::Bool)
        return stored->toBool();
    // The settings file keeps a bool as the text "true" or "false".
    if (stored->typeId() == QMetaType::QString) {
        if (stored->toString() == QLatin1String("true"))
            return true;
        if (stored->toString() == QLatin1String("false"))
            return false;
    }
    return std::nullopt;
}

TileSize nextTileSize(TileSize s)
{
    switch (s) {
    case TileSize::mini:
        return TileSize::small;
    case TileSize::small:
        return TileSize::medium;
    case TileSize::medium:
        return TileSize::large;
    case TileSize::large:
        return TileSize::mini;
    }
    return TileSize::small;
}

} // namespace

std::string tileSizeName(TileSize size)
{
    switch (size) {
    case TileSize::mini:
        return "mini";
    case TileSize::small:
        return "small";
    case TileSize::medium:
        return "medium";
    case TileSize::large:
        return "large";
    }
    return "small";
}

std::optional<TileSize> tileSizeNamed(const std::string& text)
{
    for (TileSize s : kAllTileSizes)
        if (tileSizeName(s) == text)
            return s;
    return std::nullopt;
}

std::string tileFormatName(TileFormat format)
{
    switch (format) {
    case TileFormat::grid:
        return "grid";
    case TileFormat::lanes:
        return "lanes";
    case TileFormat::list:
        return "list";
    }
    return "grid";
}

bool isComboTileId(const std::string& id)
{
    return id.starts_with("combo-");
}

TileLayoutStore::Sender TileLayoutStore::sender;
TileLayoutStore::Note TileLayoutStore::note;

TileLayoutStore& TileLayoutStore::shared()
{
    static TileLayoutStore* store = new TileLayoutStore(platform::Defaults::standard());
    return *store;
}

TileLayoutStore::TileLayoutStore(platform::Defaults defaults, const viewer::Clock& clock)
    : defaults_(std::move(defaults))
    , clock_(clock)
{
    if (auto stored = defaults_.value(kSizes); stored && stored->typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = stored->toMap();
        std::map<std::string, TileSize> read;
        bool allTexts = true;
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (it.value().typeId() != QMetaType::QString) {
                allTexts = false;
                break;
            }
            if (auto s = tileSizeNamed(it.value().toString().toStdString()))
                read[it.key().toStdString()] = *s;
        }
        if (allTexts)
            sizes = std::move(read);
    }
    if (auto texts = storedTileTexts(defaults_.value(kPinned)))
        pinned = std::set<std::string>(texts->begin(), texts->end());
    if (auto texts = storedTileTexts(defaults_.value(kOrder)))
        order = *texts;
    lastUsed = storedTileTimes(defaults_.value(kUsed));
    pendingUsed = storedTileTimes(defaults_.value(kPending));
    const std::string formatText = defaults_.string(kFormat).value_or("");
    format = formatText == "lanes" ? TileFormat::lanes
        : formatText == "list"     ? TileFormat::list
                                   : TileFormat::grid;
    autoSize = storedTileFlag(defaults_.value(kAuto)).value_or(true);
    fallback = tileSizeNamed(defaults_.string(kFallback).value_or("")).value_or(TileSize::small);
    if (auto texts = storedTileTexts(defaults_.value(kSlots))) {
        for (const auto& t : *texts)
            slotList.push_back(t.empty() ? std::nullopt : std::optional<std::string>(t));
    } else if (!order.empty()) {
        for (const auto& id : order)
            slotList.emplace_back(id);
    }
}

void TileLayoutStore::persist()
{
    QVariantMap sizeMap;
    for (const auto& [id, s] : sizes)
        sizeMap.insert(QString::fromStdString(id), QString::fromStdString(tileSizeName(s)));
    defaults_.setValue(kSizes, sizeMap);
    defaults_.setValue(kPinned, tileTextList(std::vector<std::string>(pinned.begin(), pinned.end())));
    defaults_.setValue(kOrder, tileTextList(order));
    std::vector<std::string> slotTexts;
    for (const auto& s : slotList)
        slotTexts.push_back(s.value_or(""));
    defaults_.setValue(kSlots, tileTextList(slotTexts));
    defaults_.setValue(kUsed, tileTimesMap(lastUsed));
    defaults_.setValue(kPending, tileTimesMap(pendingUsed));
    defaults_.setString(kFormat, tileFormatName(format));
    defaults_.setBool(kAuto, autoSize);
    defaults_.setString(kFallback, tileSizeName(fallback));
    emit changed();
}

std::int64_t TileLayoutStore::stamp() const
{
    return defaults_.integer(kStamp);
}

bool TileLayoutStore::baseline() const
{
    return storedTileFlag(defaults_.value(kBaseline)).value_or(false);
}

std::int64_t TileLayoutStore::nowMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wallNow().time_since_epoch()).count();
}

double TileLayoutStore::nowSeconds() const
{
    return std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count();
}

void TileLayoutStore::writeNote(const std::string& line) const
{
    if (note)
        note(line);
}

void TileLayoutStore::sizesChanged()
{
    persist();
    const std::int64_t next = std::max(nowMs(), TileStamp::next(stamp()));
    defaults_.setInteger(kStamp, next);
    if (baseline())
        send(next);
}

void TileLayoutStore::beginSession()
{
    if (pendingUsed.empty())
        return;
    for (const auto& [id, t] : pendingUsed) {
        auto it = lastUsed.find(id);
        lastUsed[id] = std::max(it == lastUsed.end() ? 0.0 : it->second, t);
    }
    pendingUsed.clear();
    persist();
}

void TileLayoutStore::noteOpened(const std::string& id)
{
    pendingUsed[id] = nowSeconds();
    persist();
}

TileSize TileLayoutStore::size(const std::string& id, int position) const
{
    const bool combo = isComboTileId(id);
    if (auto it = sizes.find(id); it != sizes.end())
        return combo && it->second == TileSize::mini ? TileSize::small : it->second;
    if (combo)
        return TileSize::medium;
    if (autoSize) {
        if (position == 0)
            return TileSize::large;
        return position < 6 ? TileSize::medium : TileSize::small;
    }
    return fallback;
}

void TileLayoutStore::cycleSize(const std::string& id, int position)
{
    sizes[id] = nextTileSize(size(id, position));
    sizesChanged();
}

void TileLayoutStore::togglePin(const std::string& id)
{
    if (!pinned.erase(id))
        pinned.insert(id);
    persist();
}

void TileLayoutStore::resetArrangement()
{
    sizes.clear();
    pinned.clear();
    order.clear();
    slotList.clear();
    format = TileFormat::grid;
    autoSize = true;
    fallback = TileSize::small;
    sizesChanged();
}

bool TileLayoutStore::comesFirst(const std::string& a, double seenA, std::size_t posA, const std::string& b,
    double seenB, std::size_t posB) const
{
    const bool pinA = pinned.contains(a);
    const bool pinB = pinned.contains(b);
    if (pinA != pinB)
        return pinA;
    const auto ia = std::find(order.begin(), order.end(), a);
    const auto ib = std::find(order.begin(), order.end(), b);
    const bool listedA = ia != order.end();
    const bool listedB = ib != order.end();
    if (listedA && listedB) {
        if (ia != ib)
            return ia < ib;
        return posA < posB;
    }
    if (listedA != listedB)
        return listedA;
    auto used = [this](const std::string& id) {
        auto it = lastUsed.find(id);
        return it == lastUsed.end() ? 0.0 : it->second;
    };
    const double ua = used(a);
    const double ub = used(b);
    if (ua != ub)
        return ua > ub;
    if (seenA != seenB)
        return seenA > seenB;
    return posA < posB;
}

bool TileLayoutStore::travels(const std::string& id)
{
    if (id.empty() || id.size() > 40 || isComboTileId(id))
        return false;
    if (!QUuid::fromString(QString::fromStdString(id)).isNull())
        return false;
    return std::all_of(id.begin(), id.end(),
        [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

std::string TileLayoutStore::syncPayload(
    const std::map<std::string, TileSize>& sizes, TileSize fallback, bool autoSize)
{
    try {
        nlohmann::json sized = nlohmann::json::object();
        for (const auto& [id, s] : sizes)
            if (travels(id))
                sized[id] = tileSizeName(s);
        // nlohmann's object keeps its keys sorted, so the text is the same on every computer.
        nlohmann::json doc { { "autoSize", autoSize }, { "fallback", tileSizeName(fallback) },
            { "sizes", sized } };
        return doc.dump();
    } catch (const nlohmann::json::exception&) {
        return R"({"sizes":{}})";
    }
}

std::map<std::string, TileSize> TileLayoutStore::merged(
    const std::map<std::string, TileSize>& local, const std::map<std::string, std::string>& remote)
{
    std::map<std::string, TileSize> out;
    for (const auto& [id, s] : local)
        if (!travels(id))
            out[id] = s;
    for (const auto& [id, text] : remote)
        if (travels(id))
            if (auto s = tileSizeNamed(text))
                out[id] = *s;
    return out;
}

std::string TileLayoutStore::payload() const
{
    return syncPayload(sizes, fallback, autoSize);
}

bool TileLayoutStore::hasOwnChoices() const
{
    return std::any_of(sizes.begin(), sizes.end(), [](const auto& e) { return travels(e.first); })
        || fallback != TileSize::small || !autoSize;
}

void TileLayoutStore::send(std::int64_t stampToSend)
{
    const std::string p = payload();
    if (p == lastSent || !sender)
        return;
    lastSent = p;
    sender(p, stampToSend);
}

void TileLayoutStore::applyFromSync(const std::string& text, std::int64_t remoteUpdatedAt)
{
    std::map<std::string, std::string> remoteSizes;
    std::optional<TileSize> remoteFallback;
    std::optional<bool> remoteAuto;
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    const bool readable = doc.is_object();
    if (readable) {
        if (auto it = doc.find("sizes"); it != doc.end() && it->is_object()) {
            bool allTexts = true;
            for (auto m = it->begin(); m != it->end(); ++m)
                allTexts = allTexts && m.value().is_string();
            if (allTexts)
                for (auto m = it->begin(); m != it->end(); ++m)
                    remoteSizes[m.key()] = m.value().get<std::string>();
        }
        if (auto it = doc.find("fallback"); it != doc.end() && it->is_string())
            remoteFallback = tileSizeNamed(it->get<std::string>());
        if (auto it = doc.find("autoSize"); it != doc.end() && it->is_boolean())
            remoteAuto = it->get<bool>();
    }
    const std::string count = std::to_string(remoteSizes.size());
    const std::int64_t local = stamp();

    if (!baseline()) {
        const bool own = local > 0 || hasOwnChoices();
        auto m = merged(sizes, remoteSizes);
        for (const auto& [id, s] : sizes)
            if (travels(id))
                m[id] = s;
        sizes = std::move(m);
        if (fallback == TileSize::small && remoteFallback)
            fallback = *remoteFallback;
        if (autoSize && remoteAuto)
            autoSize = *remoteAuto;
        persist();
        defaults_.setBool(kBaseline, true);
        if (own) {
            const std::int64_t next
                = std::max({ nowMs(), TileStamp::next(local), TileStamp::next(remoteUpdatedAt) });
            defaults_.setInteger(kStamp, next);
            send(next);
        } else {
            defaults_.setInteger(kStamp, remoteUpdatedAt);
            lastSent = payload();
        }
        writeNote("tiles: first account merge, " + count + " from the account, own choices "
            + (own ? "sent" : "none"));
        return;
    }
    if (readable && local < remoteUpdatedAt) {
        sizes = merged(sizes, remoteSizes);
        if (remoteFallback)
            fallback = *remoteFallback;
        if (remoteAuto)
            autoSize = *remoteAuto;
        persist();
        defaults_.setInteger(kStamp, remoteUpdatedAt);
        lastSent = payload();
        writeNote("tiles: " + count + " size(s) applied from account sync");
        return;
    }
    if (remoteUpdatedAt < local)
        send(local);
}

void TileLayoutStore::applyFromSyncDocument(const nlohmann::json& document)
{
    std::string text;
    if (document.is_object())
        if (auto it = document.find("tileLayout"); it != document.end() && it->is_string())
            text = it->get<std::string>();
    applyFromSync(text, documentStamp(document, "tileLayoutUpdatedAt"));
}

} // namespace kovra
