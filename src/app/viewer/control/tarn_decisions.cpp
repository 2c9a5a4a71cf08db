#include "app/viewer/control/tarn_decisions.h"

#include "app/viewer/support/json_fields.h"

#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

namespace kovra::viewer::teleport {

namespace {

nlohmann::json valueOr(const nlohmann::json& o, const char* key, nlohmann::json fallback)
{
    auto* v = json_fields::memberOf(o, key);
    return v ? *v : fallback;
}

std::optional<std::int64_t> buttonOf(const nlohmann::json& o)
{
    auto* b = json_fields::memberOf(o, "button");
    if (!b)
        return std::nullopt;
    if (b->is_number_integer())
        return b->get<std::int64_t>();
    if (b->is_string()) {
        const auto s = b->get<std::string>();
        if (s == "left")
            return 0;
        if (s == "right")
            return 1;
        if (s == "middle" || s == "center")
            return 2;
    }
    return std::nullopt;
}

std::optional<std::int64_t> intCount(const nlohmann::json& o)
{
    auto* c = json_fields::memberOf(o, "count");
    return c && c->is_number_integer() ? std::optional<std::int64_t>(c->get<std::int64_t>()) : std::nullopt;
}

QString lower(const std::string& s)
{
    return QString::fromStdString(s).toLower();
}

int textOrder(const std::string& a, const std::string& b)
{
    return QString::compare(
        lower(a).normalized(QString::NormalizationForm_C), lower(b).normalized(QString::NormalizationForm_C));
}

bool contains(const std::string& haystack, const QString& needle)
{
    return lower(haystack).contains(needle);
}

QString trimmedBlanks(const std::string& s)
{
    QString q = QString::fromStdString(s);
    qsizetype a = 0, b = q.size();
    while (a < b && (q[a] == u' ' || q[a] == u'\t'))
        ++a;
    while (b > a && (q[b - 1] == u' ' || q[b - 1] == u'\t'))
        --b;
    return q.mid(a, b - a);
}

} // namespace

std::vector<nlohmann::json> TarnwellWindowInputTranslation::packets(
    const nlohmann::json& packet, std::uint32_t windowID, std::optional<NormPoint> lastPointer)
{
    if (!packet.is_object())
        return {};
    auto* t = json_fields::memberOf(packet, "t");
    if (!t || !t->is_string())
        return {};
    const auto verb = t->get<std::string>();
    nlohmann::json base { { "windowID", windowID }, { "x", valueOr(packet, "x", 0) },
        { "y", valueOr(packet, "y", 0) } };
    auto with = [&](std::initializer_list<std::pair<const char*, nlohmann::json>> extra) {
        nlohmann::json o = base;
        for (const auto& [k, v] : extra)
            o[k] = v;
        return o;
    };
    const auto count = intCount(packet);
    auto addCount = [&](nlohmann::json& o) {
        if (count && *count > 1)
            o["count"] = *count;
    };
    if (verb == "move")
        return { with({ { "kind", "move" } }) };
    if (verb == "down" || verb == "up") {
        auto o = with({ { "kind", verb } });
        if (auto b = buttonOf(packet))
            o["button"] = *b;
        addCount(o);
        return { o };
    }
    if (verb == "dragged") {
        auto o = with({ { "kind", "drag" }, { "button", buttonOf(packet).value_or(0) } });
        addCount(o);
        return { o };
    }
    if (verb == "drag") {
        std::string kind = "drag";
        if (auto* ph = json_fields::memberOf(packet, "phase"); ph && ph->is_string())
            kind = ph->get<std::string>() == "begin" ? "down"
                : ph->get<std::string>() == "end"    ? "up"
                                                     : "drag";
        auto o = with({ { "kind", kind }, { "button", 0 } });
        addCount(o);
        return { o };
    }
    if (verb == "click") {
        const auto n = std::max<std::int64_t>(1, count.value_or(1));
        const auto button = buttonOf(packet).value_or(0);
        std::vector<nlohmann::json> out;
        for (std::int64_t i = 0; i < n; ++i) {
            out.push_back(with({ { "kind", "down" }, { "button", button } }));
            out.push_back(with({ { "kind", "up" }, { "button", button } }));
        }
        return out;
    }
    if (verb == "scroll") {
        auto o = with(
            { { "kind", "scroll" }, { "dx", valueOr(packet, "dx", 0) }, { "dy", valueOr(packet, "dy", 0) } });
        o["x"] = lastPointer ? lastPointer->x : 0.5;
        o["y"] = lastPointer ? lastPointer->y : 0.5;
        return { o };
    }
    if (verb == "key")
        return { with({ { "kind", "key" }, { "keyCode", valueOr(packet, "code", 0) },
            { "modifiers", valueOr(packet, "flags", 0) }, { "down", valueOr(packet, "down", true) } }) };
    if (verb == "text")
        return { with({ { "kind", "text" }, { "text", valueOr(packet, "s", "") } }) };
    return {};
}

TarnwellPlaceholder::Facts TarnwellPlaceholder::Facts::of(const TarnWindow& w)
{
    return { w.title, w.isOnScreen, w.isMinimized, w.everComposited };
}

bool TarnwellPlaceholder::hostSpeaksKey(const std::vector<TarnwellPlaceholder::Facts>& roster)
{
    return std::any_of(roster.begin(), roster.end(), [](const auto& f) { return f.everComposited == true; });
}

bool TarnwellPlaceholder::isPlaceholder(const TarnwellPlaceholder::Facts& f, bool speaksKey)
{
    if (!f.title.empty() || f.isOnScreen == true || f.isMinimized)
        return false;
    if (speaksKey)
        return f.everComposited == false;
    return f.isOnScreen.has_value();
}

std::optional<TarnwellTearoffLink> TarnwellTearoffLink::parse(const QUrl& url)
{
    if (url.scheme().isEmpty() || url.scheme().toLower() != QLatin1String("kovradesktop"))
        return std::nullopt;
    if (url.host().isEmpty() || url.host().toLower() != QLatin1String("tarnwell"))
        return std::nullopt;
    if (!url.hasQuery())
        return std::nullopt;
    // Items split by hand so that "+" stays a plus sign and a bare name reads as no value.
    const QStringList items = url.query(QUrl::FullyEncoded).split(u'&', Qt::SkipEmptyParts);
    if (items.isEmpty())
        return std::nullopt;
    auto item = [&](const char* key) -> std::optional<std::string> {
        for (const auto& raw : items) {
            const qsizetype eq = raw.indexOf(u'=');
            const QString name = QUrl::fromPercentEncoding((eq < 0 ? raw : raw.left(eq)).toUtf8());
            if (name.toLower() != QLatin1String(key))
                continue;
            if (eq < 0)
                return std::nullopt;
            QString v = QUrl::fromPercentEncoding(raw.mid(eq + 1).toUtf8());
            qsizetype a = 0, b = v.size();
            auto blank = [](QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; };
            while (a < b && blank(v[a]))
                ++a;
            while (b > a && blank(v[b - 1]))
                --b;
            return v.mid(a, b - a).toStdString();
        }
        return std::nullopt;
    };
    auto host = item("host");
    auto bundle = item("bundle");
    auto title = item("title");
    if (!host || host->empty() || !bundle || bundle->empty())
        return std::nullopt;
    TarnwellTearoffLink link { *host, *bundle, std::nullopt };
    if (title && !title->empty())
        link.titleHint = *title;
    return link;
}

QUrl tearoffLinkFor(
    const std::string& host, const std::string& bundleID, const std::optional<std::string>& titleHint)
{
    // Every character outside the unreserved set is percent-encoded, "$", quotes and "%" included.
    auto enc = [](const std::string& v) {
        return QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(v)));
    };
    QString text = QStringLiteral("kovradesktop://tarnwell?host=") + enc(host) + QStringLiteral("&bundle=")
        + enc(bundleID);
    if (titleHint && !titleHint->empty())
        text += QStringLiteral("&title=") + enc(*titleHint);
    return QUrl(text, QUrl::StrictMode);
}

std::string appLabel(const std::string& b)
{
    const QString whole = QString::fromStdString(b);
    QString n = whole;
    QStringList parts = whole.split(QRegularExpression(QStringLiteral("[/\\\\]")), Qt::SkipEmptyParts);
    if (!parts.isEmpty())
        n = parts.last();
    if (n.toLower().endsWith(QLatin1String(".exe")))
        n.chop(4);
    else if (n.contains(u'.')) {
        auto dots = n.split(u'.', Qt::SkipEmptyParts);
        n = dots.isEmpty() ? QString() : dots.last();
    }
    return n.isEmpty() ? b : n.toStdString();
}

std::string TarnwellTearoffFailure::message() const
{
    switch (kind) {
    case Kind::noSession:
        return "Not connected to " + payload + " yet. Open that computer in Kovra first, then try again.";
    case Kind::noOpenWindow:
        return "There is no open window for " + appLabel(payload) + " on that computer, so there is "
            + "nothing to bring over. It may not be running, or it may be running with " + "nothing open.";
    case Kind::seatOff:
        return "Bringing a window over is not switched on in this copy of Kovra yet, so this icon cannot "
               "open "
               "anything. Nothing is wrong with the other computer.";
    }
    return {};
}

std::variant<TarnWindow, TarnwellTearoffFailure> TarnwellTearoff::resolve(
    const TarnwellTearoffLink& link, const std::vector<TarnWindow>& roster)
{
    std::vector<TarnWindow> cands;
    for (const auto& w : roster)
        if (w.bundleID == link.bundleID && !w.ownerWindowID)
            cands.push_back(w);
    if (cands.empty())
        return TarnwellTearoffFailure { TarnwellTearoffFailure::Kind::noOpenWindow, link.bundleID };
    std::vector<TarnwellPlaceholder::Facts> facts;
    for (const auto& w : cands)
        facts.push_back(TarnwellPlaceholder::Facts::of(w));
    const bool keyKnown = TarnwellPlaceholder::hostSpeaksKey(facts);
    const bool someTitled
        = std::any_of(cands.begin(), cands.end(), [](const auto& w) { return !w.title.empty(); });
    const std::optional<QString> hint
        = link.titleHint ? std::optional<QString>(lower(*link.titleHint)) : std::nullopt;
    auto rank = [&](const TarnWindow& w) {
        return std::array<int, 4> {
            TarnwellPlaceholder::isPlaceholder(TarnwellPlaceholder::Facts::of(w), keyKnown) ? 1 : 0,
            w.title.empty() && someTitled ? 1 : 0, w.windowClass != "normal" ? 1 : 0,
            w.isOnScreen == true ? 0 : (w.isMinimized ? 1 : 2)
        };
    };
    std::stable_sort(cands.begin(), cands.end(), [&](const TarnWindow& a, const TarnWindow& b) {
        const auto ra = rank(a), rb = rank(b);
        if (ra != rb)
            return ra < rb;
        if (hint) {
            const bool ma = contains(a.title, *hint), mb = contains(b.title, *hint);
            if (ma != mb)
                return ma;
        }
        return a.width * a.height > b.width * b.height;
    });
    return cands.front();
}

std::optional<std::uint32_t> TarnwellAttention::openAnchor(
    std::uint32_t owner, const std::vector<std::uint32_t>& open, const std::vector<TarnWindow>& known)
{
    const auto isOpen
        = [&](std::uint32_t id) { return std::find(open.begin(), open.end(), id) != open.end(); };
    if (isOpen(owner))
        return owner;
    const auto o
        = std::find_if(known.begin(), known.end(), [&](const TarnWindow& w) { return w.windowID == owner; });
    if (o == known.end() || o->windowClass != "normal" || !o->originX || !o->originY || !(o->width > 0)
        || !(o->height > 0))
        return std::nullopt;
    for (const auto& w : known)
        if (w.windowID != owner && isOpen(w.windowID) && w.bundleID == o->bundleID && w.originX == o->originX
            && w.originY == o->originY && w.width == o->width && w.height == o->height)
            return w.windowID;
    return std::nullopt;
}

PickerLists pickerLists(const std::vector<TarnWindow>& roster, const std::string& query)
{
    std::vector<TarnwellPlaceholder::Facts> facts;
    std::set<std::string> appsWithTitle;
    for (const auto& w : roster) {
        facts.push_back(TarnwellPlaceholder::Facts::of(w));
        if (!w.title.empty())
            appsWithTitle.insert(w.appName);
    }
    const bool speaks = TarnwellPlaceholder::hostSpeaksKey(facts);
    std::vector<TarnWindow> sorted;
    for (const auto& w : roster)
        if (!w.ownerWindowID && w.windowClass != "ephemeral")
            sorted.push_back(w);
    std::stable_sort(sorted.begin(), sorted.end(), [](const TarnWindow& a, const TarnWindow& b) {
        if (int c = textOrder(a.appName, b.appName))
            return c < 0;
        return textOrder(a.title, b.title) < 0;
    });
    const QString q = trimmedBlanks(query).toLower();
    std::vector<TarnWindow> cands;
    if (q.isEmpty())
        cands = sorted;
    else {
        for (const auto& w : sorted)
            if (contains(w.appName, q))
                cands.push_back(w);
        for (const auto& w : sorted)
            if (!contains(w.appName, q) && contains(w.title, q))
                cands.push_back(w);
    }
    PickerLists out;
    for (const auto& w : cands) {
        const bool hidden = TarnwellPlaceholder::isPlaceholder(TarnwellPlaceholder::Facts::of(w), speaks)
            || (w.title.empty() && appsWithTitle.contains(w.appName));
        (hidden ? out.placeholders : out.offerable).push_back(w);
    }
    if (q.isEmpty()) {
        auto vis = [](const TarnWindow& w) { return w.isOnScreen == true ? 0 : (w.isMinimized ? 1 : 2); };
        std::stable_sort(
            out.offerable.begin(), out.offerable.end(), [&](const TarnWindow& a, const TarnWindow& b) {
                if (vis(a) != vis(b))
                    return vis(a) < vis(b);
                if (int c = textOrder(a.appName, b.appName))
                    return c < 0;
                return textOrder(a.title, b.title) < 0;
            });
    }
    return out;
}

HiddenLabel hiddenLabel(const TarnWindow& w, const std::vector<TarnWindow>& roster)
{
    std::vector<TarnwellPlaceholder::Facts> facts;
    for (const auto& r : roster)
        facts.push_back(TarnwellPlaceholder::Facts::of(r));
    if (TarnwellPlaceholder::isPlaceholder(
            TarnwellPlaceholder::Facts::of(w), TarnwellPlaceholder::hostSpeaksKey(facts)))
        return { w.appName + " background window", "Untitled · never shown on screen" };
    return { w.appName + " · untitled window",
        w.isMinimized ? "Minimized · a dialog or panel, most likely" : "A dialog or panel, most likely" };
}

std::map<std::uint32_t, std::string> duplicateBadges(const std::vector<TarnWindow>& windows)
{
    auto whole = [](double v) {
        return std::isfinite(v) && std::fabs(v) < 9e18 ? std::to_string(static_cast<long long>(v))
                                                       : std::string("?");
    };
    std::map<std::string, std::vector<std::uint32_t>> groups;
    std::vector<std::string> order;
    for (const auto& w : windows) {
        const auto key = w.appName + '\x01' + w.title + '\x01' + whole(w.width) + "x" + whole(w.height);
        groups[key].push_back(w.windowID);
    }
    std::map<std::uint32_t, std::string> out;
    for (const auto& [key, ids] : groups)
        if (ids.size() > 1)
            for (std::size_t k = 0; k < ids.size(); ++k)
                out[ids[k]] = std::to_string(k + 1) + " of " + std::to_string(ids.size());
    return out;
}

} // namespace kovra::viewer::teleport
