#include "app/viewer/input/tap/remote_input_file.h"

#include "app/shell/diag_log.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <unistd.h>

namespace kovra::viewer {

RemoteInputFile& RemoteInputFile::shared()
{
    static RemoteInputFile writer(platform::Paths::applicationSupport() / "remote-input.json",
        [](const std::string& line) { DiagLog::shared().log(line); });
    return writer;
}

RemoteInputFile::RemoteInputFile(std::filesystem::path file, LogSink log, const Clock& clock)
    : file_(std::move(file))
    , log_(std::move(log))
    , clock_(clock)
{
    timer_.setInterval(std::chrono::seconds(5));
    QObject::connect(&timer_, &QTimer::timeout, [this] { beat(); });
}

std::string RemoteInputFile::encode(
    const State& state, long long pid, std::chrono::system_clock::time_point now)
{
    // nlohmann's object keeps its keys sorted, and dump() without an indent is compact.
    nlohmann::json j;
    j["v"] = 1;
    j["forwarding"] = state.forwarding;
    j["pid"] = pid;
    j["updated"] = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    j["level"] = state.level;
    j["hook"] = state.hook;
    j["viewing"] = state.viewing;
    j["hookPoint"] = state.hookPoint;
    j["refusedAttempts"] = state.refusedAttempts;
    return j.dump();
}

void RemoteInputFile::publish(const State& state)
{
    if (shutDown_)
        return;
    if (!desired_ || desired_->forwarding != state.forwarding) {
        if (log_)
            log_(std::string("remote-input: forwarding ") + (state.forwarding ? "true" : "false") + " (level "
                + state.level + ", hook " + state.hook + "); hotkey apps "
                + (state.forwarding ? "stand aside" : "act on this computer"));
    }
    desired_ = state;
    if (written_ != state && write(state))
        written_ = state;
    armHeartbeat();
}

bool RemoteInputFile::write(const State& state)
{
    std::string failure;
    if (platform::writeFileAtomically(file_, encode(state, getpid(), clock_.wallNow()), &failure))
        return true;
    if (!writeErrorLogged_) {
        writeErrorLogged_ = true;
        if (log_)
            log_("remote-input: could not write " + file_.string() + ": " + failure + "; retrying every 5s");
    }
    return false;
}

void RemoteInputFile::armHeartbeat()
{
    if ((!desired_ || !desired_->forwarding) && written_ == desired_) {
        timer_.stop();
        return;
    }
    if (!timer_.isActive())
        timer_.start();
}

void RemoteInputFile::beat()
{
    if (shutDown_)
        return;
    if (current) {
        if (auto live = current(); live && live != desired_) {
            publish(*live);
            return;
        }
    }
    if (!desired_)
        return;
    if (desired_->forwarding) {
        if (write(*desired_))
            written_ = desired_;
    } else if (written_ == desired_) {
        armHeartbeat();
        return;
    } else if (write(*desired_)) {
        written_ = desired_;
    }
    armHeartbeat();
}

void RemoteInputFile::shutdown()
{
    current = nullptr;
    timer_.stop();
    State last = desired_.value_or(State {});
    last.forwarding = false;
    last.viewing = false;
    desired_ = last;
    if (write(last))
        written_ = last;
    shutDown_ = true;
}

namespace {

void runMainLoopFor(std::chrono::milliseconds span)
{
    QEventLoop loop;
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
}

std::optional<nlohmann::json> readRemoteInputJson(const std::filesystem::path& file)
{
    std::ifstream in(file);
    if (!in)
        return std::nullopt;
    auto j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    return j;
}

long long wholeUnixNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

int RemoteInputFile::selftestCLI()
{
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / ("kovra-remote-input-" + std::to_string(getpid()));
    const fs::path file = folder / "remote-input.json";
    std::error_code ec;
    fs::remove_all(folder, ec);
    std::ofstream(folder) << "blocker";

    int failures = 0;
    auto check = [&](bool pass, const std::string& label) {
        std::cout << (pass ? "PASS" : "FAIL") << "  " << label << std::endl;
        failures += pass ? 0 : 1;
    };
    auto field = [&](const char* key) -> nlohmann::json {
        const auto j = readRemoteInputJson(file);
        return j && j->contains(key) ? (*j)[key] : nlohmann::json();
    };
    const auto wait = std::chrono::milliseconds(6500);
    auto st = [](bool f, const char* level, const char* hook, bool viewing, const char* point, int refused) {
        return State { f, level, hook, viewing, point, refused };
    };

    RemoteInputFile a(file);
    a.publish(st(true, "immersive", "receives-keys", true, "none", 0));
    check(!readRemoteInputJson(file),
        "INERT GUARD: the blocked first write left no file, so a later pass is the retry's");
    fs::remove(folder, ec);
    runMainLoopFor(wait);
    check(field("forwarding") == true, "the failed write was retried by the heartbeat and landed");
    check(field("v") == 1 && field("pid") == (long long)getpid() && field("level") == "immersive"
            && field("hook") == "receives-keys",
        "v1 shape: this pid, level and hook as published");
    check(field("viewing") == true, "viewing is published (true while a viewer window is key)");
    const auto updated5 = field("updated");
    check(updated5.is_number_integer() && std::llabs(updated5.get<long long>() - wholeUnixNow()) < 3,
        "updated is now");
    runMainLoopFor(wait);
    const auto updated6 = field("updated");
    const long long later = updated6.is_number_integer() && updated5.is_number_integer()
        ? updated6.get<long long>() - updated5.get<long long>()
        : 0;
    check(later > 0,
        "the heartbeat rewrote it while forwarding (" + std::to_string(later) + "s later, reader limit 15s)");
    a.current
        = [&] { return std::optional<State>(st(false, "immersive", "receives-keys", false, "none", 0)); };
    runMainLoopFor(wait);
    check(field("forwarding") == false, "a state change nobody published is on disk within one beat");
    const auto updated8 = field("updated");
    runMainLoopFor(wait);
    check(!updated8.is_null() && field("updated") == updated8, "no heartbeat while not forwarding");
    a.publish(st(true, "locked", "modifiers-only", false, "none", 0));
    check(field("hook") == "modifiers-only", "a hook reading of modifiers-only is published");
    a.shutdown();
    check(field("forwarding") == false, "quit leaves forwarding false");
    check(field("viewing") == false, "quit leaves viewing false");

    RemoteInputFile b(file);
    b.publish(st(false, "shortcuts", "receives-keys", true, "none", 0));
    check(field("viewing") == true, "viewing true with forwarding false is written as is");
    b.publish(st(false, "shortcuts", "receives-keys", false, "none", 0));
    check(field("viewing") == false, "a change of viewing alone reaches the file");
    b.publish(st(false, "immersive", "refused", true, "none", 7));
    check(field("hook") == "refused" && field("refusedAttempts") == 7 && field("hookPoint") == "none",
        "a refused hook is written as refused with its attempt count");
    b.publish(st(true, "immersive", "receives-keys", true, "hid", 0));
    check(field("hookPoint") == "hid" && field("refusedAttempts") == 0,
        "a live hook names its point and clears the count");
    b.shutdown();

    if (failures == 0)
        std::cout << "remote-input selftest: PASS" << std::endl;
    else
        std::cout << "remote-input selftest: FAIL (" << failures << ")" << std::endl;
    fs::remove_all(folder, ec);
    return failures == 0 ? 0 : 1;
}

} // namespace kovra::viewer
