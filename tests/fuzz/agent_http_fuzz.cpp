// The agent interface as a same-account process reaches it on loopback: the listener's first read
// (whether the bytes are an agent request, where the request ends), the request reader, the whole
// request through admission and the router (status, windows and capture over a fixed desktop, the
// verbs of later families unplugged), a hook's state post, and the person's switch file
// "agent-verbs.json" and the watch's "agentwatch.json" as read. The first byte picks the mode;
// in the router's mode the bytes "$TOKEN" stand for the launch's token.
#include "engine/agent/agent_http.h"
#include "engine/agent/agent_presence.h"
#include "engine/agent/agent_session_watch.h"
#include "engine/agent/agent_verbs.h"
#include "fuzz_input.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace {

constexpr const char* kToken = "fuzz-token-5d41402abc4b2a76b9719d911017c592";

kovra::AgentVerbs& verbs()
{
    static kovra::AgentVerbs made([] {
        kovra::AgentVerbs::Services s;
        s.switches = [] { return nlohmann::json { { "enabled", true }, { "actWhilePresent", true } }; };
        s.switchPath = "/nonexistent/agent-verbs.json";
        s.tokenPath = "/nonexistent/agent-token";
        s.token = [] { return std::string(kToken); };
        s.idleSeconds = [] { return std::optional<double>(1000); };
        s.screenLocked = [] { return false; };
        s.cursor = [] { return std::optional<kovra::platform::DesktopPoint>(); };
        s.windows = [] {
            kovra::platform::ServerWindow w;
            w.windowId = 0x400001;
            w.processId = 4242;
            w.title = "Terminal";
            return std::optional<std::vector<kovra::platform::ServerWindow>>({ w });
        };
        s.focusedWindow = [] { return std::optional<std::uint32_t>(0x400001); };
        s.runningApps = [] {
            kovra::platform::WorkspaceApp app;
            app.processId = 4242;
            app.name = "Terminal";
            app.bundleId = "org.gnome.Terminal";
            return std::vector<kovra::platform::WorkspaceApp> { app };
        };
        s.capture = [](const kovra::AgentVerbs::CaptureAsk&, const kovra::AgentVerbs::Done& done) {
            done(kovra::AgentResponse::fail(503, "no capture in the fuzz run"));
        };
        s.onMain
            = [](std::chrono::milliseconds, std::function<kovra::AgentResponse()> verb) { return verb(); };
        s.ownPid = 1;
        s.log = [](const std::string&) {};
        static std::atomic<std::int64_t> clock { 1'000'000'000 };
        s.uptimeNs = [] { return clock += 1'000'000; };
        s.wallNow = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); };
        return s;
    }());
    return made;
}

kovra::AgentSessionWatch& watch()
{
    static kovra::AgentSessionWatch made(kovra::AgentSessionWatch::Config {}, [] {
        kovra::AgentSessionWatch::Services s;
        s.deliver = [](const kovra::AgentStateEvent&, bool) {};
        s.log = [](const std::string&) {};
        s.frontmostBundle = [] { return std::optional<std::string>(); };
        s.runningApp = [](const std::string&) { return std::optional<std::int32_t>(); };
        s.windowTextTail = [](std::int32_t) { return std::optional<std::string>(); };
        s.now = [] { return 100.0; };
        return s;
    }());
    return made;
}

std::string withToken(std::string text)
{
    for (size_t at = text.find("$TOKEN"); at != std::string::npos; at = text.find("$TOKEN", at))
        text.replace(at, 6, kToken);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kovra::fuzz::kMaxInput)
        return 0;
    kovra::fuzz::privateHome();
    kovra::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.byte();
    const std::string text = in.rest();
    namespace http = kovra::AgentHttp;
    switch (mode % 4) {
    case 0: {
        (void)http::claims(text);
        const auto length = http::expectedLength(text);
        if (length && *length != SIZE_MAX && *length > http::kMaxRequestBytes)
            __builtin_trap();
        if (const auto request = http::parse(text)) {
            (void)http::admit(*request, mode & 0x10, kToken, "switch", "token");
            if (request->method.empty())
                __builtin_trap();
        }
        break;
    }
    case 1: {
        int replies = 0;
        verbs().handle(withToken(text), [&](std::string reply) {
            ++replies;
            if (reply.rfind("HTTP/1.1 ", 0) != 0)
                __builtin_trap();
        });
        if (replies != 1)
            __builtin_trap();
        break;
    }
    case 2:
        (void)watch().handleHook(text);
        break;
    default: {
        const std::filesystem::path file = kovra::fuzz::privateHome() + "/agent-verbs.json";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        const auto switches = kovra::AgentSwitch::read(file);
        if (!switches.is_object())
            __builtin_trap();
        (void)kovra::AgentSwitch::flag(switches, "enabled");
        (void)kovra::AgentSessionWatch::loadConfig(file);
        break;
    }
    }
    return 0;
}
