// Remote commands on real child processes: the refusals in their order, output and the exit
// report in order and only to the requester, time limits and kills that end the whole process
// group, duplicate identifiers, the concurrency cap and the owner-only audit trail.
#include "engine/access/exec_responder.h"
#include "engine/access/remote_audit.h"
#include "platform/crypto.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// What the responder sent, with the participant each message went to.
struct Outbox {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<Json, std::string>> sent;

    ExecResponder::Send sink()
    {
        return [this](QByteArray message, const std::string& to, std::shared_ptr<const void>) {
            std::lock_guard guard(lock);
            sent.emplace_back(Json::parse(message.toStdString()), to);
            changed.notify_all();
        };
    }
    std::vector<Json> of(const std::string& id)
    {
        std::lock_guard guard(lock);
        std::vector<Json> out;
        for (const auto& [m, to] : sent) {
            if (m.value("id", "") == id)
                out.push_back(m);
        }
        return out;
    }
    // Waits (bounded) until a message of verb `t` for `id` arrived.
    std::optional<Json> waitFor(const std::string& id, const std::string& t, std::chrono::seconds limit = 20s)
    {
        std::unique_lock guard(lock);
        std::optional<Json> found;
        changed.wait_for(guard, limit, [&] {
            for (const auto& [m, to] : sent) {
                if (m.value("id", "") == id && m.value("t", "") == t) {
                    found = m;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::string output(const std::string& id, const std::string& stream)
    {
        std::string text;
        for (const auto& m : of(id)) {
            if (m["t"] == "exec.out" && m["stream"] == stream)
                text += *platform::crypto::base64DecodeStrict(m["data"].get<std::string>());
        }
        return text;
    }
};

std::vector<Json> auditLines()
{
    std::vector<Json> lines;
    std::ifstream in(RemoteAudit::file());
    for (std::string line; std::getline(in, line);)
        lines.push_back(Json::parse(line));
    return lines;
}

class ExecResponderTest : public ::testing::Test {
protected:
    std::unique_ptr<ExecResponder> make(bool enabled = true)
    {
        ExecResponder::Options o;
        o.send = box.sink();
        o.log = [this](const std::string& line) {
            std::lock_guard guard(logLock);
            logs.push_back(line);
        };
        o.enabled = [enabled] { return enabled; };
        o.killGrace = 300ms;
        o.onActiveChanged = [this](bool on) {
            std::lock_guard guard(logLock);
            active.push_back(on);
        };
        return std::make_unique<ExecResponder>(std::move(o));
    }
    bool handle(ExecResponder& r, const Json& message)
    {
        return r.handle(QByteArray::fromStdString(message.dump()), "alice");
    }

    test::TempHome home;
    Outbox box;
    std::mutex logLock;
    std::vector<std::string> logs;
    std::vector<bool> active;
};

TEST_F(ExecResponderTest, RefusalsComeInTheirOrderAndOnlyTheSwitchIsAudited)
{
    const std::string file = (home.path() + "/plain").toStdString();
    std::ofstream(file) << "x";
    struct Case {
        Json request;
        bool enabled;
        std::string reason;
    };
    const std::vector<Case> cases = {
        { { { "t", "exec.req" }, { "id", "a" }, { "cmd", Json::array() } }, false, "bad-request: empty cmd" },
        { { { "t", "exec.req" }, { "id", "b" }, { "cmd", { "", "x" } } }, true, "bad-request: empty cmd" },
        { { { "t", "exec.req" }, { "id", "c" }, { "cmd", { "true" } }, { "pty", true } }, false,
            R"(exec-disabled: turn on "Allow Kovra to run commands" on this computer)" },
        { { { "t", "exec.req" }, { "id", "d" }, { "cmd", { "true" } }, { "pty", true },
              { "cwd", "/nowhere" } },
            true, "pty-unsupported: interactive terminals arrive in P2" },
        { { { "t", "exec.req" }, { "id", "e" }, { "cmd", { "true" } }, { "cwd", "/nowhere" } }, true,
            "bad-request: cwd not found: /nowhere" },
        { { { "t", "exec.req" }, { "id", "f" }, { "cmd", { "true" } }, { "cwd", file } }, true,
            "bad-request: cwd not found: " + file },
    };
    for (const auto& c : cases) {
        auto responder = make(c.enabled);
        ASSERT_TRUE(handle(*responder, c.request));
        const auto id = c.request["id"].get<std::string>();
        const auto sent = box.of(id);
        ASSERT_EQ(sent.size(), 1u) << id;
        EXPECT_EQ(sent[0]["t"], "exec.err");
        EXPECT_EQ(sent[0]["reason"], c.reason) << id;
        EXPECT_EQ(box.sent.back().second, "alice");
    }
    const auto audit = auditLines();
    ASSERT_EQ(audit.size(), 1u) << "only the switched-off request is audited";
    EXPECT_EQ(audit[0]["id"], "c");
    EXPECT_EQ(audit[0]["event"], "refused");
    EXPECT_EQ(audit[0]["detail"], "exec-disabled");
    EXPECT_EQ(audit[0]["cwd"], "");
    EXPECT_EQ(audit[0]["cmd"], Json::array({ "true" }));

    // Not ours: no reply at all.
    auto responder = make();
    for (const char* packet : { R"({"t":"exec.run","cmd":["true"]})", R"({"t":"exec.req","timeoutMs":1.5})",
             R"({"t":"exec.req","env":{"A":1},"cmd":["true"]})", R"({"t":"exec.req","cmd":"true"})",
             R"({"t":"exec.req","pty":"no","cmd":["true"]})", R"({"cmd":["true"]})" }) {
        EXPECT_FALSE(responder->handle(packet, "alice")) << packet;
    }
    EXPECT_FALSE(responder->handle(QByteArray("{\"t\":\"exec.req\",\"id\":\"\xff\"}"), "alice"));
    EXPECT_EQ(box.sent.size(), cases.size());
}

TEST_F(ExecResponderTest, OutputAndTheExitReportGoInOrderToTheRequester)
{
    auto responder = make();
    // Output larger than the pipe holds, on both streams, then an exit status.
    ASSERT_TRUE(handle(*responder,
        { { "t", "exec.req" }, { "cmd", { "sh", "-c", "seq 1 100000; echo done >&2; exit 3" } },
            { "env", { { "GOOD", "1" }, { "1BAD", "x" } } } }));
    // The request had no id: the host chose an upper-case UUID.
    std::string id;
    {
        std::unique_lock guard(box.lock);
        box.changed.wait_for(guard, 20s, [&] { return !box.sent.empty(); });
        if (!box.sent.empty())
            id = box.sent.front().first.value("id", "");
    }
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(QString::fromStdString(id).toUpper().toStdString(), id);
    const auto exit = box.waitFor(id, "exec.exit");
    ASSERT_TRUE(exit);
    EXPECT_EQ((*exit)["code"], 3);
    EXPECT_FALSE(exit->contains("signal"));

    std::string expected;
    for (int n = 1; n <= 100000; ++n)
        expected += std::to_string(n) + "\n";
    EXPECT_EQ(box.output(id, "stdout"), expected) << "every slice, in order";
    EXPECT_EQ(box.output(id, "stderr"), "done\n");
    const auto sent = box.of(id);
    EXPECT_EQ(sent.back()["t"], "exec.exit") << "the exit report comes last";
    for (const auto& m : sent) {
        if (m["t"] == "exec.out") {
            EXPECT_LE(platform::crypto::base64DecodeStrict(m["data"].get<std::string>())->size(), 12'000u);
        }
    }
    for (const auto& [m, to] : box.sent)
        EXPECT_EQ(to, "alice");
    EXPECT_EQ(responder->running(), 0u);
    EXPECT_EQ(active, (std::vector<bool> { true, false }));

    const auto audit = auditLines();
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(audit[0]["event"], "start");
    EXPECT_EQ(audit[0]["cwd"], home.path().toStdString());
    EXPECT_EQ(audit[1]["event"], "exit");
    EXPECT_EQ(audit[1]["detail"], "code=3");
    EXPECT_TRUE(audit[1]["ts"].get<std::string>().ends_with("Z"));

    // The audit trail is owner-only in an owner-only folder.
    struct stat info { };
    ASSERT_EQ(::stat(RemoteAudit::file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(RemoteAudit::file().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(ExecResponderTest, TheEnvironmentFilterKeepsOnlyVariableNames)
{
    const auto env = ExecResponder::filteredEnvironment({ { "PATH", "/bin" }, { "HOME", "/h" } },
        { { "PATH", "/opt/bin" }, { "_OK2", "y" }, { "1BAD", "x" }, { "A-B", "z" }, { "", "e" } });
    EXPECT_EQ(env, (platform::Environment { { "HOME", "/h" }, { "PATH", "/opt/bin" }, { "_OK2", "y" } }));
    for (const auto& [number, name] :
        std::vector<std::pair<int, std::string>> { { 1, "SIGHUP" }, { 2, "SIGINT" }, { 6, "SIGABRT" },
            { 9, "SIGKILL" }, { 11, "SIGSEGV" }, { 15, "SIGTERM" }, { 10, "SIG10" } })
        EXPECT_EQ(ExecResponder::signalName(number), name);
}

// Whether the process `pid` (not our child) ends within a few seconds, waiting on its process
// descriptor.
bool gone(pid_t pid)
{
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return errno == ESRCH;
    pollfd ended { fd, POLLIN, 0 };
    const bool done = ::poll(&ended, 1, 10'000) == 1;
    ::close(fd);
    return done;
}

TEST_F(ExecResponderTest, TimeLimitsAndKillsEndTheWholeGroupAndNameTheSignal)
{
    auto responder = make();
    struct Case {
        std::string id;
        std::string script;
        bool kill;
        int code;
        std::string signal;
    };
    const std::vector<Case> cases = {
        { "limit", "sleep 1000 & echo $!; wait", false, 143, "timeout" },
        { "stubborn", "trap '' TERM; sleep 1000 & echo $!; wait", false, 137, "timeout" },
        { "killed", "sleep 1000 & echo $!; wait", true, 143, "SIGTERM" },
        { "killed-hard", "trap '' TERM; sleep 1000 & echo $!; wait", true, 137, "SIGKILL" },
    };
    for (const auto& c : cases) {
        Json request = { { "t", "exec.req" }, { "id", c.id }, { "cmd", { "sh", "-c", c.script } } };
        if (!c.kill)
            request["timeoutMs"] = 200;
        ASSERT_TRUE(handle(*responder, request));
        const auto first = box.waitFor(c.id, "exec.out");
        ASSERT_TRUE(first) << c.id;
        const pid_t grandchild
            = std::stoi(*platform::crypto::base64DecodeStrict((*first)["data"].get<std::string>()));
        if (c.kill) {
            // A second request under the running command's id is refused, not run.
            ASSERT_TRUE(handle(*responder, { { "t", "exec.req" }, { "id", c.id }, { "cmd", { "true" } } }));
            const auto dup = box.waitFor(c.id, "exec.err");
            ASSERT_TRUE(dup);
            EXPECT_EQ((*dup)["reason"], "bad-request: duplicate id");
            ASSERT_TRUE(handle(*responder, { { "t", "exec.kill" }, { "id", c.id } }));
        }
        const auto exit = box.waitFor(c.id, "exec.exit");
        ASSERT_TRUE(exit) << c.id;
        EXPECT_EQ((*exit)["code"], c.code) << c.id;
        EXPECT_EQ((*exit)["signal"], c.signal) << c.id;
        EXPECT_TRUE(gone(grandchild)) << c.id << ": the command's own child outlived it";
    }
    const auto audit = auditLines();
    std::vector<std::string> events;
    for (const auto& line : audit) {
        if (line["id"] == "limit")
            events.push_back(line["event"].get<std::string>() + " " + line.value("detail", ""));
    }
    EXPECT_EQ(events, (std::vector<std::string> { "start ", "timeout 200ms", "exit signal=timeout" }));
}

TEST_F(ExecResponderTest, TheNinthCommandIsBusyAndEndingTheResponderEndsThemAll)
{
    auto responder = make();
    for (int i = 0; i < 9; ++i)
        ASSERT_TRUE(handle(*responder,
            { { "t", "exec.req" }, { "id", "s" + std::to_string(i) },
                { "cmd", { "sh", "-c", "echo $$; exec sleep 1000" } } }));
    const auto busy = box.of("s8");
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(busy[0]["reason"], "busy: too many concurrent commands");
    std::vector<pid_t> pids;
    for (int i = 0; i < 8; ++i) {
        const auto out = box.waitFor("s" + std::to_string(i), "exec.out");
        ASSERT_TRUE(out);
        pids.push_back(std::stoi(*platform::crypto::base64DecodeStrict((*out)["data"].get<std::string>())));
    }
    EXPECT_EQ(responder->running(), 8u);
    responder.reset();
    for (pid_t pid : pids)
        EXPECT_TRUE(gone(pid));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(box.of("s" + std::to_string(i)).back()["t"], "exec.exit");
}

TEST_F(ExecResponderTest, TheAuditTrailIsNotWrittenThroughALink)
{
    const auto target = (home.path() + "/elsewhere").toStdString();
    std::filesystem::create_directories(RemoteAudit::file().parent_path());
    std::filesystem::create_symlink(target, RemoteAudit::file());
    RemoteAudit::appendExec("x", "refused", { "true" }, "", "exec-disabled");
    EXPECT_FALSE(std::filesystem::exists(target));
    std::filesystem::remove(RemoteAudit::file());

    // A trail left readable by others is narrowed to its owner before the next line.
    std::ofstream(RemoteAudit::file()) << "";
    std::filesystem::permissions(RemoteAudit::file(), std::filesystem::perms(0644));
    RemoteAudit::appendExec("y", "refused", { "true" }, "", "exec-disabled");
    struct stat info { };
    ASSERT_EQ(::stat(RemoteAudit::file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(auditLines().size(), 1u);
}

} // namespace
} // namespace kovra
