#include "app/viewer/dashboard/connect_words.h"

#include "app/viewer/connect/viewer_device.h"

#include <QString>

#include <algorithm>
#include <cstring>

namespace kovra {

std::string HostWait::stageLabel(int n, const std::string& name)
{
    if (n <= 1)
        return "Found";
    if (n == 2)
        return "Connected to Kovra, waiting for " + name + " to answer";
    if (n == 3)
        return "Waiting for its screen";
    return "Handing you the keyboard";
}

std::string HostWait::absentSentence(const std::string& name, std::optional<int> lastSeenAge)
{
    if (!lastSeenAge || *lastSeenAge < 91)
        return name + " isn't answering. It may be asleep or offline.";
    const int age = *lastSeenAge;
    int n = 0;
    std::string unit;
    bool one = false;
    if (age <= 3599) {
        n = age / 60;
        unit = "minute";
        one = age >= 60 && age < 120;
    } else if (age <= 86399) {
        n = age / 3600;
        unit = "hour";
        one = age < 7200;
    } else {
        n = age / 86400;
        unit = "day";
        one = age < 172800;
    }
    return name + " hasn't checked in for " + std::to_string(n) + " " + unit + (one ? "" : "s")
        + ". It may be asleep or offline.";
}

std::string HostWait::troubleBody(const std::string& name, int seconds, std::optional<int> lastSeenAge)
{
    if (seconds <= 119)
        return "The connection to " + name + " dropped and Kovra is putting it back automatically. "
            + "Nothing on that computer has changed and nothing is lost. If it does not come back, "
            + "open Kovra from the menu bar on " + name + " and check it is still sharing.";
    const auto age = lastSeenAge && *lastSeenAge >= 2101 ? lastSeenAge : std::nullopt;
    return absentSentence(name, age)
        + " Wake it, or open Kovra on it. Kovra keeps trying and reconnects on its own.";
}

std::string ConnectCardStyles::rawValue(ConnectCardStyle style)
{
    switch (style) {
    case ConnectCardStyle::bleed:
        return "bleed";
    case ConnectCardStyle::rail:
        return "rail";
    case ConnectCardStyle::ring:
        return "ring";
    }
    return "bleed";
}

ConnectCardStyle ConnectCardStyles::named(const std::optional<std::string>& text)
{
    if (text == "rail")
        return ConnectCardStyle::rail;
    if (text == "ring")
        return ConnectCardStyle::ring;
    return ConnectCardStyle::bleed;
}

ConnectCardStyle ConnectCardStyles::current(const platform::Defaults& defaults)
{
    return named(defaults.string(key));
}

EntryKind EntryKinds::of(const std::string& text)
{
    const QString t = QString::fromStdString(trimmedText(text));
    if (t.isEmpty())
        return EntryKind::empty;
    if (t.contains(QLatin1String(kWebDomain), Qt::CaseInsensitive))
        return EntryKind::link;
    const QString lower = t.toLower();
    if (lower.startsWith(QLatin1String("http://")) || lower.startsWith(QLatin1String("https://")))
        return EntryKind::link;
    if (lower.startsWith(QLatin1String("kovra-")))
        return EntryKind::room;
    if (code(text))
        return EntryKind::code;
    return EntryKind::invalid;
}

std::optional<std::string> EntryKinds::code(const std::string& text)
{
    const QString t = QString::fromStdString(trimmedText(text));
    int alnum = 0;
    for (const QChar c : t) {
        if (c == QLatin1Char('-'))
            continue;
        if (!c.isLetterOrNumber())
            return std::nullopt;
        ++alnum;
    }
    if (alnum != 6)
        return std::nullopt;
    std::string out;
    for (const QChar c : t.toUpper()) {
        const char ascii = c.toLatin1();
        if (c.unicode() < 128 && ascii != 0 && std::strchr(kCodeAlphabet, ascii))
            out.push_back(ascii);
    }
    if (out.size() != 6)
        return std::nullopt;
    return out;
}

std::string EntryKinds::hint(EntryKind kind)
{
    switch (kind) {
    case EntryKind::empty:
        return "A 6-character code from the other computer, a pair link, or a room name.";
    case EntryKind::code:
        return "A pairing code. Connect asks that computer's owner to say yes.";
    case EntryKind::link:
        return "A pair link. Connect opens that computer directly.";
    case EntryKind::room:
        return "A room name. Connect joins it.";
    case EntryKind::invalid:
        return "That is not a code, a link, or a room name. Check it and try again.";
    }
    return "";
}

} // namespace kovra
