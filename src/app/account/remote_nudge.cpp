#include "app/account/remote_nudge.h"

#include "app/account/cloud_endpoints.h"
#include "app/shell/diag_log.h"
#include "platform/paths.h"

#include <QFile>
#include <QSaveFile>
#include <QString>
#include <nlohmann/json.hpp>

namespace kovra {

TakenNudgeIds::TakenNudgeIds(std::filesystem::path file)
    : file_(std::move(file))
{
    load();
}

bool TakenNudgeIds::take(const std::string& id, std::chrono::system_clock::time_point now)
{
    std::lock_guard lock(mutex_);
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const int64_t keep = std::chrono::duration_cast<std::chrono::seconds>(kKeep).count();
    std::erase_if(taken_,
        [&](const auto& entry) { return seconds - entry.second >= keep || entry.second > seconds + keep; });
    if (taken_.count(id))
        return false;
    taken_[id] = seconds;
    save();
    return true;
}

void TakenNudgeIds::load()
{
    QFile file(QString::fromStdString(file_.string()));
    if (!file.open(QIODevice::ReadOnly))
        return;
    const auto parsed = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
    if (!parsed.is_object())
        return;
    for (const auto& [id, at] : parsed.items())
        if (at.is_number_integer())
            taken_[id] = at.get<int64_t>();
}

void TakenNudgeIds::save() const
{
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [id, at] : taken_)
        out[id] = at;
    QSaveFile file(QString::fromStdString(file_.string()));
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QByteArray::fromStdString(out.dump()));
    file.commit();
}

namespace RemoteNudge {
namespace {

std::mutex handlerLock;
Handler& performSlot()
{
    static Handler handler;
    return handler;
}

void log(const std::string& text)
{
    DiagLog::shared().log(text);
}

QCoro::Task<void> report(std::string id, std::string action, bool ok, std::string note)
{
    const CloudEndpoints endpoints = CloudEndpoints::current();
    const auto url = endpoints.pairingUrl("/device/nudge/result");
    int status = -1;
    if (url) {
        const DeviceCredentials device = deviceCredentialsSource()();
        const nlohmann::json body { { "deviceId", device.deviceId }, { "installKey", device.installKey },
            { "id", id }, { "action", action }, { "ok", ok },
            { "note", QString::fromStdString(note).left(200).toStdString() } };
        const CloudReply reply = co_await sendCloudRequest(
            endpoints.jsonRequest(*url, std::chrono::seconds(8)), QByteArray::fromStdString(body.dump()));
        status = reply.status;
    }
    log("nudge: result " + action + " id=" + id + " ok=" + (ok ? "true" : "false") + " → "
        + std::to_string(status));
}

QCoro::Task<void> run(std::string id, std::string action)
{
    Handler handler;
    {
        std::lock_guard lock(handlerLock);
        handler = performSlot();
    }
    std::pair<bool, std::string> outcome { false, "no handler wired" };
    if (handler)
        outcome = co_await handler(action);
    co_await report(id, action, outcome.first, outcome.second);
}

} // namespace

void setPerform(Handler handler)
{
    std::lock_guard lock(handlerLock);
    performSlot() = std::move(handler);
}

TakenNudgeIds& takenIds()
{
    static TakenNudgeIds ids(platform::Paths::applicationSupport() / "nudge-ids-taken.json");
    return ids;
}

void handle(const std::optional<QByteArray>& body)
{
    if (!body)
        return;
    const auto reply = nlohmann::json::parse(body->toStdString(), nullptr, false);
    if (!reply.is_object())
        return;
    const auto commands = reply.find("commands");
    if (commands == reply.end() || !commands->is_array())
        return;
    for (const auto& command : *commands)
        if (!command.is_object())
            return;
    for (const auto& command : *commands) {
        const auto id = command.find("id");
        const auto action = command.find("action");
        if (id == command.end() || !id->is_string() || action == command.end() || !action->is_string())
            continue;
        if (!takenIds().take(id->get<std::string>()))
            continue;
        const auto by = command.find("by");
        log("nudge: received " + action->get<std::string>() + " id=" + id->get<std::string>()
            + " by=" + (by != command.end() && by->is_string() ? by->get<std::string>() : std::string("?")));
        run(id->get<std::string>(), action->get<std::string>());
    }
}

} // namespace RemoteNudge
} // namespace kovra
