#include "engine/agent/ax_node.h"

#include <QString>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kovra {

namespace {

const std::string* firstNonEmpty(std::initializer_list<const std::string*> texts)
{
    for (const auto* t : texts)
        if (!t->empty())
            return t;
    return nullptr;
}

} // namespace

std::string AXNode::label() const
{
    const auto* t = firstNonEmpty({ &title, &desc, &identifier, &value });
    return t ? *t : std::string();
}

std::string AXNode::labelFrom() const
{
    if (!title.empty())
        return "title";
    if (!desc.empty())
        return "description";
    if (!identifier.empty())
        return "identifier";
    if (!value.empty())
        return "value";
    return "none";
}

std::string AXNode::safeName() const
{
    const auto* t = firstNonEmpty({ &title, &desc, &identifier });
    return t ? *t : std::string();
}

nlohmann::json AXNode::json(int maxValue) const
{
    using namespace AXRules;
    const std::size_t cut = std::size_t(std::max(0, maxValue));
    const std::string from = labelFrom();
    nlohmann::json out = { { "path", pathText(path) }, { "role", role },
        { "label", from == "value" ? firstCharacters(label(), cut) : label() }, { "labelFrom", from },
        { "title", title }, { "description", desc }, { "value", firstCharacters(value, cut) },
        { "identifier", identifier }, { "enabled", enabled },
        { "frame",
            { { "x", frameInteger(frame.x) }, { "y", frameInteger(frame.y) },
                { "w", frameInteger(frame.width) }, { "h", frameInteger(frame.height) } } } };
    if (const auto n = characterCount(value); n > cut)
        out["valueLength"] = n;
    if (focused)
        out["focused"] = true;
    if (!atspiRole.empty())
        out["atspiRole"] = atspiRole;
    if (!atspiActions.empty())
        out["atspiActions"] = atspiActions;
    return out;
}

namespace AXRules {

std::optional<Scope> scopeFrom(const std::string& text)
{
    if (text == "all")
        return Scope::all;
    if (text == "windows")
        return Scope::windows;
    if (text == "menubar")
        return Scope::menubar;
    return std::nullopt;
}

std::string scopeText(Scope scope)
{
    return scope == Scope::all ? "all" : scope == Scope::windows ? "windows" : "menubar";
}

const std::set<std::string>& interactiveRoles()
{
    static const std::set<std::string> roles { "AXButton", "AXTextField", "AXTextArea", "AXCheckBox",
        "AXRadioButton", "AXPopUpButton", "AXMenuButton", "AXComboBox", "AXSlider", "AXIncrementor", "AXLink",
        "AXMenuItem", "AXMenuBarItem", "AXDisclosureTriangle", "AXColorWell", "AXDateField", "AXRow",
        "AXTab" };
    return roles;
}

const std::set<std::string>& menuBarRoles()
{
    static const std::set<std::string> roles { "AXMenuBar", "AXExtrasMenuBar" };
    return roles;
}

std::string normalized(const std::string& text)
{
    QString s = QString::fromUtf8(text.data(), qsizetype(text.size()));
    s.replace(QChar(0x2026), QStringLiteral("..."));
    qsizetype start = 0;
    qsizetype end = s.size();
    while (start < end && (s[start] == u' ' || s[start] == u'\t'))
        ++start;
    while (end > start && (s[end - 1] == u' ' || s[end - 1] == u'\t'))
        --end;
    return s.mid(start, end - start).toLower().toStdString();
}

std::size_t characterCount(const std::string& text)
{
    const QString s = QString::fromUtf8(text.data(), qsizetype(text.size()));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
    std::size_t n = 0;
    while (finder.toNextBoundary() != -1)
        ++n;
    return n;
}

std::string firstCharacters(const std::string& text, std::size_t count)
{
    const QString s = QString::fromUtf8(text.data(), qsizetype(text.size()));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
    std::size_t n = 0;
    qsizetype end = 0;
    while (n < count) {
        const qsizetype next = finder.toNextBoundary();
        if (next == -1)
            return text;
        end = next;
        ++n;
    }
    return s.left(end).toStdString();
}

bool matches(
    const AXNode& node, const std::optional<std::string>& role, const std::optional<std::string>& label)
{
    if (role && !role->empty() && node.role != *role)
        return false;
    if (label && !label->empty()) {
        const std::string want = normalized(*label);
        for (const auto* field : { &node.title, &node.desc, &node.identifier, &node.value })
            if (normalized(*field).find(want) != std::string::npos)
                return true;
        return false;
    }
    return true;
}

int matchRank(const AXNode& node, const std::optional<std::string>& label)
{
    const bool interactive = interactiveRoles().count(node.role) > 0;
    const bool noLabel = !label || label->empty();
    bool exactName = false;
    if (!noLabel) {
        const std::string want = normalized(*label);
        for (const auto* field : { &node.title, &node.desc, &node.identifier })
            if (!field->empty() && normalized(*field) == want)
                exactName = true;
    }
    if (interactive && (noLabel || exactName))
        return 0;
    if (exactName)
        return 1;
    if (interactive || noLabel)
        return 2;
    return 3;
}

std::vector<int> ranked(const std::vector<AXNode>& nodes, const std::optional<std::string>& label)
{
    std::vector<std::pair<int, int>> keyed;
    for (int i = 0; i < int(nodes.size()); ++i)
        keyed.emplace_back(matchRank(nodes[size_t(i)], label), i);
    std::stable_sort(keyed.begin(), keyed.end());
    std::vector<int> out;
    for (const auto& [rank, i] : keyed)
        out.push_back(i);
    return out;
}

Pick pick(
    const std::vector<AXNode>& nodes, const std::optional<std::string>& label, bool exact, bool complete)
{
    const auto order = ranked(nodes, label);
    if (order.empty())
        return {};
    const int best = order.front();
    if (!label || label->empty())
        return { Pick::Kind::hit, best, "role", {} };
    const int bestRank = matchRank(nodes[size_t(best)], label);
    if (bestRank <= 1)
        return { Pick::Kind::hit, best, "exact", {} };
    if (exact)
        return {};
    if (!complete)
        return { Pick::Kind::incomplete, -1, "", {} };
    std::vector<std::string> seen;
    std::vector<std::string> names;
    for (const int i : order) {
        const auto& node = nodes[size_t(i)];
        if (matchRank(node, label) != bestRank)
            continue;
        const std::string name = node.safeName().empty() ? node.role : node.safeName();
        const std::string key = normalized(name);
        if (std::find(seen.begin(), seen.end(), key) != seen.end())
            continue;
        seen.push_back(key);
        if (names.size() < 5)
            names.push_back(firstCharacters(name, 60));
    }
    if (seen.size() < 2)
        return { Pick::Kind::hit, best, "partial", {} };
    return { Pick::Kind::ambiguous, -1, "", names };
}

std::vector<int> visitOrder(const std::vector<std::string>& roles, std::optional<int> focused, Scope scope)
{
    std::vector<int> windows;
    std::vector<int> menus;
    std::vector<int> others;
    for (int i = 0; i < int(roles.size()); ++i) {
        if (roles[size_t(i)] == "AXWindow")
            windows.push_back(i);
        else if (menuBarRoles().count(roles[size_t(i)]))
            menus.push_back(i);
        else
            others.push_back(i);
    }
    if (focused) {
        const auto it = std::find(windows.begin(), windows.end(), *focused);
        if (it != windows.end()) {
            windows.erase(it);
            windows.insert(windows.begin(), *focused);
        }
    }
    std::vector<int> out;
    if (scope == Scope::menubar)
        return menus;
    out = windows;
    out.insert(out.end(), others.begin(), others.end());
    if (scope == Scope::all)
        out.insert(out.end(), menus.begin(), menus.end());
    return out;
}

std::optional<std::vector<int>> parsePath(const std::string& text)
{
    std::vector<int> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t dot = text.find('.', start);
        const std::string piece
            = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!piece.empty()) {
            if (piece.size() > 9
                || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return std::nullopt;
            out.push_back(std::stoi(piece));
        }
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

std::string pathText(const std::vector<int>& path)
{
    std::string out;
    for (const int i : path)
        out += (out.empty() ? "" : ".") + std::to_string(i);
    return out;
}

long long frameInteger(double v)
{
    if (!std::isfinite(v))
        return 0;
    if (v >= 9.2e18)
        return std::numeric_limits<long long>::max();
    if (v <= -9.2e18)
        return std::numeric_limits<long long>::min();
    return static_cast<long long>(std::trunc(v));
}

} // namespace AXRules

} // namespace kovra
