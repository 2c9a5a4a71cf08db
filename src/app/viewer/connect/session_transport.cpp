#include "app/viewer/connect/session_transport.h"

#include "app/viewer/connect/peer_path_monitor.h"
#include "cable/cable_interface.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QUrlQuery>

#include <chrono>

namespace kovra {

namespace {

std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The host of a server address as written (QUrl lower-cases it); empty when there is none.
std::string hostAsWritten(const QString& address)
{
    const QUrl parsed(address);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return {};
    QString rest = address;
    if (const auto scheme = rest.indexOf(QLatin1String("://")); scheme >= 0)
        rest = rest.mid(scheme + 3);
    for (const QChar end : { u'/', u'?', u'#' })
        if (const auto at = rest.indexOf(end); at >= 0)
            rest = rest.left(at);
    if (const auto at = rest.lastIndexOf(u'@'); at >= 0)
        rest = rest.mid(at + 1);
    if (rest.startsWith(u'['))
        rest = rest.mid(1, rest.indexOf(u']') - 1);
    else if (const auto colon = rest.lastIndexOf(u':'); colon >= 0)
        rest = rest.left(colon);
    // Only the letters' case may differ from what the address parser read.
    if (rest.toLower() != parsed.host().toLower())
        return parsed.host().toStdString();
    return rest.toStdString();
}

} // namespace

SessionTransport& SessionTransport::shared()
{
    static SessionTransport* transport = [] {
        Dependencies deps;
        deps.monitoredPath
            = [](const std::string& host) { return PeerPathMonitor::shared().path(host, kGatewayPort); };
        deps.knownPath = [](const std::string& host) -> std::optional<PeerPathChoice> {
            const auto& paths = PeerPathMonitor::shared().paths.get();
            if (const auto it = paths.find(lower(host)); it != paths.end())
                return it->second;
            return std::nullopt;
        };
        deps.routedLink = routedLinkTo;
        return new SessionTransport(std::move(deps));
    }();
    return *transport;
}

SessionTransport::SessionTransport(Dependencies deps)
    : deps_(std::move(deps))
{
    if (!deps_.now)
        deps_.now = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
    if (!deps_.monitoredPath)
        deps_.monitoredPath = [](const std::string&) { return std::optional<PeerPathChoice>(); };
    if (!deps_.knownPath)
        deps_.knownPath = [](const std::string&) { return std::optional<PeerPathChoice>(); };
    if (!deps_.routedLink)
        deps_.routedLink = [](const std::string&) { return std::optional<DirectLink>(); };
}

void SessionTransport::record(
    const std::string& room, const std::string& word, const std::string& detail, Tone tone)
{
    Leg leg { word, detail, tone };
    QMetaObject::invokeMethod(QCoreApplication::instance(),
        platform::handedOver([room, leg] { shared().set(room, leg); }), Qt::QueuedConnection);
}

void SessionTransport::set(const std::string& room, Leg leg)
{
    auto rooms = byRoom.get();
    rooms[room] = std::move(leg);
    byRoom.set(std::move(rooms));
}

std::optional<std::string> SessionTransport::roomID(const std::optional<QUrl>& url)
{
    if (!url || !url->isValid())
        return std::nullopt;
    const QString query = url->query(QUrl::FullyEncoded);
    for (const char* name : { "room", "cable", "rail", "lan" }) {
        // The first item of the name decides: it counts only with a value ("name=…", even empty).
        for (const QString& item : query.split(u'&')) {
            const QString key = item.section(u'=', 0, 0);
            if (QUrl::fromPercentEncoding(key.toUtf8()) != QLatin1String(name))
                continue;
            if (!item.contains(u'='))
                break;
            const QString value = item.section(u'=', 1);
            return QUrl::fromPercentEncoding(value.toUtf8()).toStdString();
        }
    }
    return std::nullopt;
}

std::optional<SessionTransport::Leg> SessionTransport::nameLeg(const std::optional<QUrl>& url,
    const std::map<std::string, Leg>& recorded, const std::string& relayDomain, const HostFacts& facts)
{
    if (!url || !url->isValid())
        return std::nullopt;
    if (const auto room = roomID(url))
        if (const auto it = recorded.find(*room); it != recorded.end())
            return it->second;
    const QUrlQuery query(*url);
    if (!query.hasQueryItem(QStringLiteral("url")))
        return std::nullopt;
    const std::string host = hostAsWritten(query.queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded));
    if (host.empty())
        return std::nullopt;
    if (host.rfind("10.77.0.", 0) == 0)
        return Leg { "Rozeruva",
            "Through your Kovra Rozeruva tunnel (" + host + ") to the host's own server.", Tone::good };
    const std::string low = lower(host);
    if (!relayDomain.empty() && endsWith(low, "." + lower(relayDomain))
        && (low.rfind("relay.", 0) == 0 || low.rfind("relay-", 0) == 0))
        return Leg { "Relay", "Through " + host + " in the cloud. Works from anywhere; the longest path.",
            Tone::far };
    if (isLoopbackHost(host))
        return Leg { "Local",
            "Directly to " + host + " on this computer itself, with no network in the path.", Tone::best };
    return directLeg(host, facts.link ? facts.link(host) : std::nullopt);
}

SessionTransport::Leg SessionTransport::directLeg(
    const std::string& host, const std::optional<DirectLink>& link)
{
    const std::string word = directLinkWord(link);
    const std::string over = link && !link->pathName.empty() ? link->pathName : std::string("a cable");
    if (word == "Cable")
        return Leg { word,
            "Directly to " + host + " over " + over + ": the fast path, no relay and no radio.", Tone::best };
    if (word == "Wi-Fi")
        return Leg { word,
            "Directly to " + host
                + " over Wi-Fi, with no relay in the path. A cable between the two computers is much faster.",
            Tone::good };
    if (word == "Wired")
        return Leg { word,
            "Directly to " + host + " over a wired network"
                + (link->interface.empty() ? std::string() : " (" + link->interface + ")")
                + ", with no relay and no radio in the path.",
            Tone::best };
    return Leg { word, "Directly to " + host + " on your own network, with no relay in the path.",
        Tone::good };
}

std::string SessionTransport::scoreKey(const std::string& word)
{
    return word == "Wired" || word == "Network" ? "Wi-Fi" : word;
}

std::optional<SessionTransport::Leg> SessionTransport::leg(const std::optional<QUrl>& url)
{
    HostFacts facts;
    facts.link = [this](const std::string& host) { return localLink(host); };
    return nameLeg(url, byRoom.get(), deps_.relayDomain, facts);
}

std::optional<SessionTransport::Leg> SessionTransport::knownLeg(const std::optional<QUrl>& url)
{
    HostFacts facts;
    facts.link = [this](const std::string& host) -> std::optional<DirectLink> {
        if (const auto path = deps_.knownPath(host); path && path->medium != PathMedium::unknown)
            return DirectLink { path->viaInterface, path->medium, path->pathName };
        // The last link a lookup found, however old: a page line does not look again.
        if (const auto it = linkMemo_.find(host); it != linkMemo_.end())
            return it->second.first;
        return std::nullopt;
    };
    return nameLeg(url, byRoom.get(), deps_.relayDomain, facts);
}

bool isLoopbackHost(const std::string& host)
{
    const std::string low = lower(host);
    return low == "localhost" || low == "::1" || low == "[::1]" || low.rfind("127.", 0) == 0;
}

std::optional<DirectLink> SessionTransport::localLink(const std::string& host)
{
    if (const auto path = deps_.monitoredPath(host); path && path->medium != PathMedium::unknown)
        return DirectLink { path->viaInterface, path->medium, path->pathName };
    const double now = deps_.now();
    const auto memo = linkMemo_.find(host);
    if (memo != linkMemo_.end() && now - memo->second.second < 5.0)
        return memo->second.first;
    const auto link = deps_.routedLink(host);
    // No route at all: this computer's own link is down, which names no other road to the host.
    // The link last read stands until a route is there again.
    if (!link)
        return memo != linkMemo_.end() ? std::optional<DirectLink>(memo->second.first) : std::nullopt;
    linkMemo_[host] = { *link, now };
    return link;
}

std::string directLinkWord(const std::optional<DirectLink>& link)
{
    if (!link)
        return "Network";
    if (!link->interface.empty() && link->medium != PathMedium::wifi
        && cable::isCableInterface(link->interface))
        return "Cable";
    if (link->medium == PathMedium::wifi)
        return "Wi-Fi";
    if (link->medium == PathMedium::wired || !link->interface.empty())
        return "Wired";
    return "Network";
}

std::optional<DirectLink> routedLinkTo(const std::string& host)
{
    const auto via = platform::routeInterfaceTo(host);
    if (!via)
        return std::nullopt;
    return DirectLink { via->name, via->medium, via->medium == PathMedium::wifi ? "Wi-Fi" : via->name };
}

namespace TransportChip {

TransportChipView view(const TransportChipFacts& f, bool compact)
{
    TransportChipView v;
    const bool switching = f.room && f.switching;
    if (switching)
        v.symbol = "arrow.triangle.2.circlepath";
    else if (f.leg.word == "Cable")
        v.symbol = "cable.connector";
    else if (f.leg.word == "Wi-Fi")
        v.symbol = "wifi";
    else if (f.leg.word == "Wired" || f.leg.word == "Network")
        v.symbol = "network";
    else if (f.leg.word == "Local")
        v.symbol = "desktopcomputer";
    else if (f.leg.word == "Rozeruva")
        v.symbol = "globe";
    else
        v.symbol = "cloud";
    if (!compact)
        v.label = switching ? "Switching…" : f.leg.word;
    if (f.room) {
        if (f.leg.word == "Cable") {
            v.action = TransportChipView::ActionRow::onCable;
            v.buttonTitle = "On the cable";
        } else if (switching) {
            v.action = TransportChipView::ActionRow::switching;
            v.buttonTitle = "Switching…";
        } else {
            v.action = TransportChipView::ActionRow::button;
            v.buttonTitle
                = f.wiredAnswering ? "Switch to cable now (a cable is answering)" : "Switch to cable now";
            // Only while a cable answers: on a network with no cable there is nothing to switch to.
            v.buttonEnabled = f.canOfferCable && f.wiredAnswering;
        }
        if (f.lastSwitchNote)
            v.menuTexts.push_back(*f.lastSwitchNote);
        if (f.rebuildSummary)
            v.menuTexts.push_back(*f.rebuildSummary);
    }
    v.menuTexts.push_back(f.leg.detail);
    v.help = f.leg.detail;
    if (f.statsRtt != "–")
        v.help += "\nLive (most recent session tick):\n" + f.statsFull;
    // The tip offers a cable only while one answers and the switch is open (never on the cable
    // itself, nor on a network with no cable).
    if (f.room && !switching && f.leg.word != "Cable" && f.canOfferCable && f.wiredAnswering)
        v.help += "\nClick to switch this session onto a cable.";
    v.accessibility = "Connection path: " + f.leg.word;
    if (f.statsGlance)
        v.accessibility += ", " + *f.statsGlance;
    if (f.room)
        v.accessibility += ". Click for the switch-to-cable menu.";
    return v;
}

} // namespace TransportChip

std::optional<TransportChipFacts> TransportChip::facts(const std::optional<SessionTransport::Leg>& leg,
    const std::optional<std::string>& room, const LegSwitchFacts& legs,
    const std::optional<std::string>& rebuildSummary, const viewer::SessionStats::Figures& stats)
{
    if (!leg)
        return std::nullopt;
    TransportChipFacts f;
    f.leg = *leg;
    f.room = room;
    if (room) {
        f.switching = legs.switching;
        f.lastSwitchNote = legs.lastSwitchNote;
        f.wiredAnswering = legs.wiredAnswering;
        f.canOfferCable = legs.canOfferCable;
        f.rebuildSummary = rebuildSummary;
    }
    f.statsRtt = stats.rtt;
    f.statsFull = viewer::SessionStatsText::full(stats);
    f.statsGlance = viewer::SessionStatsText::glance(stats);
    return f;
}

} // namespace kovra
