// The account overview's record, and the session's refresh of it: at most once every 300 s
// unless forced; a refusal of the token in use clears the session and turns to the keyring.
#include "app/account/account_overview.h"

#include "app/account/account_session.h"

#include <QPointer>
#include <nlohmann/json.hpp>

namespace kovra::account {
namespace {

constexpr double kOverviewMaxAge = 300;

// A present key must have the expected type; null counts as absent.
template <typename T> bool read(const nlohmann::json& object, const char* key, std::optional<T>& into)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean())
            return false;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string())
            return false;
    } else {
        if (!it->is_number_integer())
            return false;
    }
    into = it->get<T>();
    return true;
}

} // namespace

std::optional<AccountOverview> AccountOverview::decode(const QByteArray& body)
{
    const auto answer = nlohmann::json::parse(body.toStdString(), nullptr, false);
    if (!answer.is_object())
        return std::nullopt;
    AccountOverview overview;
    if (!read(answer, "appsOwned", overview.appsOwned) || !read(answer, "allAccess", overview.allAccess))
        return std::nullopt;
    if (const auto apps = answer.find("apps"); apps != answer.end() && !apps->is_null()) {
        if (!apps->is_array())
            return std::nullopt;
        std::vector<App> list;
        for (const auto& entry : *apps) {
            if (!entry.is_object())
                return std::nullopt;
            std::optional<std::string> key, name;
            App app;
            if (!read(entry, "key", key) || !read(entry, "name", name) || !key || !name
                || !read(entry, "monogram", app.monogram) || !read(entry, "how", app.how))
                return std::nullopt;
            app.key = *key;
            app.name = *name;
            list.push_back(std::move(app));
        }
        overview.apps = std::move(list);
    }
    if (const auto credits = answer.find("credits"); credits != answer.end() && !credits->is_null()) {
        if (!credits->is_object() || !read(*credits, "balance_cents", overview.balanceCents))
            return std::nullopt;
    }
    return overview;
}

QCoro::Task<void> AccountSession::refreshOverview(bool force)
{
    QPointer<AccountSession> self(this);
    const auto sent = token();
    if (!sent) {
        setOverview(std::nullopt, OverviewState::idle);
        co_return;
    }
    if (overviewState_ == OverviewState::loading)
        co_return;
    if (!force && overview_ && services_.now() - overviewAt_ < kOverviewMaxAge)
        co_return;
    const auto base = services_.accountBase ? services_.accountBase() : std::nullopt;
    if (!base || !services_.call) {
        setOverview(overview_, OverviewState::failed);
        co_return;
    }
    setOverview(overview_, OverviewState::loading);
    const int64_t epoch = overviewEpoch_;
    QUrl url = *base;
    url.setPath(url.path() + QStringLiteral("/api/account"));
    url.setQuery(QStringLiteral("slices=apps,credits"));
    auto asking = services_.call(url, std::nullopt, *sent, std::chrono::seconds(10));
    const std::pair<int, QByteArray> reply = co_await asking;
    if (!self)
        co_return;
    // Signed out meanwhile: the answer is the cleared account's, and a later fetch owns the state.
    if (epoch != overviewEpoch_)
        co_return;
    if (reply.first == 401) {
        if (token() != sent) {
            // A sign-out, renewal or new sign-in happened meanwhile: not this session's refusal.
            setOverview(overview_, OverviewState::failed);
            co_return;
        }
        services_.log("account: overview 401, the hub refused this session; trying the Ostrel keyring, else "
                      "showing signed out");
        sessionRejected();
        signInFromKeyringIfPossible();
        co_return;
    }
    if (reply.first != 200) {
        setOverview(overview_, OverviewState::failed);
        co_return;
    }
    auto decoded = AccountOverview::decode(reply.second);
    if (!decoded) {
        setOverview(overview_, OverviewState::failed);
        co_return;
    }
    overviewAt_ = services_.now();
    setOverview(std::move(decoded), OverviewState::loaded);
}

void AccountSession::setOverview(std::optional<AccountOverview> overview, OverviewState state)
{
    if (overview_ == overview && overviewState_ == state)
        return;
    overview_ = std::move(overview);
    overviewState_ = state;
    emit overviewChanged();
}

} // namespace kovra::account
