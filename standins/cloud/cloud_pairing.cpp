#include "cloud_pairing.h"

#include <QByteArray>
#include <QRandomGenerator>

namespace kovra::cloud {

void PairingBook::offerCode(const std::string& code, const std::string& deviceId)
{
    for (auto it = codes_.begin(); it != codes_.end();)
        it = it->second == deviceId ? codes_.erase(it) : std::next(it);
    codes_[code] = deviceId;
}

std::optional<std::string> PairingBook::deviceForCode(const std::string& code) const
{
    auto it = codes_.find(code);
    if (it == codes_.end())
        return std::nullopt;
    return it->second;
}

std::string PairingBook::addRequest(const std::string& deviceId, const std::string& viewerName, int64_t now)
{
    quint32 bytes[4];
    QRandomGenerator::system()->fillRange(bytes);
    const std::string rid
        = QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex().left(16).toStdString();
    PairRequestRecord record;
    record.rid = rid;
    record.deviceId = deviceId;
    record.viewerName = viewerName;
    record.ts = now;
    requests_[rid] = record;
    order_.push_back(rid);
    return rid;
}

PairRequestRecord* PairingBook::request(const std::string& rid)
{
    auto it = requests_.find(rid);
    return it == requests_.end() ? nullptr : &it->second;
}

std::vector<PairRequestRecord> PairingBook::waiting(const std::string& deviceId) const
{
    std::vector<PairRequestRecord> out;
    for (const std::string& rid : order_) {
        const auto& r = requests_.at(rid);
        if (r.deviceId == deviceId && r.status == "waiting")
            out.push_back(r);
    }
    return out;
}

} // namespace kovra::cloud
