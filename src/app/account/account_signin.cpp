// The account session's browser sign-in: the authorize page opens in the person's own browser,
// the redirect comes back as a "kovramymac://auth" link, and the code is exchanged with its PKCE
// verifier for the account token. One sign-in at a time; codes, states, verifiers and tokens are
// never logged.
#include "app/account/account_session.h"

#include <QDir>
#include <QPointer>
#include <QTimer>

#include <cstdio>
#include <filesystem>

namespace kovra::account {

using namespace BrowserSignIn;

void AccountSession::setSignInFlags(bool busy, bool waiting)
{
    if (busy_ == busy && waitingForBrowser_ == waiting)
        return;
    busy_ = busy;
    waitingForBrowser_ = waiting;
    emit signInChanged();
}

void AccountSession::signIn(std::optional<std::string> provider)
{
    if (waitingForBrowser_)
        cancelBrowserSignIn();
    if (busy_)
        return;
    setSignInFlags(true, false);
    ++keyringGeneration_;
    const int64_t attempt = ++signInAttempt_;
    const auto state = randomURLSafe(24);
    const auto verifier = randomURLSafe(48);
    const auto base = services_.accountBase ? services_.accountBase() : std::nullopt;
    const auto url
        = state && verifier && base ? authorizeURL(*base, *state, *verifier, provider) : std::nullopt;
    if (!url)
        return endSignIn(attempt, AccountError::cannotStart, "no authorize address");
    QPointer<AccountSession> self(this);
    const std::string verifierText = *verifier;
    runBrowser(*url,
        PendingSignIn { *state, *verifier,
            [self, verifierText, attempt](std::optional<QUrl> redirect, AccountError error) {
                if (self)
                    self->afterRedirect(std::move(redirect), error, verifierText, attempt);
            } });
}

void AccountSession::runBrowser(const QUrl& url, PendingSignIn pending)
{
    if (pendingSignIn_) {
        auto earlier = std::move(*pendingSignIn_);
        pendingSignIn_.reset();
        earlier.resume(std::nullopt, AccountError::canceled);
    }
    const std::string state = pending.state;
    auto resume = pending.resume;
    pendingSignIn_ = std::move(pending);
    setSignInFlags(busy_, true);
    if (!services_.openBrowser || !services_.openBrowser(url)) {
        pendingSignIn_.reset();
        setSignInFlags(busy_, false);
        resume(std::nullopt, AccountError::cannotStart);
        return;
    }
    services_.log("account: the sign-in page is open in the browser; waiting for its answer");
    // A sign-in nobody finishes ends quietly after the wait.
    QPointer<AccountSession> self(this);
    QTimer::singleShot(services_.browserWait, this, [self, state] {
        if (self && self->pendingSignIn_ && self->pendingSignIn_->state == state)
            self->cancelBrowserSignIn();
    });
}

bool AccountSession::handleCallback(const QUrl& url)
{
    if (!isRedirect(url))
        return false;
    const auto state = queryItem(url, "state");
    if (pendingSignIn_ && state && *state == pendingSignIn_->state) {
        auto pending = std::move(*pendingSignIn_);
        pendingSignIn_.reset();
        setSignInFlags(busy_, false);
        pending.resume(url, AccountError::canceled);
        return true;
    }
    services_.systemLog("[account] a sign-in callback arrived that this app did not start; ignored");
    return true;
}

void AccountSession::cancelBrowserSignIn()
{
    ++signInAttempt_;
    setSignInFlags(false, waitingForBrowser_);
    if (pendingSignIn_) {
        auto pending = std::move(*pendingSignIn_);
        pendingSignIn_.reset();
        setSignInFlags(false, false);
        pending.resume(std::nullopt, AccountError::canceled);
    }
}

void AccountSession::afterRedirect(
    std::optional<QUrl> redirect, AccountError error, std::string verifier, int64_t attempt)
{
    if (!redirect)
        return endSignIn(
            attempt, error, error == AccountError::cannotStart ? "the browser did not open" : "");
    const auto outcome = readRedirect(*redirect);
    if (outcome.error)
        return endSignIn(attempt, *outcome.error);
    auto running = exchange(*outcome.code, std::move(verifier), attempt);
    (void)running; // runs to its end on its own; the attempt number guards what it may change
}

QCoro::Task<void> AccountSession::exchange(std::string code, std::string verifier, int64_t attempt)
{
    QPointer<AccountSession> self(this);
    const auto base = services_.accountBase ? services_.accountBase() : std::nullopt;
    if (!base || !services_.call) {
        endSignIn(attempt, AccountError::cannotStart, "no account service");
        co_return;
    }
    QUrl url = *base;
    url.setPath(url.path() + QStringLiteral("/native/token"));
    const nlohmann::json body { { "code", code }, { "app", "kovra" }, { "code_verifier", verifier },
        { "platform", "macos" },
        { "device_label", services_.deviceLabel ? services_.deviceLabel() : "Mac" } };
    auto sending
        = services_.call(url, QByteArray::fromStdString(body.dump()), std::nullopt, std::chrono::seconds(12));
    const auto [status, answerBody] = co_await sending;
    if (!self)
        co_return;
    if (status < 0) {
        endSignIn(attempt, AccountError::transport, answerBody.toStdString());
        co_return;
    }
    const auto answer = readTokenAnswer(status, answerBody);
    if (!answer) {
        endSignIn(attempt, AccountError::exchangeFailed, "HTTP " + std::to_string(status));
        co_return;
    }
    if (attempt != signInAttempt_) {
        endSignIn(attempt, AccountError::canceled);
        co_return;
    }
    if (!applySignedIn(answer->first, answer->second)) {
        endSignIn(attempt, AccountError::exchangeFailed, "the answer was not a usable sign-in");
        co_return;
    }
    services_.log("account: signed in through the browser");
    endSignIn(attempt, std::nullopt);
}

void AccountSession::endSignIn(int64_t attempt, std::optional<AccountError> error, const std::string& detail)
{
    if (error && *error != AccountError::canceled)
        services_.systemLog(std::string("[account] sign-in failed: ") + accountErrorName(*error)
            + (detail.empty() ? "" : " (" + detail + ")"));
    if (attempt == signInAttempt_)
        setSignInFlags(false, waitingForBrowser_);
}

std::vector<std::string> AccountSession::callbackSelftest()
{
    std::vector<std::string> failures;
    auto expect = [&](bool ok, const char* failure) {
        if (!ok)
            failures.emplace_back(failure);
    };
    expect(!handleCallback(QUrl(QStringLiteral("kovradesktop://connect?room=x"))),
        "claimed a kovradesktop link");
    expect(!handleCallback(QUrl(QStringLiteral("kovramymac://other?code=x"))),
        "claimed a non-auth kovramymac link");
    expect(handleCallback(QUrl(QStringLiteral("kovramymac://auth?code=x&state=nobody"))),
        "passed a stale callback on");

    std::optional<QUrl> resumedWith;
    bool resumed = false;
    auto pending = [&](const char* state) {
        resumed = false;
        resumedWith.reset();
        return PendingSignIn { state, "v", [&](std::optional<QUrl> url, AccountError) {
                                  resumed = true;
                                  resumedWith = std::move(url);
                              } };
    };
    pendingSignIn_ = pending("s-real");
    handleCallback(QUrl(QStringLiteral("kovramymac://auth?code=x&state=s-wrong")));
    expect(!resumed && pendingSignIn_.has_value(), "a wrong-state callback ended the real sign-in");
    const QUrl matching(QStringLiteral("kovramymac://auth?code=x&state=s-real"));
    handleCallback(matching);
    expect(
        resumed && resumedWith == matching && !pendingSignIn_, "the matching callback did not end the wait");

    pendingSignIn_ = pending("s-3");
    busy_ = true;
    const int64_t noted = signInAttempt_;
    cancelBrowserSignIn();
    expect(resumed && !resumedWith, "Cancel did not end the wait");
    expect(!pendingSignIn_ && !busy_ && signInAttempt_ != noted, "Cancel left the attempt live");

    const auto url = authorizeURL(QUrl(QStringLiteral("https://account.example")), "st", "ver", std::nullopt);
    expect(url && queryItem(*url, "state") == "st", "authorize URL lacks state");
    expect(url && queryItem(*url, "code_challenge").value_or("").size() == 43
            && queryItem(*url, "code_challenge_method") == "S256",
        "authorize URL lacks an S256 challenge");
    return failures;
}

int AccountSession::runSigninSelftest()
{
    // A bare session: no identity, no keychain read, no timers, nothing written.
    const std::filesystem::path nowhere
        = QDir::temp().filePath(QStringLiteral("kovra-signin-selftest-unused.ini")).toStdString();
    AccountSession bare(Services { platform::Defaults { nowhere }, platform::Defaults { nowhere } }, false);
    const auto failures = bare.callbackSelftest();
    if (failures.empty()) {
        std::printf("signin selftest: all passed\n");
        return 0;
    }
    std::printf("signin selftest FAILED (%zu)\n", failures.size());
    for (const auto& failure : failures)
        std::printf("  - %s\n", failure.c_str());
    return 1;
}

} // namespace kovra::account
