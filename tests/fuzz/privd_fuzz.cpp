// kovra-privd's socket as a peer reaches it: the request line, then the call table over tools
// that run nowhere (each tool answers from the input: its exit status and output), with the
// plug-in's folders in a private folder and any driver path taken to be the run's own bundle.
// Input: mode byte, the tools' answer (status byte, output piece), then the request line.
#include "fuzz_input.h"
#include "platform/xpc_connection.h"
#include "privd_service.h"

#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kovra::fuzz::kMaxInput)
        return 0;
    kovra::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.byte();
    const int status = in.byte();
    const std::string output = in.piece16();
    const QByteArray line = kovra::fuzz::bytes(in.rest());

    auto request = kovra::platform::parseXpcLine(line);
    if (!request)
        return 0;
    if (mode & 1)
        return 0;

    const std::string home = kovra::fuzz::privateHome();
    if (request->contains("sourcePath"))
        request->insert("sourcePath", QString::fromStdString(home + "/Incoming.driver"));
    std::filesystem::create_directories(home + "/Incoming.driver");
    kovra::privd::ServiceSetup setup;
    setup.plugin.folder = home + "/HAL";
    setup.plugin.soundConfig = home + "/pipewire/kovra-mic.conf";
    setup.plugin.key = std::string(32, '\x01');
    setup.sysNet = home + "/net";
    setup.run = [&](const std::string&, const std::vector<std::string>&) {
        kovra::privd::ToolResult result;
        result.status = status;
        result.output = output;
        return result;
    };
    kovra::privd::PrivdService service(std::move(setup));
    // Every action allowed: the call table and its argument checks are what is read here.
    const QJsonObject reply = service.answer(*request, [](const char*) { return std::string(); });
    if (!reply.value("text").isString())
        __builtin_trap();
    return 0;
}
