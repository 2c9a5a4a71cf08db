#include "app/account/account_seams.h"

#include <mutex>
#include <optional>

namespace kovra::account {
namespace {

std::mutex contactLock;
std::optional<std::string> contact;

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

} // namespace

const std::vector<std::string>& Feedback::contactEmailDefaultsKeys()
{
    static const std::vector<std::string> keys { "ostrel.account.email", "ostrelAccountEmail",
        "account.email", "signedInEmail" };
    return keys;
}

std::string Feedback::resolveContactEmail(
    const platform::Defaults& defaults, const std::optional<std::vector<std::string>>& keys)
{
    for (const auto& key : keys.value_or(contactEmailDefaultsKeys())) {
        const std::string address = trimmed(defaults.string(key).value_or(""));
        if (address.find('@') != std::string::npos && address.find('.') != std::string::npos
            && address.front() != '@' && address.find_first_of(" \t\r\n\v\f") == std::string::npos)
            return address;
    }
    return {};
}

std::string Feedback::firstStoredAddress(const platform::Defaults& defaults)
{
    return resolveContactEmail(defaults);
}

std::string Feedback::contactEmail()
{
    std::lock_guard guard(contactLock);
    if (!contact)
        contact = firstStoredAddress(platform::Defaults::standard());
    return *contact;
}

void Feedback::setContactEmail(const std::string& address)
{
    std::lock_guard guard(contactLock);
    contact = address;
}

} // namespace kovra::account
