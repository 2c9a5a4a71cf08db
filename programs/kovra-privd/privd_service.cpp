#include "privd_service.h"

namespace kovra::privd {

namespace {

constexpr CallRule kCalls[] = {
    { "railUp", "com.ostrel.kovradesktop.privd.rail", false },
    { "railDown", "com.ostrel.kovradesktop.privd.rail", false },
    { "railStatus", "com.ostrel.kovradesktop.privd.status", false },
    { "railAddHomeRoute", "com.ostrel.kovradesktop.privd.rail", false },
    { "audioDriverInstall", "com.ostrel.kovradesktop.privd.audio-driver", true },
    { "audioDriverUninstall", "com.ostrel.kovradesktop.privd.audio-driver", false },
    { "audioDriverStatus", "com.ostrel.kovradesktop.privd.status", false },
};

QJsonObject reply(const QString& call, const Answer& answer)
{
    const QString text = QString::fromStdString(answer.text);
    if (call == QLatin1String("railStatus"))
        return { { "text", text } };
    return { { "ok", answer.ok }, { "text", text } };
}

} // namespace

const CallRule* ruleFor(const QString& call)
{
    for (const auto& rule : kCalls) {
        if (call == QLatin1String(rule.call))
            return &rule;
    }
    return nullptr;
}

std::string refuseFields(const QJsonObject& request)
{
    const CallRule* rule = ruleFor(request.value("call").toString());
    if (!rule)
        return "kovra-privd has no such call";
    for (auto field = request.begin(); field != request.end(); ++field) {
        if (field.key() == QLatin1String("call"))
            continue;
        if (field.key() == QLatin1String("sourcePath") && rule->takesSourcePath)
            continue;
        return std::string(rule->call) + " takes no field \"" + field.key().toStdString() + "\"";
    }
    return {};
}

PrivdService::PrivdService(ServiceSetup setup)
    : setup_(std::move(setup))
    , tunnel_(setup_.run ? setup_.run
                         : Run([runner = setup_.runner](
                                   const std::string& program, const std::vector<std::string>& arguments) {
                               return runTool(runner, program, arguments);
                           }),
          setup_.sysNet, setup_.tunnelConfig)
    , plugin_(setup_.plugin)
{
}

QJsonObject PrivdService::answer(const QJsonObject& request, const Authorize& authorize)
{
    const QString call = request.value("call").toString();
    if (const std::string why = refuseFields(request); !why.empty())
        return reply(call, { false, why });
    // Checked before polkit is asked, so no one is asked to approve what would be refused anyway.
    std::string sourcePath;
    if (call == QLatin1String("audioDriverInstall")) {
        const auto path = request.value("sourcePath");
        if (!path.isString())
            return reply(call, { false, "no driver bundle at that path" });
        sourcePath = path.toString().toStdString();
        if (std::filesystem::path(sourcePath).lexically_normal() != setup_.bundle.lexically_normal())
            return reply(
                call, { false, "kovra-privd installs only the bundle at " + setup_.bundle.string() });
    }
    if (const std::string why = authorize(ruleFor(call)->action); !why.empty())
        return reply(call, { false, why });
    if (call == QLatin1String("railUp"))
        return reply(call, tunnel_.up());
    if (call == QLatin1String("railDown"))
        return reply(call, tunnel_.down());
    if (call == QLatin1String("railStatus"))
        return reply(call, { true, tunnel_.status() });
    if (call == QLatin1String("railAddHomeRoute"))
        return reply(call, tunnel_.addHomeRoute());
    if (call == QLatin1String("audioDriverInstall"))
        return reply(call, plugin_.install(sourcePath));
    if (call == QLatin1String("audioDriverUninstall"))
        return reply(call, plugin_.uninstall());
    return reply(call, plugin_.status());
}

} // namespace kovra::privd
