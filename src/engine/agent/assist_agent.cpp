#include "engine/agent/assist_agent.h"

#include "parlane/support/task_helpers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace kovra {

namespace {

std::optional<nlohmann::json> objectOf(const std::string& body)
{
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    return json;
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

} // namespace

// The revoke, then the ending line and the exit (when nothing else ended the process first).
QCoro::Task<void> assistRevokeThenExit(std::shared_ptr<AssistAgent> self, std::string after, int status)
{
    auto revoke = self->s_.post("/assist/revoke-control", self->body_);
    co_await revoke;
    if (self->exited_.exchange(true))
        co_return;
    if (!after.empty())
        self->s_.print(after);
    self->s_.exit(status);
}

QCoro::Task<void> assistPoll(std::shared_ptr<AssistAgent> self)
{
    auto query = self->s_.get("/assist/control-status?c=" + self->code_);
    const std::optional<std::string> body = co_await query;
    self->pollAnswered(body);
}

std::shared_ptr<AssistAgent> AssistAgent::create(Services services)
{
    return std::shared_ptr<AssistAgent>(new AssistAgent(std::move(services)));
}

AssistAgent::AssistAgent(Services services)
    : s_(std::move(services))
{
}

std::string AssistAgent::normaliseCode(const std::string& code)
{
    std::string out;
    for (const char c : code)
        if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80)
            out += char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::optional<AssistAgent::Status> AssistAgent::decodeStatus(const std::string& body)
{
    const auto json = objectOf(body);
    if (!json || !json->contains("status") || !(*json)["status"].is_string())
        return std::nullopt;
    Status s;
    s.status = (*json)["status"].get<std::string>();
    if (json->contains("helper") && (*json)["helper"].is_string())
        s.helper = (*json)["helper"].get<std::string>();
    if (json->contains("expiresIn") && (*json)["expiresIn"].is_number_integer())
        s.expiresIn = (*json)["expiresIn"].get<int64_t>();
    return s;
}

std::optional<AssistAgent::Grant> AssistAgent::decodeGrant(const std::string& body)
{
    const auto json = objectOf(body);
    if (!json)
        return std::nullopt;
    const auto& j = *json;
    const auto text = [&](const char* key) { return j.contains(key) && j[key].is_string(); };
    if (!j.contains("ok") || !j["ok"].is_boolean() || !text("status") || !j.contains("ttl")
        || !j["ttl"].is_number_integer() || !text("url") || !text("token") || !text("room"))
        return std::nullopt;
    Grant g;
    g.ok = j["ok"].get<bool>();
    g.status = j["status"].get<std::string>();
    g.ttl = j["ttl"].get<int64_t>();
    g.url = j["url"].get<std::string>();
    g.token = j["token"].get<std::string>();
    g.room = j["room"].get<std::string>();
    return g;
}

std::string AssistAgent::helperName(const Status& status)
{
    return status.helper && !status.helper->empty() ? *status.helper : std::string("Your helper");
}

std::chrono::seconds AssistAgent::sessionLength(int64_t ttl, std::chrono::seconds limit)
{
    if (ttl < 1)
        return limit;
    return std::min(std::chrono::seconds(ttl), limit);
}

bool AssistAgent::allows(const std::optional<std::string>& answer)
{
    if (!answer)
        return false;
    std::string word = trimmed(*answer);
    std::transform(
        word.begin(), word.end(), word.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return word == "YES";
}

QCoro::Task<void> AssistAgent::run(std::string code, bool autoYes)
{
    auto self = shared_from_this();
    code_ = normaliseCode(code);
    if (code_.empty()) {
        s_.print("assist: no session code");
        s_.exit(2);
        co_return;
    }
    body_ = nlohmann::json { { "code", code_ } }.dump();

    auto query = s_.get("/assist/control-status?c=" + code_);
    const std::optional<std::string> answer = co_await query;
    const auto status = answer ? decodeStatus(*answer) : std::nullopt;
    if (!status) {
        s_.print("assist: could not reach the Kovra Assist service (it did not answer)");
        s_.exit(1);
        co_return;
    }
    if (status->status == "gone") {
        s_.print("assist: that support session has expired");
        s_.exit(1);
        co_return;
    }
    const std::string helper = helperName(*status);
    if (!autoYes) {
        s_.print("\n" + helper + " is asking to CONTROL this computer (click and type for you).");
        s_.print("They can only do this while you allow it, and it stops when you close this or after 30 "
                 "minutes.");
        s_.prompt("Allow control? Type YES to allow, anything else to decline: ");
        if (!allows(s_.readLine())) {
            s_.print("Declined. No control was given.");
            s_.exit(0);
            co_return;
        }
    }

    auto granting = s_.post("/assist/grant-control", body_);
    const std::optional<std::string> granted = co_await granting;
    const auto grant = granted ? decodeGrant(*granted) : std::nullopt;
    if (!grant || !grant->ok) {
        s_.print("assist: could not start the control session");
        s_.exit(1);
        co_return;
    }
    s_.print("Control allowed for " + std::to_string(std::max<int64_t>(grant->ttl, 0) / 60) + " minutes. "
        + helper + " can now help. Press Ctrl-C or close this to stop at any time.");

    s_.setInjectionAllowed(true);
    const std::weak_ptr<AssistAgent> weak = self;
    s_.watchSignals([weak] {
        if (auto agent = weak.lock())
            agent->end(0, "", "\nControl ended.", agent->s_.stopGrace);
    });
    // The prompt promised an end: the grant's time to live, and never past the promised limit.
    s_.after(sessionLength(grant->ttl, s_.promisedLimit), [weak] {
        if (auto agent = weak.lock())
            agent->end(0, "", "Control ended (time limit).", std::nullopt);
    });
    startPoll();

    std::string failure;
    try {
        auto leg = s_.runLeg(grant->url, grant->token);
        co_await leg;
    } catch (const std::exception& error) {
        failure = error.what();
        if (failure.empty())
            failure = "the leg did not come up";
    } catch (...) {
        failure = "the leg did not come up";
    }
    if (!failure.empty())
        end(1, "assist: session error: " + failure, "", std::nullopt);
}

void AssistAgent::startPoll()
{
    const std::weak_ptr<AssistAgent> weak = weak_from_this();
    s_.after(s_.pollInterval, [weak] {
        if (auto agent = weak.lock())
            agent->pollOnce();
    });
}

void AssistAgent::pollOnce()
{
    if (ended_.load())
        return;
    auto self = shared_from_this();
    parlane::detachedDiscarding([self](parlane::CancelToken) { return assistPoll(self); });
}

void AssistAgent::pollAnswered(const std::optional<std::string>& body)
{
    if (ended_.load())
        return;
    const auto status = body ? decodeStatus(*body) : std::nullopt;
    if (!status) {
        // The service cannot confirm the grant: the helper's input waits for the next answer.
        if (allowed_)
            s_.setInjectionAllowed(false);
        allowed_ = false;
        startPoll();
        return;
    }
    const bool granted = status->status == "granted";
    if (granted != allowed_)
        s_.setInjectionAllowed(granted);
    allowed_ = granted;
    if (!granted) {
        end(0, "Control ended (" + status->status + ").", "", std::nullopt);
        return;
    }
    startPoll();
}

void AssistAgent::end(int status, const std::string& before, const std::string& after,
    std::optional<std::chrono::milliseconds> grace)
{
    if (ended_.exchange(true))
        return;
    s_.setInjectionAllowed(false);
    allowed_ = false;
    if (!before.empty())
        s_.print(before);
    auto self = shared_from_this();
    if (grace) {
        // A service that does not answer delays the end by the grace at most.
        s_.after(*grace, [self, status] {
            if (!self->exited_.exchange(true))
                self->s_.exit(status);
        });
    }
    parlane::detachedDiscarding(
        [self, after, status](parlane::CancelToken) { return assistRevokeThenExit(self, after, status); });
}

} // namespace kovra
