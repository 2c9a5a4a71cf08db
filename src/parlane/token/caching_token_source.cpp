#include "parlane/token/caching_token_source.h"

#include "parlane/support/logger.h"

namespace parlane {
namespace {
const char* kCachingTokenSourceLog = "CachingTokenSource";
} // namespace

bool CachingTokenSource::defaultValidator(const TokenRequestOptions&, const TokenSourceResponse& response)
{
    return response.hasValidToken(std::chrono::seconds(60));
}

CachingTokenSource::CachingTokenSource(
    std::shared_ptr<TokenSourceConfigurable> source, std::shared_ptr<Store> store, Validator validator)
    : m_source(std::move(source))
    , m_store(store ? std::move(store) : std::make_shared<InMemoryTokenStore>())
    , m_validator(validator ? std::move(validator) : defaultValidator)
{
}

QCoro::Task<TokenSourceResponse> CachingTokenSource::fetch(TokenRequestOptions options)
{
    auto store = m_store;
    auto source = m_source;
    auto retrieve = store->retrieve();
    std::optional<Credentials> kept = co_await retrieve;
    if (kept && kept->first == options && m_validator(kept->first, kept->second)) {
        PARLANE_LOG_DEBUG(kCachingTokenSourceLog, "Using cached credentials");
        co_return TokenSourceResponse(kept->second);
    }
    PARLANE_LOG_DEBUG(kCachingTokenSourceLog, "Requesting new credentials");
    auto request = source->fetch(options);
    TokenSourceResponse response = co_await request;
    auto keep = store->store({ options, response });
    co_await keep;
    co_return response;
}

QCoro::Task<void> CachingTokenSource::invalidate()
{
    auto store = m_store;
    auto clear = store->clear();
    co_await clear;
}

QCoro::Task<std::optional<TokenSourceResponse>> CachingTokenSource::cachedResponse()
{
    auto store = m_store;
    auto retrieve = store->retrieve();
    std::optional<Credentials> kept = co_await retrieve;
    if (!kept)
        co_return std::nullopt;
    co_return std::optional<TokenSourceResponse>(kept->second);
}

void CachingTokenSource::invalidate(VoidCompletionHandler completion)
{
    startWithCompletion([this] { return invalidate(); }, std::move(completion));
}

void CachingTokenSource::cachedResponse(CompletionHandler<std::optional<TokenSourceResponse>> completion)
{
    startWithCompletion<std::optional<TokenSourceResponse>>(
        [this] { return cachedResponse(); }, std::move(completion));
}

void CachingTokenSource::Store::store(Credentials credentials, VoidCompletionHandler completion)
{
    startWithCompletion(
        [this, credentials = std::move(credentials)] { return store(credentials); }, std::move(completion));
}

void CachingTokenSource::Store::retrieve(CompletionHandler<std::optional<Credentials>> completion)
{
    startWithCompletion<std::optional<Credentials>>([this] { return retrieve(); }, std::move(completion));
}

void CachingTokenSource::Store::clear(VoidCompletionHandler completion)
{
    startWithCompletion([this] { return clear(); }, std::move(completion));
}

QCoro::Task<void> InMemoryTokenStore::store(CachingTokenSource::Credentials credentials)
{
    std::lock_guard lock(m_mutex);
    m_cached = std::move(credentials);
    co_return;
}

QCoro::Task<std::optional<CachingTokenSource::Credentials>> InMemoryTokenStore::retrieve()
{
    std::optional<CachingTokenSource::Credentials> copy;
    {
        std::lock_guard lock(m_mutex);
        copy = m_cached;
    }
    co_return copy;
}

QCoro::Task<void> InMemoryTokenStore::clear()
{
    std::lock_guard lock(m_mutex);
    m_cached.reset();
    co_return;
}

std::shared_ptr<CachingTokenSource> cached(std::shared_ptr<TokenSourceConfigurable> source,
    std::shared_ptr<CachingTokenSource::Store> store, CachingTokenSource::Validator validator)
{
    return std::make_shared<CachingTokenSource>(std::move(source), std::move(store), std::move(validator));
}

} // namespace parlane
