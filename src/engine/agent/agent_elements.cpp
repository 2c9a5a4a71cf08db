#include "engine/agent/agent_elements.h"

#include "engine/agent/agent_audit.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <deque>
#include <limits>
#include <locale>
#include <sstream>
#include <thread>

namespace kovra {

namespace {

using json = nlohmann::json;
using platform::WindowElements;

std::int64_t monotonicNs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::optional<std::string> textArg(const json& args, const char* key)
{
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

bool boolArg(const json& args, const char* key)
{
    const auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::string joined(const std::vector<std::string>& items, const std::string& separator)
{
    std::string out;
    for (const auto& item : items)
        out += (out.empty() ? "" : separator) + item;
    return out;
}

const char* kTruncatedTail
    = "; the search did not look everywhere (time, size or an app that did not answer), so it may be there";

} // namespace

const std::string& AgentElements::accessSwitchText()
{
    static const std::string text
        = "this is one of Kovra's own Access switches (Remote commands, Remote tunnels, "
          "Kovra Rozeruva); they change only by the person's own click";
    return text;
}

const std::string& AgentElements::accessSwitchUnconfirmedText()
{
    static const std::string text
        = accessSwitchText() + " (could not confirm the target, so nothing was done)";
    return text;
}

const std::string& AgentElements::noGrantText()
{
    static const std::string text = "Kovra cannot reach other programs' controls on this computer";
    return text;
}

std::string AgentElements::elementText(const AXNode& node)
{
    // A label's own text is its name (it is what a person reads there), never a field's value.
    const std::string name = node.safeName().empty() && node.role == "AXStaticText"
        ? AXRules::firstCharacters(node.value, 40)
        : node.safeName();
    return (node.role.empty() ? std::string("the element") : node.role) + " \"" + name + "\"";
}

std::string AgentElements::failureText(
    int code, const std::string& what, const std::string& action, const std::optional<std::string>& set)
{
    switch (code) {
    case WindowElements::actionUnsupported:
        return what + " has no " + action
            + " action, so nothing was done (a text field or a slider takes ax/set; ax/action names the "
              "other actions)";
    case WindowElements::attributeUnsupported:
        if (set && action == "AXValue")
            return what
                + " holds no value that can be set: it is neither an editable text nor a control with a "
                  "number (a slider, a spin box), so nothing was set";
        return what + " cannot be set " + action + ", so nothing was set";
    case WindowElements::illegalArgument:
        if (set)
            return what + " takes a number, and \"" + *set
                + "\" is not one, so nothing was set (write it as 40 or 0.5)";
        return what + " refused " + action + " as asked, so nothing was done";
    case WindowElements::invalidElement:
        return what + " is gone (its program closed or rebuilt it), so nothing was done; find it again";
    case WindowElements::notImplemented:
        return "the program does not carry out " + action + " for " + what + ", so nothing was done";
    case WindowElements::noValue:
        return what + " gave nothing to act on, so nothing was done; find it again";
    case WindowElements::cannotComplete:
        return "the program did not confirm " + action + " on " + what
            + " (no answer in time, or it declined); it may or may not have acted, so look before trying "
              "again";
    default:
        return "the accessibility bus refused " + action + " on " + what + " (error " + std::to_string(code)
            + "), so nothing was done";
    }
}

namespace {
std::optional<double> numberIn(const std::string& text)
{
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double number = 0;
    if (!(in >> number) || !(in >> std::ws).eof() || !std::isfinite(number))
        return std::nullopt;
    return number;
}
} // namespace

AgentElements::SetOutcome AgentElements::setOutcome(const std::string& asked, const std::string& now)
{
    // An empty reading says nothing: a password field never shows its text.
    if (now == asked || now.empty())
        return {};
    const auto a = numberIn(asked);
    const auto n = numberIn(now);
    if (a && n) {
        if (*a == *n)
            return {};
        return { true,
            "the program holds " + now + ", not " + asked
                + ": it keeps the value within its own range and steps" };
    }
    return { true,
        "the program shows \"" + now + "\" rather than the text sent (it may limit, filter or reformat what "
            + "it takes)" };
}

const std::string& AgentElements::noAppText()
{
    static const std::string text = "no running app matches (give bundle, pid or app)";
    return text;
}

AgentElements::AgentElements(Services services)
    : services_(std::move(services))
{
    if (!services_.uptimeNs)
        services_.uptimeNs = monotonicNs;
    if (!services_.sleep)
        services_.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    if (!services_.log)
        services_.log = [](const std::string&) {};
}

double AgentElements::searchBudget(const json& args)
{
    const auto it = args.find("budgetMs");
    if (it == args.end() || !it->is_number())
        return 8;
    const double s = it->get<double>() / 1000.0;
    if (std::isnan(s))
        return 0.5;
    return std::min(std::max(s, 0.5), 30.0);
}

int AgentElements::maxValue(const json& args)
{
    const auto it = args.find("maxValue");
    if (it == args.end() || !it->is_number())
        return 200;
    const double v = it->get<double>();
    if (std::isnan(v))
        return 200;
    return int(std::min(std::max(std::trunc(v), 200.0), 20000.0));
}

int AgentElements::statusForError(int code)
{
    switch (code) {
    case -25213:
    case -25212:
    case -25208:
    case -25206:
    case -25205:
    case -25202:
    case -25201:
        return 422;
    default:
        return 500;
    }
}

std::optional<AgentResponse> AgentElements::refusalFor(int32_t pid, bool found)
{
    auto& elements = *services_.elements;
    if (!elements.trusted(pid)) {
        const std::string why = elements.refusal(pid);
        return AgentResponse::fail(403, why.empty() ? noGrantText() : noGrantText() + " (" + why + ")");
    }
    if (!found)
        return AgentResponse::fail(404, noAppText());
    if (const std::string why = elements.refusal(pid); !why.empty())
        return AgentResponse::fail(404, why);
    return std::nullopt;
}

bool AgentElements::pastNs(std::optional<std::int64_t> deadline) const
{
    return deadline && services_.uptimeNs() >= *deadline;
}

std::optional<uint64_t> AgentElements::open(int32_t pid)
{
    auto& elements = *services_.elements;
    const auto app = elements.application(pid);
    if (!app)
        return std::nullopt;
    if (services_.electron && services_.electron->ensure(elements, pid))
        services_.sleep(0.3);
    return app;
}

std::pair<AXNode, bool> AgentElements::read(uint64_t element, const std::vector<int>& path,
    std::vector<uint64_t>* children, std::optional<std::int64_t> deadline)
{
    AXNode node;
    node.path = path;
    if (pastNs(deadline)) {
        node.enabled = false;
        return { node, false };
    }
    platform::ElementReading reading;
    const int error = services_.elements->read(element, reading);
    if (error == WindowElements::cannotComplete) {
        node.enabled = false;
        return { node, false };
    }
    if (error == 0) {
        const auto& e = reading.element;
        node.role = e.role;
        node.title = e.title;
        node.desc = e.description;
        node.value = e.value;
        node.identifier = e.identifier;
        node.frame = e.frame;
        node.enabled = e.enabled;
        node.atspiRole = e.nativeRole;
        node.atspiActions = e.nativeActions;
        if (children)
            *children = reading.children;
    }
    return { node, true };
}

std::string AgentElements::readRole(uint64_t element)
{
    platform::ElementReading r;
    return services_.elements->read(element, r) == 0 ? r.element.role : std::string();
}

std::string AgentElements::readTitle(uint64_t element)
{
    platform::ElementReading r;
    return services_.elements->read(element, r) == 0 ? r.element.title : std::string();
}

AgentElements::SearchResult AgentElements::search(int32_t pid, const SearchAsk& ask)
{
    const std::int64_t deadline = services_.uptimeNs() + std::int64_t(ask.budget * 1e9);
    SearchResult result;
    const auto app = open(pid);
    if (!app)
        return result;
    int best = 0;
    std::vector<uint64_t> ancestors;
    std::vector<int> path;
    walk(*app, path, 0, ask, deadline, result, best, ancestors);
    if (ask.markFocus && !result.found.empty() && !result.truncated)
        if (const auto focused = services_.elements->related(*app, "AXFocusedUIElement"))
            for (auto& f : result.found)
                if (f.element == *focused)
                    f.node.focused = true;
    return result;
}

void AgentElements::walk(uint64_t element, std::vector<int>& path, int depth, const SearchAsk& ask,
    std::int64_t deadline, SearchResult& result, int& best, std::vector<uint64_t>& ancestors)
{
    if (ask.limit <= 0 || (long long)result.found.size() >= ask.limit)
        return;
    if (ask.untilBest > 0 && best >= ask.untilBest)
        return;
    if (std::find(ancestors.begin(), ancestors.end(), element) != ancestors.end())
        return;
    if (depth >= 60 || result.visited >= ask.maxNodes || services_.uptimeNs() >= deadline) {
        result.truncated = true;
        return;
    }
    ++result.visited;
    std::vector<uint64_t> children;
    const auto [node, readable] = read(element, path, &children, deadline);
    if (!readable) {
        ++result.unreadable;
        result.truncated = true;
        return;
    }
    if (!path.empty() && AXRules::matches(node, ask.role, ask.label)) {
        bool keep = true;
        if (!ask.roles.empty())
            keep = ask.roles.count(node.role) > 0;
        else if (ask.interactive || ask.text)
            keep = AXRules::interactiveRoles().count(node.role) || (ask.text && node.role == "AXStaticText");
        if (keep) {
            result.found.push_back({ node, element });
            if (ask.untilBest > 0 && AXRules::matchRank(node, ask.label) == 0)
                ++best;
        }
    }
    std::vector<int> order;
    if (path.empty()) {
        std::vector<std::string> roles;
        for (const uint64_t child : children)
            roles.push_back(readRole(child));
        std::optional<int> focused;
        if (const auto window = services_.elements->related(element, "AXFocusedWindow"))
            for (int i = 0; i < int(children.size()); ++i)
                if (children[size_t(i)] == *window) {
                    focused = i;
                    break;
                }
        order = AXRules::visitOrder(roles, focused, ask.scope);
    } else {
        for (int i = 0; i < int(children.size()); ++i)
            order.push_back(i);
    }
    ancestors.push_back(element);
    for (const int i : order) {
        path.push_back(i);
        walk(children[size_t(i)], path, depth + 1, ask, deadline, result, best, ancestors);
        path.pop_back();
    }
    ancestors.pop_back();
}

std::optional<uint64_t> AgentElements::elementAt(int32_t pid, const std::vector<int>& path)
{
    auto current = open(pid);
    if (!current)
        return std::nullopt;
    for (const int index : path) {
        platform::ElementReading r;
        if (services_.elements->read(*current, r) != 0 || index < 0 || index >= int(r.children.size()))
            return std::nullopt;
        current = r.children[size_t(index)];
    }
    return current;
}

std::pair<long long, bool> AgentElements::settle(int32_t pid, double budget)
{
    const std::int64_t start = services_.uptimeNs();
    const std::int64_t deadline = start + std::int64_t(budget * 1e9);
    while (services_.uptimeNs() < deadline) {
        if (const auto app = open(pid)) {
            if (read(*app, {}, nullptr, deadline).second)
                return { (services_.uptimeNs() - start) / 1'000'000, true };
        }
        services_.sleep(0.02);
    }
    return { (services_.uptimeNs() - start) / 1'000'000, false };
}

json AgentElements::settleFields(const json& args, int32_t pid)
{
    if (const auto it = args.find("settle"); it != args.end() && it->is_boolean() && !it->get<bool>())
        return json::object();
    const auto [ms, ok] = settle(pid, services_.settleBudget);
    return { { "settled", ok }, { "settledMs", ms } };
}

AgentResponse AgentElements::axFind(const json& args)
{
    const auto target = services_.target ? services_.target(args) : std::nullopt;
    if (const auto refused = refusalFor(target ? target->first : 0, target.has_value()))
        return *refused;
    SearchAsk ask;
    if (const auto it = args.find("limit"); it != args.end() && it->is_number_integer())
        ask.limit = std::min<long long>(it->get<long long>(), 1000);
    if (const auto scope = textArg(args, "scope")) {
        const auto parsed = AXRules::scopeFrom(*scope);
        if (!parsed)
            return AgentResponse::fail(400, "scope is all, windows or menubar");
        ask.scope = *parsed;
    }
    ask.interactive = boolArg(args, "interactive");
    ask.text = boolArg(args, "text");
    if (const auto it = args.find("roles"); it != args.end() && it->is_array())
        for (const auto& r : *it)
            if (r.is_string())
                ask.roles.insert(r.get<std::string>());
    ask.role = textArg(args, "role");
    ask.label = textArg(args, "label");
    ask.budget = searchBudget(args);
    ask.markFocus = true;
    const int cut = maxValue(args);
    const auto result = search(target->first, ask);
    json elements = json::array();
    for (const auto& f : result.found)
        elements.push_back(f.node.json(cut));
    json out = { { "bundle", target->second }, { "pid", target->first }, { "visited", result.visited },
        { "count", result.found.size() }, { "scope", AXRules::scopeText(ask.scope) },
        { "interactive", ask.interactive }, { "text", ask.text }, { "truncated", result.truncated },
        { "unreadable", result.unreadable }, { "elements", elements } };
    if (!ask.roles.empty())
        out["roles"] = std::vector<std::string>(ask.roles.begin(), ask.roles.end());
    return AgentResponse::ok(out);
}

std::optional<bool> AgentElements::boolValue(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    std::string lower = text;
    std::transform(
        lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (lower == "true" || lower == "1" || lower == "yes")
        return true;
    if (lower == "false" || lower == "0" || lower == "no")
        return false;
    return std::nullopt;
}

std::vector<std::string> AgentElements::identifierChain(uint64_t element, int depth)
{
    std::vector<std::string> out;
    std::optional<uint64_t> current = element;
    for (int i = 0; i <= depth && current; ++i) {
        platform::ElementReading r;
        if (services_.elements->read(*current, r) == 0 && !r.element.identifier.empty())
            out.push_back(r.element.identifier);
        current = services_.elements->related(*current, "AXParent");
    }
    return out;
}

bool AgentElements::isAccessSwitch(const std::vector<std::string>& identifiers)
{
    return std::any_of(identifiers.begin(), identifiers.end(),
        [](const std::string& id) { return id.rfind(accessPrefix, 0) == 0; });
}

std::optional<std::string> AgentElements::accessSwitchRefusal(int32_t pid, std::optional<uint64_t> element)
{
    if (pid != services_.ownPid || !element)
        return std::nullopt;
    std::vector<std::string> chain;
    const bool ran = services_.onMain && services_.onMain(std::chrono::seconds(2), [&chain, this, element] {
        chain = identifierChain(*element, 5);
    });
    if (!ran)
        return accessSwitchUnconfirmedText();
    if (isAccessSwitch(chain))
        return accessSwitchText();
    return std::nullopt;
}

std::optional<std::string> AgentElements::focusedAccessSwitchRefusal(int32_t pid)
{
    if (pid != services_.ownPid)
        return std::nullopt;
    std::vector<std::string> chain;
    const bool ran = services_.onMain && services_.onMain(std::chrono::seconds(2), [&chain, this, pid] {
        if (const auto app = services_.elements->application(pid))
            if (const auto focused = services_.elements->related(*app, "AXFocusedUIElement"))
                chain = identifierChain(*focused, 5);
    });
    if (!ran)
        return accessSwitchUnconfirmedText();
    if (isAccessSwitch(chain))
        return accessSwitchText();
    return std::nullopt;
}

std::vector<platform::CaptureRect> AgentElements::accessSwitchFrames(int maxNodes)
{
    std::vector<platform::CaptureRect> frames;
    const auto app = services_.elements->application(services_.ownPid);
    if (!app)
        return frames;
    platform::ElementReading top;
    if (services_.elements->read(*app, top) != 0)
        return frames;
    std::deque<uint64_t> queue(top.children.begin(), top.children.end());
    int read = 0;
    while (!queue.empty() && read < maxNodes) {
        const uint64_t id = queue.front();
        queue.pop_front();
        ++read;
        platform::ElementReading r;
        if (services_.elements->read(id, r) != 0)
            continue;
        if (r.element.identifier.rfind(accessPrefix, 0) == 0)
            frames.push_back(r.element.frame);
        queue.insert(queue.end(), r.children.begin(), r.children.end());
    }
    return frames;
}

std::optional<std::string> AgentElements::accessSwitchPointDecision(
    double x, double y, const std::optional<std::vector<platform::CaptureRect>>& frames)
{
    if (!frames)
        return accessSwitchUnconfirmedText();
    for (const auto& f : *frames)
        if (f.width > 0 && f.height > 0 && x >= f.x && y >= f.y && x <= f.x + f.width && y <= f.y + f.height)
            return accessSwitchText();
    return std::nullopt;
}

bool AgentElements::ownWindowContains(double x, double y)
{
    const auto list = services_.windows ? services_.windows() : std::nullopt;
    if (!list)
        return true;
    for (const auto& w : *list) {
        const auto& f = w.frame;
        if (w.processId == services_.ownPid && w.isOnScreen() && x >= f.x && y >= f.y && x <= f.x + f.width
            && y <= f.y + f.height)
            return true;
    }
    return false;
}

std::optional<std::string> AgentElements::accessSwitchAtPoint(double x, double y)
{
    if (!ownWindowContains(x, y))
        return std::nullopt;
    std::vector<platform::CaptureRect> frames;
    const bool ran = services_.onMain
        && services_.onMain(std::chrono::seconds(2), [&frames, this] { frames = accessSwitchFrames(4000); });
    return accessSwitchPointDecision(x, y, ran ? std::optional(frames) : std::nullopt);
}

std::string AgentElements::loggedName(const AXNode& node) const
{
    if (services_.auditNames && services_.auditNames() && AgentAudit::namedRoles().count(node.role))
        return AXRules::firstCharacters(node.safeName(), 40);
    return "";
}

AgentResponse AgentElements::axAct(
    const json& args, const std::optional<std::string>& set, const std::string& action)
{
    const auto target = services_.target ? services_.target(args) : std::nullopt;
    if (const auto refused = refusalFor(target ? target->first : 0, target.has_value()))
        return *refused;
    const auto [pid, bundle] = *target;
    const auto role = textArg(args, "role");
    const auto label = textArg(args, "label");
    AXNode node;
    uint64_t element = 0;
    std::string matchedBy;
    const auto tail = [](bool truncated) { return truncated ? std::string(kTruncatedTail) : std::string(); };
    if (const auto path = textArg(args, "path")) {
        const auto parsed = AXRules::parsePath(*path);
        const auto found = parsed ? elementAt(pid, *parsed) : std::nullopt;
        if (!found)
            return AgentResponse::fail(404, "no element at path " + *path);
        element = *found;
        node = read(element, *parsed, nullptr, std::nullopt).first;
        if (!AXRules::matches(node, role, label))
            return AgentResponse::fail(409,
                "the element at " + *path + " no longer matches (it is " + node.role + " \"" + node.safeName()
                    + "\"); find it again");
        matchedBy = "path";
    } else if ((role && !role->empty()) || (label && !label->empty())) {
        SearchAsk ask;
        ask.role = role;
        ask.label = label;
        ask.budget = searchBudget(args);
        const auto index = args.find("index");
        const std::string roleText = role && !role->empty() ? *role : "any";
        const std::string labelText = label.value_or("");
        if (index != args.end() && index->is_number_integer()) {
            const long long i = index->get<long long>();
            ask.limit = std::max(1LL, i + 1);
            const auto result = search(pid, ask);
            if (i < 0 || i >= (long long)result.found.size())
                return AgentResponse::fail(404,
                    "no match #" + std::to_string(i) + " for role " + roleText + " label \"" + labelText
                        + "\" (" + std::to_string(result.visited) + " visited" + tail(result.truncated) + ")",
                    { { "truncated", result.truncated }, { "unreadable", result.unreadable } });
            node = result.found[size_t(i)].node;
            element = result.found[size_t(i)].element;
            matchedBy = "index";
        } else {
            ask.limit = std::numeric_limits<long long>::max();
            ask.untilBest = 1;
            const auto result = search(pid, ask);
            std::vector<AXNode> nodes;
            for (const auto& f : result.found)
                nodes.push_back(f.node);
            const bool exact = boolArg(args, "exact");
            const auto chosen = AXRules::pick(nodes, label, exact, !result.truncated);
            using Kind = AXRules::Pick::Kind;
            if (chosen.kind == Kind::ambiguous)
                return AgentResponse::fail(409,
                    "\"" + labelText + "\" only partly matches several different controls ("
                        + joined(chosen.names, " | ")
                        + "); give the exact name, a path from ax/find, or an index",
                    { { "ambiguous", chosen.names } });
            if (chosen.kind == Kind::incomplete)
                return AgentResponse::fail(404,
                    "only partial matches for \"" + labelText
                        + "\" were found and the search did not look everywhere (time, size or an app that "
                          "did not "
                          "answer), so nothing was done; give the exact name or a path from ax/find",
                    { { "truncated", true }, { "unreadable", result.unreadable } });
            if (chosen.kind == Kind::none)
                return AgentResponse::fail(404,
                    std::string("no ") + (exact ? "exact " : "") + "match for role " + roleText + " label \""
                        + labelText + "\" (" + std::to_string(result.visited) + " visited"
                        + tail(result.truncated) + ")",
                    { { "truncated", result.truncated }, { "unreadable", result.unreadable } });
            node = result.found[size_t(chosen.index)].node;
            element = result.found[size_t(chosen.index)].element;
            matchedBy = chosen.matchedBy;
        }
    } else {
        return AgentResponse::fail(400, "give a path from ax/find, or a label (and optionally role)");
    }
    if (const auto refusal = accessSwitchRefusal(pid, element))
        return AgentResponse::fail(403, *refusal);
    const std::string before = services_.frontmostBundle ? services_.frontmostBundle() : "";
    const std::string attribute = textArg(args, "attribute").value_or("AXValue");
    int error = 0;
    if (set && attribute == "AXValue") {
        error = services_.elements->setText(element, "AXValue", *set);
    } else if (set) {
        static const std::vector<std::string> flags { "AXDisclosing", "AXExpanded", "AXFocused",
            "AXSelected" };
        const auto value = boolValue(*set);
        if (std::find(flags.begin(), flags.end(), attribute) == flags.end() || !value)
            return AgentResponse::fail(400,
                "attribute is AXValue (text) or one of " + joined(flags, ", ") + " with value true/false");
        error = services_.elements->setFlag(element, attribute, *value);
    } else {
        error = services_.elements->perform(element, action);
    }
    const std::string rightAfter = services_.frontmostBundle ? services_.frontmostBundle() : "";
    services_.log((set ? "set " + attribute : action) + " " + bundle + " " + node.role + " \""
        + loggedName(node) + "\" \u2192 " + std::to_string(error));
    json fields = settleFields(args, pid);
    if (error != 0) {
        if (error == WindowElements::cannotComplete)
            fields["unconfirmed"] = true;
        fields["axError"] = error;
        return AgentResponse::fail(error == WindowElements::cannotComplete ? 500 : statusForError(error),
            failureText(error, elementText(node), set ? attribute : action, set), fields);
    }
    const std::string after = services_.frontmostBundle ? services_.frontmostBundle() : "";
    fields["element"] = node.json(200);
    if (set && attribute == "AXValue") {
        // The reply shows the value the program holds now, read back once it answers again.
        const auto [now, answered] = read(element, node.path, nullptr, std::nullopt);
        if (!answered || now.role.empty()) {
            fields["note"] = "set, but the program did not answer a read-back of its value";
        } else {
            fields["element"] = now.json(200);
            if (const auto outcome = setOutcome(*set, now.value); outcome.adjusted) {
                fields["adjusted"] = true;
                fields["valueSent"] = *set;
                fields["note"] = outcome.note;
            }
        }
    }
    fields["matchedBy"] = matchedBy;
    fields["frontmostBefore"] = before;
    fields["frontmostAfter"] = after;
    fields["focusChanged"] = before != after || before != rightAfter;
    return AgentResponse::ok(fields);
}

AgentResponse AgentElements::menu(const json& args)
{
    const auto target = services_.target ? services_.target(args) : std::nullopt;
    if (const auto refused = refusalFor(target ? target->first : 0, target.has_value()))
        return *refused;
    const auto [pid, bundle] = *target;
    std::vector<std::string> titles;
    const auto given = args.find("menu");
    bool valid = given != args.end() && given->is_array() && given->size() >= 2;
    if (valid)
        for (const auto& t : *given) {
            if (!t.is_string()) {
                valid = false;
                break;
            }
            titles.push_back(t.get<std::string>());
        }
    if (!valid)
        return AgentResponse::fail(
            400, "menu needs \"menu\": the titles from the menu bar down, e.g. [\"File\", \"Export...\"]");
    const auto app = open(pid);
    const auto bar = app ? services_.elements->related(*app, "AXMenuBar") : std::nullopt;
    if (!bar)
        return AgentResponse::fail(404, bundle + " has no menu bar");
    uint64_t current = *bar;
    for (size_t level = 1; level <= titles.size(); ++level) {
        platform::ElementReading r;
        std::vector<uint64_t> children;
        if (services_.elements->read(current, r) == 0)
            children = r.children;
        if (level > 1 && children.size() == 1 && readRole(children.front()) == "AXMenu") {
            platform::ElementReading inner;
            children = services_.elements->read(children.front(), inner) == 0 ? inner.children
                                                                              : std::vector<uint64_t> {};
        }
        const std::string& want = titles[level - 1];
        std::optional<uint64_t> chosen;
        std::vector<std::string> there;
        for (const uint64_t child : children) {
            const std::string title = readTitle(child);
            if (!title.empty() && there.size() < 40)
                there.push_back(title);
            if (!chosen
                && (title == want
                    || (!want.empty() && AXRules::normalized(title) == AXRules::normalized(want))))
                chosen = child;
        }
        if (!chosen)
            return AgentResponse::fail(404,
                "no menu \"" + want + "\" at level " + std::to_string(level)
                    + "; there: " + joined(there, " | "));
        current = *chosen;
    }
    platform::ElementReading command;
    const bool disabled = services_.elements->read(current, command) == 0 && !command.element.enabled;
    const bool force = boolArg(args, "force");
    if (disabled && !force)
        return AgentResponse::fail(409,
            "menu item \"" + titles.back()
                + "\" is disabled right now (an app in the background can report this stale; force true "
                  "presses it "
                  "anyway)");
    const std::string before = services_.frontmostBundle ? services_.frontmostBundle() : "";
    const int error = services_.elements->perform(current, "AXPress");
    services_.log("menu " + bundle + " " + titles.front() + " (depth " + std::to_string(titles.size())
        + ") \u2192 " + std::to_string(error));
    json fields = settleFields(args, pid);
    if (error != 0) {
        if (error == WindowElements::cannotComplete)
            fields["unconfirmed"] = true;
        fields["axError"] = error;
        return AgentResponse::fail(error == WindowElements::cannotComplete ? 500 : statusForError(error),
            failureText(error, "menu item " + joined(titles, " > "), "AXPress", std::nullopt), fields);
    }
    const std::string after = services_.frontmostBundle ? services_.frontmostBundle() : "";
    fields["bundle"] = bundle;
    fields["menu"] = titles;
    fields["frontmostBefore"] = before;
    fields["frontmostAfter"] = after;
    fields["focusChanged"] = before != after;
    if (disabled)
        fields["wasDisabled"] = true;
    return AgentResponse::ok(fields);
}

} // namespace kovra
