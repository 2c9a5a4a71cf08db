#include "app/account/ostrel_person.h"

#include <QByteArray>

#include <algorithm>
#include <cctype>

namespace kovra::account::OstrelPerson {
namespace {

constexpr const char* kHoldOffPrefix = "ostrel.person.holdoff.";

bool personId(const std::string& text)
{
    if (text.size() < 8 || text.size() > 128)
        return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-';
    }) && std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(first, last - first + 1);
}

bool remembered(const std::optional<std::string>& previousCid)
{
    return previousCid && !previousCid->empty();
}

} // namespace

std::optional<nlohmann::json> claims(const std::string& token)
{
    if (token.size() > 8192)
        return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = token.find('.', start);
        parts.push_back(token.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    if (parts.size() != 2 && parts.size() != 3)
        return std::nullopt;
    std::string part = parts[parts.size() - 2];
    std::replace(part.begin(), part.end(), '-', '+');
    std::replace(part.begin(), part.end(), '_', '/');
    while (part.size() % 4)
        part += '=';
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(part),
        QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    auto parsed = nlohmann::json::parse(decoded.decoded.toStdString(), nullptr, false);
    if (!parsed.is_object())
        return std::nullopt;
    return parsed;
}

std::optional<std::string> cid(const std::string& token)
{
    const auto object = claims(token);
    if (!object)
        return std::nullopt;
    const auto it = object->find("cid");
    if (it == object->end() || !it->is_string() || !personId(it->get<std::string>()))
        return std::nullopt;
    return it->get<std::string>();
}

std::string normalAddress(const std::optional<std::string>& address)
{
    std::string text = trimmed(address.value_or(""));
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string rememberedKey(
    const std::optional<std::string>& previousCid, const std::optional<std::string>& previousEmail)
{
    if (remembered(previousCid))
        return "cid:" + *previousCid;
    return normalAddress(previousEmail);
}

nlohmann::json handoffFields(
    const std::optional<std::string>& previousCid, const std::optional<std::string>& previousEmail)
{
    nlohmann::json fields = nlohmann::json::object();
    if (const auto id = trimmed(previousCid.value_or("")); !id.empty())
        fields["previous_cid"] = id;
    if (const auto address = normalAddress(previousEmail); !address.empty())
        fields["previous_email"] = address;
    return fields;
}

std::optional<Verdict> hubVerdict(int status, const std::optional<nlohmann::json>& body)
{
    if (!body || !body->is_object())
        return std::nullopt;
    if (status == 200) {
        const auto it = body->find("same_person");
        if (!body->empty() && it != body->end() && it->is_boolean() && it->get<bool>())
            return Verdict::same;
        return std::nullopt;
    }
    if (status == 409) {
        const auto it = body->find("reason");
        if (it != body->end() && it->is_string() && it->get<std::string>() == "different_person")
            return Verdict::different;
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> parseDoorways(const std::string& reply)
{
    const auto parsed = nlohmann::json::parse(reply, nullptr, false);
    if (!parsed.is_object())
        return std::nullopt;
    const auto rows = parsed.find("emails");
    if (rows == parsed.end() || !rows->is_array())
        return std::nullopt;
    std::vector<std::string> verified;
    for (const auto& row : *rows) {
        if (!row.is_object() || row.empty())
            return std::nullopt;
        const auto email = row.find("email");
        if (email == row.end() || !email->is_string()
            || email->get<std::string>().find('@') == std::string::npos)
            return std::nullopt;
        const auto at = row.find("verified_at");
        bool counts = false;
        if (at == row.end() || at->is_null())
            counts = false;
        else if (at->is_string())
            counts = !at->get<std::string>().empty();
        else if (at->is_number())
            counts = at->get<double>() > 0;
        else
            return std::nullopt;
        if (counts)
            verified.push_back(email->get<std::string>());
    }
    return verified;
}

Verdict local(const std::optional<std::string>& previousCid, const std::optional<std::string>& previousEmail,
    const std::string& handedToken, const std::optional<std::string>& handedEmail)
{
    if (remembered(previousCid)) {
        const auto holder = cid(handedToken);
        if (!holder)
            return Verdict::unknown;
        return *holder == *previousCid ? Verdict::same : Verdict::different;
    }
    const auto rememberedAddress = normalAddress(previousEmail);
    if (rememberedAddress.empty())
        return Verdict::same;
    if (normalAddress(handedEmail) == rememberedAddress)
        return Verdict::same;
    return Verdict::unknown;
}

Verdict compare(const std::optional<std::string>& previousCid,
    const std::optional<std::string>& previousEmail, const std::string& handedToken,
    const std::optional<std::string>& handedEmail, const std::optional<std::vector<std::string>>& doorways)
{
    const Verdict withoutList = local(previousCid, previousEmail, handedToken, handedEmail);
    if (remembered(previousCid) || withoutList != Verdict::unknown)
        return withoutList;
    if (!doorways)
        return Verdict::unknown;
    const auto rememberedAddress = normalAddress(previousEmail);
    for (const auto& address : *doorways)
        if (normalAddress(address) == rememberedAddress)
            return Verdict::same;
    return Verdict::different;
}

std::optional<Verdict> settle(std::optional<Verdict> hub, Verdict localVerdict, bool personRemembered)
{
    if (hub == Verdict::different)
        return Verdict::different;
    if (localVerdict != Verdict::unknown || personRemembered)
        return localVerdict;
    if (hub == Verdict::same)
        return Verdict::same;
    return std::nullopt;
}

void holdOff(const std::string& key, double now, const platform::Defaults& defaults)
{
    defaults.setDouble(kHoldOffPrefix + key, now);
}

bool isHeldOff(const std::string& key, double now, const platform::Defaults& defaults)
{
    const double stamp = defaults.doubleValue(kHoldOffPrefix + key);
    return stamp > 0 && now - stamp < holdOffSeconds && now >= stamp;
}

void clearHoldOff(const std::string& key, const platform::Defaults& defaults)
{
    defaults.remove(kHoldOffPrefix + key);
}

} // namespace kovra::account::OstrelPerson
