#include "privd_service.h"

namespace kovra::privd {

PrivdService::PrivdService(ServiceSetup setup)
    : setup_(std::move(setup))
    , tunnel_(setup_.run ? setup_.run
                         : Run([runner = setup_.runner](
                                   const std::string& program, const std::vector<std::string>& arguments) {
                               return runTool(runner, program, arguments);
                           }),
          setup_.sysNet)
    , plugin_(setup_.plugin)
{
}

QJsonObject PrivdService::answer(const QJsonObject& request)
{
    const QString call = request.value("call").toString();
    auto reply = [](const Answer& answer) {
        return QJsonObject { { "ok", answer.ok }, { "text", QString::fromStdString(answer.text) } };
    };
    if (call == "railUp")
        return reply(tunnel_.up());
    if (call == "railDown")
        return reply(tunnel_.down());
    if (call == "railStatus")
        return { { "text", QString::fromStdString(tunnel_.status()) } };
    if (call == "railAddHomeRoute")
        return reply(tunnel_.addHomeRoute());
    if (call == "audioDriverInstall") {
        const auto path = request.value("sourcePath");
        if (!path.isString())
            return reply({ false, "no driver bundle at that path" });
        return reply(plugin_.install(path.toString().toStdString()));
    }
    if (call == "audioDriverUninstall")
        return reply(plugin_.uninstall());
    if (call == "audioDriverStatus")
        return reply(plugin_.status());
    return reply({ false, "kovra-privd has no such call" });
}

} // namespace kovra::privd
