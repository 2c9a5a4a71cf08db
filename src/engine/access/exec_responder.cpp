#include "engine/access/exec_responder.h"

#include "engine/access/remote_audit.h"
#include "engine/access/remote_messages.h"
#include "engine/access/remote_policy.h"
#include "engine/control/viewer_text.h"
#include "parlane/datastream/stream_readers.h"
#include "platform/crypto.h"
#include "platform/paths.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kovra {

namespace {

using Clock = std::chrono::steady_clock;

bool variableName(const std::string& name)
{
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        return false;
    for (unsigned char c : name) {
        if (!(std::isalnum(c) || c == '_'))
            return false;
    }
    return true;
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& part : parts)
        out += (out.empty() ? "" : " ") + part;
    return out;
}

// A moment that never comes: no deadline set.
constexpr Clock::time_point never = Clock::time_point::max();

// Milliseconds for poll() until `next` (-1: wait without a limit), at most a minute.
int pollWait(Clock::time_point next)
{
    if (next == never)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, 60'000));
}

} // namespace

struct ExecResponder::Command {
    std::string id;
    std::string requester;
    std::vector<std::string> cmd;
    std::filesystem::path cwd;
    platform::Environment env;
    int64_t timeoutMs = 0;
    std::atomic<bool> killAsked { false };
    std::atomic<bool> terminateAsked { false };
    std::atomic<bool> done { false };
    std::atomic<int> inFlight { 0 };
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    ~Command()
    {
        if (wake >= 0)
            ::close(wake);
    }
    void poke() const
    {
        if (wake >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] auto ignored = ::write(wake, &one, sizeof one);
        }
    }
};

ExecResponder::ExecResponder(Options options)
    : o_(std::move(options))
{
}

ExecResponder::~ExecResponder()
{
    terminateAll();
    reapStrands(true);
}

std::string ExecResponder::signalName(int signal)
{
    switch (signal) {
    case SIGHUP:
        return "SIGHUP";
    case SIGINT:
        return "SIGINT";
    case SIGABRT:
        return "SIGABRT";
    case SIGKILL:
        return "SIGKILL";
    case SIGSEGV:
        return "SIGSEGV";
    case SIGTERM:
        return "SIGTERM";
    default:
        return "SIG" + std::to_string(signal);
    }
}

platform::Environment ExecResponder::filteredEnvironment(
    platform::Environment base, const std::map<std::string, std::string>& extra)
{
    for (const auto& [name, value] : extra) {
        if (variableName(name))
            base[name] = value;
    }
    return base;
}

size_t ExecResponder::running() const
{
    std::lock_guard guard(lock_);
    return running_.size();
}

void ExecResponder::log(const std::string& line) const
{
    if (o_.log)
        o_.log(line);
}

bool ExecResponder::handle(const QByteArray& packet, const std::string& requester)
{
    if (!parlane::isValidUtf8(packet) || !packet.contains("exec."))
        return false;
    const auto msg = ExecMsg::decode(packet);
    if (!msg || (msg->t != "exec.req" && msg->t != "exec.kill"))
        return false;
    if (msg->t == "exec.kill") {
        if (msg->id)
            kill(*msg->id);
        return true;
    }
    reapStrands(false);
    const std::string id = msg->id.value_or(newRequestId());
    if (!msg->cmd || msg->cmd->empty() || msg->cmd->front().empty()) {
        refuse(id, requester, "bad-request: empty cmd");
        return true;
    }
    const auto enabled = o_.enabled ? o_.enabled() : ExecPolicy::isEnabled();
    if (!enabled) {
        RemoteAudit::appendExec(id, "refused", *msg->cmd, msg->cwd.value_or(""), "exec-disabled");
        refuse(id, requester, R"(exec-disabled: turn on "Allow Kovra to run commands" on this computer)");
        return true;
    }
    if (msg->pty.value_or(false)) {
        refuse(id, requester, "pty-unsupported: interactive terminals arrive in P2");
        return true;
    }
    {
        std::lock_guard guard(lock_);
        if (running_.size() >= maxConcurrent) {
            refuse(id, requester, "busy: too many concurrent commands");
            return true;
        }
    }
    const std::filesystem::path cwd = msg->cwd ? std::filesystem::path(*msg->cwd)
        : !o_.home.empty()                     ? o_.home
                                               : platform::Paths::home();
    std::error_code error;
    if (!std::filesystem::is_directory(cwd, error)) {
        refuse(id, requester, "bad-request: cwd not found: " + cwd.string());
        return true;
    }
    auto command = std::make_shared<Command>();
    command->id = id;
    command->requester = requester;
    command->cmd = *msg->cmd;
    command->cwd = cwd;
    command->env = filteredEnvironment(o_.environment ? *o_.environment : platform::currentEnvironment(),
        msg->env.value_or(std::map<std::string, std::string> {}));
    command->timeoutMs = msg->timeoutMs.value_or(0);
    start(std::move(command));
    return true;
}

void ExecResponder::start(std::shared_ptr<Command> command)
{
    bool first = false;
    {
        std::lock_guard guard(lock_);
        // A second request under the identifier of a running command would make the first one
        // impossible to kill and let either end cancel the other's time limit.
        if (running_.contains(command->id)) {
            refuse(command->id, command->requester, "bad-request: duplicate id");
            return;
        }
        first = running_.empty();
        running_[command->id] = command;
    }
    if (first)
        reportActive();
    std::lock_guard guard(lock_);
    strands_.emplace_back(command, std::thread([this, command] { runStrand(command); }));
}

void ExecResponder::runStrand(const std::shared_ptr<Command>& command)
{
    Command& c = *command;
    const std::string cwd = c.cwd.string();
    platform::ProcessSpec job;
    job.program = "/usr/bin/env";
    // "--": the first element is always the program, never an option of env.
    job.arguments.push_back("--");
    job.arguments.insert(job.arguments.end(), c.cmd.begin(), c.cmd.end());
    job.environment = c.env;
    job.workingDirectory = c.cwd;
    job.standardOutput = platform::ChildOutput::pipe;
    job.standardError = platform::ChildOutput::pipe;
    job.newProcessGroup = true;
    job.dieWithParent = true; // this strand lives as long as the child
    std::unique_ptr<platform::ChildProcess> child;
    try {
        child = platform::ChildProcess::start(job);
    } catch (const std::exception& e) {
        const std::string description = e.what();
        finish(c.id, &c);
        refuse(c.id, c.requester, "spawn-failed: " + description);
        RemoteAudit::appendExec(c.id, "spawn-failed", c.cmd, cwd, description);
        c.done = true;
        return;
    }
    RemoteAudit::appendExec(c.id, "start", c.cmd, cwd);
    log("exec: start id=" + ViewerText::clean(c.id) + " argv=" + ViewerText::clean(joined(c.cmd), 1000)
        + " cwd=" + ViewerText::clean(cwd, 400));

    int pipes[2] = { child->takeStandardOutput(), child->takeStandardError() };
    const char* names[2] = { "stdout", "stderr" };
    const int ended = child->endedDescriptor();
    Clock::time_point deadline
        = c.timeoutMs > 0 ? Clock::now() + std::chrono::milliseconds(c.timeoutMs) : never;
    Clock::time_point killAt = never;
    bool timedOut = false;
    std::vector<char> buffer(readBytes);
    const auto readOnce = [&](int which) {
        ssize_t got;
        do {
            got = ::read(pipes[which], buffer.data(), buffer.size());
        } while (got < 0 && errno == EINTR);
        if (got > 0) {
            emitOutput(command, names[which], buffer.data(), size_t(got));
        } else if (got == 0 || errno != EAGAIN) {
            ::close(pipes[which]);
            pipes[which] = -1;
        }
    };
    const auto terminate = [&](std::chrono::milliseconds grace) {
        if (child->sendSignal(SIGTERM) && killAt == never)
            killAt = Clock::now() + grace;
    };
    for (;;) {
        pollfd fds[4];
        int which[4];
        nfds_t count = 0;
        fds[count] = { c.wake, POLLIN, 0 };
        which[count++] = -1;
        if (ended >= 0) {
            fds[count] = { ended, POLLIN, 0 };
            which[count++] = -2;
        }
        const bool outputWaits = c.inFlight.load() >= messagesInFlight;
        for (int i = 0; i < 2; ++i) {
            if (pipes[i] >= 0 && !outputWaits) {
                fds[count] = { pipes[i], POLLIN, 0 };
                which[count++] = i;
            }
        }
        // Without a process descriptor the end is looked for at least every 50 ms.
        int wait = pollWait(std::min(deadline, killAt));
        if (ended < 0)
            wait = wait < 0 ? 50 : std::min(wait, 50);
        const int ready = ::poll(fds, count, wait);
        if (ready < 0 && errno != EINTR)
            break;
        bool childEnded = ended < 0 && child->poll().has_value();
        for (nfds_t k = 0; k < count && ready > 0; ++k) {
            if (!fds[k].revents)
                continue;
            if (which[k] == -1) {
                uint64_t n = 0;
                [[maybe_unused]] auto ignored = ::read(c.wake, &n, sizeof n);
            } else if (which[k] == -2) {
                childEnded = true;
            } else {
                readOnce(which[k]);
            }
        }
        if (c.killAsked.exchange(false))
            terminate(o_.killGrace);
        if (c.terminateAsked.exchange(false)) {
            deadline = never;
            terminate(o_.killGrace);
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            deadline = never;
            if (!childEnded && !child->poll()) {
                timedOut = true;
                terminate(o_.killGrace);
                RemoteAudit::appendExec(c.id, "timeout", c.cmd, cwd, std::to_string(c.timeoutMs) + "ms");
            }
        }
        if (now >= killAt) {
            killAt = never;
            child->sendSignal(SIGKILL);
        }
        if (childEnded)
            break;
    }
    // The last output the child left in its pipes (its own children may still hold them open).
    for (int i = 0; i < 2; ++i) {
        if (pipes[i] >= 0) {
            readOnce(i);
            if (pipes[i] >= 0)
                ::close(pipes[i]);
        }
    }
    const auto status = child->wait();
    finish(c.id, &c);
    nlohmann::json exit = { { "t", "exec.exit" }, { "id", c.id } };
    std::string detail;
    std::string line = "exec: exit id=" + ViewerText::clean(c.id);
    if (!status.exited) {
        const std::string signal = timedOut ? std::string("timeout") : signalName(status.signal);
        exit["code"] = 128 + status.signal;
        exit["signal"] = signal;
        detail = "signal=" + signal;
        line += " code=" + std::to_string(128 + status.signal) + " signal=" + signal;
    } else {
        exit["code"] = status.code;
        detail = "code=" + std::to_string(status.code);
        line += " code=" + std::to_string(status.code);
    }
    // The audit trail has the exit before the requester hears it: whoever reads the trail on the
    // exit report finds the command's whole record.
    RemoteAudit::appendExec(c.id, "exit", c.cmd, cwd, detail);
    sendTo(command, exit);
    log(line);
    c.done = true;
}

void ExecResponder::emitOutput(
    const std::shared_ptr<Command>& command, const char* stream, const char* bytes, size_t size)
{
    for (size_t at = 0; at < size; at += chunkBytes) {
        const std::string_view slice(bytes + at, std::min(chunkBytes, size - at));
        sendTo(command,
            { { "t", "exec.out" }, { "id", command->id }, { "stream", stream },
                { "data", platform::crypto::base64(slice) } });
    }
}

void ExecResponder::sendTo(const std::shared_ptr<Command>& command, const nlohmann::json& message)
{
    std::string text;
    try {
        text = message.dump();
    } catch (const nlohmann::json::exception&) {
        return; // the identifier is not valid UTF-8: nothing to send it under
    }
    if (!o_.send)
        return;
    ++command->inFlight;
    // Released once the message is gone; keeps the command's wake-up descriptor until then.
    std::shared_ptr<const void> holder(nullptr, [command](const void*) {
        --command->inFlight;
        command->poke();
    });
    o_.send(QByteArray::fromStdString(text), command->requester, std::move(holder));
}

void ExecResponder::refuse(const std::string& id, const std::string& requester, const std::string& reason)
{
    std::string text;
    try {
        text = nlohmann::json { { "t", "exec.err" }, { "id", id }, { "reason", reason } }.dump();
    } catch (const nlohmann::json::exception&) {
        text.clear();
    }
    if (!text.empty() && o_.send)
        o_.send(QByteArray::fromStdString(text), requester, nullptr);
    log("exec: refused id=" + ViewerText::clean(id) + " — " + ViewerText::clean(reason, 600));
}

void ExecResponder::finish(const std::string& id, const Command* command)
{
    bool empty = false;
    {
        std::lock_guard guard(lock_);
        const auto found = running_.find(id);
        if (found == running_.end() || found->second.get() != command)
            return;
        running_.erase(found);
        empty = running_.empty();
    }
    if (empty)
        reportActive();
}

void ExecResponder::kill(const std::string& id)
{
    std::shared_ptr<Command> command;
    {
        std::lock_guard guard(lock_);
        const auto found = running_.find(id);
        if (found == running_.end())
            return;
        command = found->second;
    }
    log("exec: kill id=" + ViewerText::clean(id) + " (client requested)");
    command->killAsked = true;
    command->poke();
}

void ExecResponder::terminateAll()
{
    std::vector<std::shared_ptr<Command>> snapshot;
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, command] : running_)
            snapshot.push_back(command);
    }
    for (const auto& command : snapshot) {
        command->terminateAsked = true;
        command->poke();
    }
}

void ExecResponder::reapStrands(bool all)
{
    std::vector<std::thread> ending;
    {
        std::lock_guard guard(lock_);
        for (auto it = strands_.begin(); it != strands_.end();) {
            if (all || it->first->done) {
                ending.push_back(std::move(it->second));
                it = strands_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& thread : ending) {
        if (thread.joinable())
            thread.join();
    }
}

void ExecResponder::reportActive()
{
    activeReport_.update(
        [this] {
            std::lock_guard guard(lock_);
            return !running_.empty();
        },
        o_.onActiveChanged);
}

} // namespace kovra
