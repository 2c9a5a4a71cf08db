#include "app/viewer/dashboard/combined_tiles.h"

#include "app/viewer/connect/viewer_device.h"

#include <QUuid>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace kovra {
namespace {

std::optional<std::vector<CombinedTile>> decodeCombinedTiles(const QByteArray& data)
{
    const auto doc = nlohmann::json::parse(data.constData(), data.constData() + data.size(), nullptr, false);
    if (!doc.is_array())
        return std::nullopt;
    std::vector<CombinedTile> out;
    for (const auto& entry : doc) {
        if (!entry.is_object())
            return std::nullopt;
        auto id = entry.find("id");
        auto members = entry.find("memberIds");
        if (id == entry.end() || !id->is_string() || members == entry.end() || !members->is_array())
            return std::nullopt;
        CombinedTile tile;
        tile.id = id->get<std::string>();
        for (const auto& m : *members) {
            if (!m.is_string())
                return std::nullopt;
            tile.memberIds.push_back(m.get<std::string>());
        }
        if (auto name = entry.find("name"); name != entry.end() && !name->is_null()) {
            if (!name->is_string())
                return std::nullopt;
            tile.name = name->get<std::string>();
        }
        out.push_back(std::move(tile));
    }
    return out;
}

} // namespace

CombinedTiles& CombinedTiles::shared()
{
    static CombinedTiles* store = new CombinedTiles(platform::Defaults::standard());
    return *store;
}

CombinedTiles::CombinedTiles(platform::Defaults defaults)
    : defaults_(std::move(defaults))
{
    if (auto data = defaults_.data(key))
        tiles_ = decodeCombinedTiles(*data).value_or(std::vector<CombinedTile> {});
}

std::optional<CombinedTile> CombinedTiles::tile(const std::string& id) const
{
    auto it = std::find_if(tiles_.begin(), tiles_.end(), [&](const auto& t) { return t.id == id; });
    if (it == tiles_.end())
        return std::nullopt;
    return *it;
}

std::optional<CombinedTile> CombinedTiles::add(
    const std::vector<std::string>& memberIds, const std::optional<std::string>& name)
{
    std::vector<std::string> distinct;
    for (const auto& id : memberIds)
        if (std::find(distinct.begin(), distinct.end(), id) == distinct.end())
            distinct.push_back(id);
    if (distinct.size() < 2)
        return std::nullopt;
    CombinedTile tile;
    tile.id = "combo-" + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toLower().toStdString();
    tile.name = name;
    tile.memberIds = std::move(distinct);
    tiles_.push_back(tile);
    persist();
    return tile;
}

void CombinedTiles::rename(const std::string& id, const std::optional<std::string>& name)
{
    auto it = std::find_if(tiles_.begin(), tiles_.end(), [&](const auto& t) { return t.id == id; });
    if (it == tiles_.end())
        return;
    const std::string trimmed = trimmedText(name.value_or(""));
    it->name = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
    persist();
}

std::optional<CombinedTile> CombinedTiles::copyAdding(const std::string& id, const std::string& member)
{
    auto source = tile(id);
    if (!source
        || std::find(source->memberIds.begin(), source->memberIds.end(), member) != source->memberIds.end())
        return std::nullopt;
    auto members = source->memberIds;
    members.push_back(member);
    return add(members, std::nullopt);
}

std::optional<CombinedTile> CombinedTiles::copyRemoving(const std::string& id, const std::string& member)
{
    auto source = tile(id);
    if (!source
        || std::find(source->memberIds.begin(), source->memberIds.end(), member) == source->memberIds.end())
        return std::nullopt;
    auto members = source->memberIds;
    std::erase(members, member);
    return add(members, std::nullopt);
}

void CombinedTiles::remove(const std::string& id)
{
    std::erase_if(tiles_, [&](const auto& t) { return t.id == id; });
    persist();
}

void CombinedTiles::migrateAutoPairIfNeeded(
    const std::optional<std::string>& macId, const std::optional<std::string>& pcId)
{
    if (defaults_.boolValue(migratedKey))
        return;
    defaults_.setBool(migratedKey, true);
    if (!macId || !pcId || *macId == *pcId || !tiles_.empty())
        return;
    add({ *macId, *pcId }, std::nullopt);
}

void CombinedTiles::persist()
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& t : tiles_) {
        nlohmann::json entry { { "id", t.id }, { "memberIds", t.memberIds } };
        if (t.name)
            entry["name"] = *t.name;
        list.push_back(std::move(entry));
    }
    std::string text;
    try {
        text = list.dump();
    } catch (const nlohmann::json::exception&) {
        return; // a name that is not valid UTF-8: keep what is stored
    }
    defaults_.setData(key, QByteArray::fromStdString(text));
    emit changed();
}

} // namespace kovra
