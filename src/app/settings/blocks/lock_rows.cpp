#include "app/settings/blocks/lock_rows.h"

#include <charconv>

namespace kovra::settings {

namespace {
std::string joined(const std::vector<std::string>& parts, const std::string& between)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i)
        out += (i ? between : std::string()) + parts[i];
    return out;
}
} // namespace

const std::vector<LockOption>& lockModeOptions()
{
    static const std::vector<LockOption> options {
        { "always", "Always on", "Locks after the time below on any network." },
        { "off", "Off", "Never locks by itself. Lock Now, the shortcut, and your iPhone still lock it." },
        { "trusted", "Off on trusted networks",
            "Stays unlocked on your trusted networks. Locks on any other network, or with no network at "
            "all." },
    };
    return options;
}

const std::vector<LockOption>& lockMinuteOptions()
{
    static const std::vector<LockOption> options = [] {
        std::vector<LockOption> out;
        for (int m : { 1, 5, 15, 30 })
            out.push_back(
                { std::to_string(m), m == 1 ? std::string("1 min") : std::to_string(m) + " min", "" });
        return out;
    }();
    return options;
}

KovraLockMode lockModeForTag(const std::string& tag)
{
    if (tag == "always")
        return KovraLockMode::always;
    if (tag == "off")
        return KovraLockMode::off;
    return KovraLockMode::trusted;
}

long long lockMinutesForTag(const std::string& tag)
{
    long long value = 0;
    const char* begin = tag.data();
    const char* end = begin + tag.size();
    if (begin != end && *begin == '+')
        ++begin;
    const auto [at, ec] = std::from_chars(begin, end, value);
    if (tag.empty() || ec != std::errc() || at != end || begin == end)
        return 5;
    return value;
}

std::set<std::string> connectedNetworkIDs(
    const std::optional<KovraLockNetReading>& reading, const std::vector<KovraLockTrustedNetwork>& networks)
{
    std::set<std::string> ids;
    if (!reading)
        return ids;
    for (const auto& network : networks)
        for (const auto& link : reading->links) {
            const std::string mac = KovraLockNet::normalizeMAC(link.gatewayMAC);
            bool macMatches = false;
            for (const auto& m : network.gatewayMACs)
                macMatches = macMatches || (!mac.empty() && m == mac);
            if (!macMatches)
                continue;
            const auto address = KovraLockNet::ipv4(link.address);
            bool inside = false;
            if (address)
                for (const auto& range : network.subnets)
                    inside = inside || KovraLockNet::cidrContains(range, *address);
            if (inside) {
                ids.insert(network.id);
                break;
            }
        }
    return ids;
}

std::optional<KovraLockTrustedNetwork> trustableNetwork(
    const std::optional<KovraLockNetReading>& reading, const KovraLockTrust& trust)
{
    if (trust.trusted || !reading || reading->links.size() != 1)
        return std::nullopt;
    return KovraLockNet::entry(reading->links.front(), std::nullopt);
}

std::string lockNowLine(const std::optional<KovraLockNetReading>& reading, const KovraLockTrust& trust,
    long long idleMinutes, bool trustable)
{
    if (trust.trusted)
        return "On " + trust.name + ". Kovra Lock stays off here.";
    const std::string tail = "Kovra Lock engages after " + std::to_string(idleMinutes) + " minute"
        + (idleMinutes == 1 ? "" : "s") + " with no input.";
    if (trustable && reading && !reading->links.empty()) {
        const auto& link = reading->links.front();
        return "On a network you have not trusted: " + link.address + ", router "
            + KovraLockNet::normalizeMAC(link.gatewayMAC) + ". " + tail;
    }
    return "Not on a trusted network (" + trust.why + "). " + tail;
}

std::string describeNetwork(const KovraLockTrustedNetwork& network, bool connected)
{
    const std::string kind = network.kind == "hotspot" ? "iPhone hotspot"
        : network.kind == "wired"                      ? "Wired"
                                                       : "Wi-Fi";
    std::vector<std::string> parts { kind, joined(network.subnets, ", "),
        "router " + joined(network.gatewayMACs, ", ") };
    if (connected)
        parts.push_back("connected now");
    return joined(parts, " \u00b7 ");
}

BlockGroup kovraLockRows(const LockFacts& facts)
{
    BlockGroup g { "Kovra Lock",
        "Covers every screen with a lock that only your login password can open, while your computer stays "
        "awake and unlocked underneath. Apps keep running, with a live picture and full control from your "
        "iPhone, iPad, or another Mac.\n"
        "A trusted network is its router plus its address range, so a copied Wi-Fi name never counts. Your "
        "choices here follow you to every Mac on your Kovra account.\n"
        "Runs on the charger at "
            + std::to_string(75) + "% or more, or on battery down to " + std::to_string(40)
            + "% while someone is connected. Otherwise, it uses the desktop's screen lock.\n"
              "Uses the desktop's screen lock if Kovra stops. Turn off the desktop's own automatic screen "
              "lock, so it never locks the session under Kovra Lock.",
        {} };
    g.rows.push_back(choiceRow("mode", "Lock while I'm away"));
    g.rows.push_back(
        choiceRow("after", "Lock after", std::nullopt, std::nullopt, facts.mode == KovraLockMode::off));
    if (facts.mode == KovraLockMode::trusted) {
        for (const auto& n : facts.networks)
            g.rows.push_back(
                row("network:" + n.id, n.name, describeNetwork(n, facts.connected.contains(n.id))));
        g.rows.push_back(row("now", "This computer right now", facts.nowLine));
    }
    g.rows.push_back(
        row("lockNow", "Lock now", "Shortcut: \u2303\u2325\u2318L. Unlock here with your login password."));
    return g;
}

} // namespace kovra::settings
