#include "engine/agent/agent_session_watch.h"

#include "platform/paths.h"

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <sstream>

namespace kovra {

namespace {

const std::vector<QString>& needsInputPatterns()
{
    static const std::vector<QString> patterns { "Do you want to", QString::fromUtf8("\u276F 1. Yes"),
        "Waiting for your input", "needs your permission", "Allow this command", "(y/n)", "[y/N]",
        "Proceed?" };
    return patterns;
}

const std::vector<QString>& workingPatterns()
{
    static const std::vector<QString> patterns { "esc to interrupt", QString::fromUtf8("Running\u2026"),
        QString::fromUtf8("\u23FA Working") };
    return patterns;
}

QString trimmedOf(const QString& line, const QString& set)
{
    qsizetype start = 0;
    qsizetype end = line.size();
    while (start < end && set.contains(line[start]))
        ++start;
    while (end > start && set.contains(line[end - 1]))
        --end;
    return line.mid(start, end - start);
}

// The first `count` characters (code points) of `text`.
QString firstCharacters(const QString& text, qsizetype count)
{
    const auto points = text.toUcs4();
    if (points.size() <= count)
        return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), count);
}

std::string cutTo(const std::string& text, qsizetype count)
{
    return firstCharacters(QString::fromStdString(text), count).toStdString();
}

} // namespace

AgentSessionWatch::Config AgentSessionWatch::loadConfig(const std::filesystem::path& given)
{
    Config config;
    const auto file = given.empty() ? platform::Paths::sharedConfig() / "agentwatch.json" : given;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return config;
    std::stringstream text;
    text << in.rdbuf();
    const auto json = nlohmann::json::parse(text.str(), nullptr, false);
    if (!json.is_object())
        return config;
    // Values the program could not use (a port outside 1-65535, a period that is not a finite
    // positive number) keep the default.
    if (const auto it = json.find("port"); it != json.end() && it->is_number_integer()) {
        const auto port = it->get<std::int64_t>();
        if (port >= 1 && port <= 65535)
            config.port = std::uint16_t(port);
    }
    for (const auto& [key, target] : { std::pair { "scanInterval", &config.scanInterval },
             std::pair { "doneAfterQuiet", &config.doneAfterQuiet } })
        if (const auto it = json.find(key); it != json.end() && it->is_number()) {
            const double value = it->get<double>();
            if (std::isfinite(value) && value > 0)
                *target = value;
        }
    if (const auto it = json.find("enabled"); it != json.end() && it->is_boolean())
        config.enabled = it->get<bool>();
    if (const auto it = json.find("terminals"); it != json.end() && it->is_object()) {
        std::vector<std::pair<std::string, std::string>> terminals;
        bool texts = true;
        for (const auto& [bundle, name] : it->items()) {
            texts = texts && name.is_string();
            if (name.is_string())
                terminals.emplace_back(bundle, name.get<std::string>());
        }
        if (texts)
            config.terminals = std::move(terminals);
    }
    return config;
}

AgentSessionWatch::AgentSessionWatch(Config config, Services services)
    : config_(std::move(config))
    , services_(std::move(services))
{
    if (!services_.log)
        services_.log = [](const std::string&) {};
}

AgentSessionWatch::~AgentSessionWatch()
{
    {
        std::lock_guard guard(scanLock_);
        stopping_ = true;
    }
    scanWake_.notify_all();
    if (scan_.joinable())
        scan_.join();
}

std::optional<AgentSessionWatch::State> AgentSessionWatch::stateFromRaw(const std::string& raw)
{
    if (raw == "idle")
        return State::idle;
    if (raw == "working")
        return State::working;
    if (raw == "needs_input")
        return State::needsInput;
    if (raw == "done")
        return State::done;
    return std::nullopt;
}

std::string AgentSessionWatch::rawValue(State state)
{
    switch (state) {
    case State::idle:
        return "idle";
    case State::working:
        return "working";
    case State::needsInput:
        return "needs_input";
    case State::done:
        return "done";
    }
    return "idle";
}

std::optional<AgentSessionWatch::State> AgentSessionWatch::stateOf(const std::string& bundle) const
{
    std::lock_guard guard(lock_);
    const auto it = apps_.find(bundle);
    if (it == apps_.end())
        return std::nullopt;
    return it->second.state;
}

bool AgentSessionWatch::handleHook(const std::string& request)
{
    if (request.rfind("POST", 0) != 0)
        return request.rfind("GET", 0) == 0;
    const auto blank = request.find("\r\n\r\n");
    if (blank == std::string::npos)
        return false;
    const auto body = nlohmann::json::parse(request.substr(blank + 4), nullptr, false);
    if (!body.is_object())
        return false;
    const auto stateIt = body.find("state");
    if (stateIt == body.end() || !stateIt->is_string())
        return false;
    const auto state = stateFromRaw(stateIt->get<std::string>());
    if (!state)
        return false;
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto it = body.find(key);
        if (it == body.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    const std::string app = text("app").value_or("Terminal");
    std::string bundle;
    if (const auto given = text("bundle")) {
        bundle = *given;
    } else {
        const auto front = services_.frontmostBundle ? services_.frontmostBundle() : std::nullopt;
        // With no program named and none in front, the session is keyed by the plain word
        // "terminal", never by another system's program id.
        bundle = front && !front->empty() ? *front : "terminal";
    }
    transition(
        bundle, app, *state, text("detail").value_or(""), cutTo(text("next").value_or(""), 100), "hook");
    return true;
}

void AgentSessionWatch::transition(const std::string& bundle, const std::string& app, State state,
    const std::string& detail, const std::string& next, const std::string& source)
{
    bool event = false;
    {
        std::lock_guard guard(lock_);
        const double now = services_.now();
        AppState entry;
        if (const auto it = apps_.find(bundle); it != apps_.end())
            entry = it->second;
        entry.app = app;
        if (state == State::working || state == State::needsInput)
            entry.lastWorkingSeen = now;
        if (entry.state != state) {
            event = state == State::needsInput
                || (state == State::done
                    && (entry.state == State::working || entry.state == State::needsInput));
            entry.state = state == State::done ? State::idle : state;
            entry.lastChange = now;
        }
        apps_[bundle] = entry;
    }
    const AgentStateEvent made { state, app, bundle, detail, next };
    if (event) {
        services_.log("agentwatch: " + app + " \u2192 " + rawValue(state) + " [" + source + "] " + detail);
        send(made, false);
    } else if (state == State::working) {
        send(made, true);
    }
}

void AgentSessionWatch::send(const AgentStateEvent& event, bool dataOnly)
{
    if (services_.deliver)
        services_.deliver(event, dataOnly);
}

void AgentSessionWatch::scanTick()
{
    for (const auto& [bundle, name] : config_.terminals) {
        const auto pid = services_.runningApp ? services_.runningApp(bundle) : std::nullopt;
        if (!pid) {
            std::lock_guard guard(lock_);
            apps_.erase(bundle);
            continue;
        }
        const auto tail = services_.windowTextTail ? services_.windowTextTail(*pid) : std::nullopt;
        if (!tail || tail->empty()) {
            quietTick(bundle);
            continue;
        }
        const QString text = QString::fromStdString(*tail);
        const QString* found = nullptr;
        for (const auto& pattern : needsInputPatterns())
            if (text.contains(pattern)) {
                found = &pattern;
                break;
            }
        bool working = false;
        for (const auto& pattern : workingPatterns())
            working = working || text.contains(pattern);
        const std::string shown = text.contains("Claude") ? "Claude Code" : name;
        if (found) {
            std::string detail;
            const QStringList lines = text.split('\n');
            for (auto it = lines.rbegin(); it != lines.rend(); ++it)
                if (it->contains(*found)) {
                    detail = firstCharacters(trimmedOf(*it, QString::fromUtf8(" \u2502\u254C\u2500")), 120)
                                 .toStdString();
                    break;
                }
            transition(bundle, shown, State::needsInput, detail, nextStep(*tail), "ax");
        } else if (working) {
            transition(bundle, shown, State::working, "", nextStep(*tail), "ax");
        } else {
            quietTick(bundle);
        }
    }
}

void AgentSessionWatch::quietTick(const std::string& bundle)
{
    std::string app;
    {
        std::lock_guard guard(lock_);
        const auto it = apps_.find(bundle);
        if (it == apps_.end())
            return;
        auto& entry = it->second;
        const double now = services_.now();
        if (!((entry.state == State::working || entry.state == State::needsInput)
                && now - entry.lastWorkingSeen > config_.doneAfterQuiet))
            return;
        entry.state = State::done;
        entry.lastChange = now;
        app = entry.app;
    }
    services_.log("agentwatch: " + app + " \u2192 done [quiet] ");
    send({ State::done, app.empty() ? "Terminal" : app, bundle, "", "" }, false);
    std::lock_guard guard(lock_);
    if (const auto it = apps_.find(bundle); it != apps_.end())
        it->second.state = State::idle;
}

void AgentSessionWatch::startScan()
{
    std::lock_guard guard(scanLock_);
    if (scan_.joinable() || stopping_)
        return;
    scan_ = std::thread([this] {
        const auto period = std::chrono::duration<double>(config_.scanInterval);
        std::unique_lock guard(scanLock_);
        while (!scanWake_.wait_for(guard, period, [&] { return stopping_; })) {
            guard.unlock();
            scanTick();
            guard.lock();
        }
    });
}

std::string AgentSessionWatch::nextStep(const std::string& text)
{
    const QString frame = QString::fromUtf8(" \t\u2502\u23BF\u2514\u251C\u2500\u2570");
    const QString boxes = QString::fromUtf8("\u2610\u2612\u25A1\u25A0\u2714");
    std::vector<QString> block;
    bool inBlock = false;
    bool ended = false;
    for (const QString& raw : QString::fromStdString(text).split('\n')) {
        const QString line = trimmedOf(raw, frame);
        const bool checklist = !line.isEmpty() && boxes.contains(line[0]);
        if (checklist) {
            if (!inBlock || ended) {
                block.clear();
                ended = false;
            }
            inBlock = true;
            block.push_back(line);
        } else if (!line.isEmpty() && inBlock) {
            ended = true;
        }
    }
    for (const QString& line : block)
        if (line[0] == QChar(0x2610) || line[0] == QChar(0x25A1))
            return firstCharacters(line.mid(1).trimmed(), 100).toStdString();
    return {};
}

} // namespace kovra
