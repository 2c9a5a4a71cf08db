// A configurable source that reuses the last answer for equal options while a validator accepts
// it; where the answer is kept is pluggable (in memory by default).
#pragma once

#include "parlane/token/token_source.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace parlane {

class CachingTokenSource final : public TokenSourceConfigurable {
public:
    using Credentials = std::pair<TokenRequestOptions, TokenSourceResponse>;
    using Validator = std::function<bool(const TokenRequestOptions&, const TokenSourceResponse&)>;

    /// Holds at most one pair; operations never fail and are safe from any thread.
    class Store {
    public:
        virtual ~Store() = default;
        virtual QCoro::Task<void> store(Credentials credentials) = 0;
        virtual QCoro::Task<std::optional<Credentials>> retrieve() = 0;
        virtual QCoro::Task<void> clear() = 0;
        /// Callback forms: each starts its operation on a task of its own, returns at once and
        /// calls the completion once. The store must outlive the call.
        void store(Credentials credentials, VoidCompletionHandler completion);
        void retrieve(CompletionHandler<std::optional<Credentials>> completion);
        void clear(VoidCompletionHandler completion);
    };

    /// A token valid for more than a minute from now.
    static bool defaultValidator(const TokenRequestOptions&, const TokenSourceResponse& response);

    explicit CachingTokenSource(std::shared_ptr<TokenSourceConfigurable> source,
        std::shared_ptr<Store> store = nullptr, Validator validator = defaultValidator);

    /// The kept answer when its options equal `options` and the validator accepts it, else the
    /// wrapped source's answer (then kept). A failure of the wrapped source leaves the store as it was.
    QCoro::Task<TokenSourceResponse> fetch(TokenRequestOptions options) override;
    using TokenSourceConfigurable::fetch;
    /// Forgets the kept answer.
    QCoro::Task<void> invalidate();
    /// The kept answer whatever its options or validity.
    QCoro::Task<std::optional<TokenSourceResponse>> cachedResponse();
    /// Callback forms of invalidate() and cachedResponse(), as fetch's.
    void invalidate(VoidCompletionHandler completion);
    void cachedResponse(CompletionHandler<std::optional<TokenSourceResponse>> completion);

private:
    std::shared_ptr<TokenSourceConfigurable> m_source;
    std::shared_ptr<Store> m_store;
    Validator m_validator;
};

class InMemoryTokenStore final : public CachingTokenSource::Store {
public:
    QCoro::Task<void> store(CachingTokenSource::Credentials credentials) override;
    QCoro::Task<std::optional<CachingTokenSource::Credentials>> retrieve() override;
    QCoro::Task<void> clear() override;
    using CachingTokenSource::Store::clear;
    using CachingTokenSource::Store::retrieve;
    using CachingTokenSource::Store::store;

private:
    std::mutex m_mutex;
    std::optional<CachingTokenSource::Credentials> m_cached;
};

/// `source` wrapped in a CachingTokenSource.
std::shared_ptr<CachingTokenSource> cached(std::shared_ptr<TokenSourceConfigurable> source,
    std::shared_ptr<CachingTokenSource::Store> store = nullptr,
    CachingTokenSource::Validator validator = CachingTokenSource::defaultValidator);

} // namespace parlane
