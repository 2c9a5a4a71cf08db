// Remote help from a terminal: the person runs it with the helper's session code; it asks the
// assist service whether the code is live, shows who asks, reads YES, asks for the grant and
// brings up one leg of this computer's screen in assist mode. The helper's input counts only
// while the service, polled every 3 s, says control is granted. Ctrl-C (or SIGTERM, SIGHUP), a
// status other than "granted", the leg failing and the prompt's time limit each end the session,
// and every way out after the grant revokes control at the service first. Main thread.
#pragma once

#include <qcoro/qcorotask.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kovra {

class AssistAgent : public std::enable_shared_from_this<AssistAgent> {
public:
    /// GET "/assist/control-status?c=<code>".
    struct Status {
        std::string status;
        std::optional<std::string> helper;
        std::optional<int64_t> expiresIn;
    };
    /// POST "/assist/grant-control"; every member required.
    struct Grant {
        bool ok = false;
        std::string status;
        int64_t ttl = 0;
        std::string url;
        std::string token;
        std::string room;
    };

    struct Services {
        /// The service's answer body, or none (transport failure); any status counts as an answer.
        std::function<QCoro::Task<std::optional<std::string>>(std::string pathAndQuery)> get;
        /// POST with the JSON body and a 60 s limit.
        std::function<QCoro::Task<std::optional<std::string>>(std::string path, std::string body)> post;
        /// A line (a line feed follows) and a prompt (none follows) to standard error.
        std::function<void(const std::string&)> print;
        std::function<void(const std::string&)> prompt;
        /// One line of standard input; none at its end.
        std::function<std::optional<std::string>()> readLine;
        /// Ends the process with the status.
        std::function<void(int status)> exit;
        /// Brings the leg up in assist mode with input allowed; throws when it cannot.
        std::function<QCoro::Task<void>(std::string url, std::string token)> runLeg;
        /// The leg's input gate.
        std::function<void(bool allowed)> setInjectionAllowed;
        /// Calls `stop` on the main loop at SIGINT, SIGTERM or SIGHUP from now on.
        std::function<void(std::function<void()> stop)> watchSignals;
        /// Runs `work` on the main loop after `delay`.
        std::function<void(std::chrono::milliseconds delay, std::function<void()> work)> after;
        std::chrono::milliseconds pollInterval { 3000 };
        /// How long an ending by signal waits for the revoke.
        std::chrono::milliseconds stopGrace { 1500 };
        /// The limit the prompt promises; the session ends at the grant's ttl when that is shorter.
        std::chrono::seconds promisedLimit { 1800 };
    };

    static std::shared_ptr<AssistAgent> create(Services services);

    /// Returns once the leg is up; every other outcome ends the process (see the header).
    QCoro::Task<void> run(std::string code, bool autoYes);

    /// Upper-cased, every character that is not an ASCII letter or digit removed.
    static std::string normaliseCode(const std::string& code);
    static std::optional<Status> decodeStatus(const std::string& body);
    static std::optional<Grant> decodeGrant(const std::string& body);
    /// The status's helper when not empty, else "Your helper".
    static std::string helperName(const Status& status);
    /// min(ttl, limit); a ttl below 1 s counts as the limit.
    static std::chrono::seconds sessionLength(int64_t ttl, std::chrono::seconds limit);
    /// Whether the person's answer allows control ("YES" after trimming and upper-casing).
    static bool allows(const std::optional<std::string>& answer);

    bool ended() const { return ended_.load(); }

private:
    explicit AssistAgent(Services services);
    void startPoll();
    void pollOnce();
    void pollAnswered(const std::optional<std::string>& body);
    /// The one way out after the grant: input off at once, then `before` printed, the revoke
    /// sent, `after` printed and the process ended with `status`. The first caller wins; `grace`
    /// bounds the wait for the revoke.
    void end(int status, const std::string& before, const std::string& after,
        std::optional<std::chrono::milliseconds> grace);

    friend QCoro::Task<void> assistRevokeThenExit(std::shared_ptr<AssistAgent>, std::string, int);
    friend QCoro::Task<void> assistPoll(std::shared_ptr<AssistAgent>);

    Services s_;
    std::string code_;
    std::string body_;
    bool allowed_ = true;
    std::atomic<bool> ended_ { false };
    std::atomic<bool> exited_ { false };
};

} // namespace kovra
