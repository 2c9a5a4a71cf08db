#include "platform/sim/sim_permissions.h"

namespace kovra::platform {

SimPermissions::~SimPermissions()
{
    std::vector<std::thread> answerers;
    {
        std::lock_guard lock(m_mutex);
        answerers.swap(m_answerers);
    }
    for (auto& thread : answerers)
        thread.join();
}

AuthorizationStatus SimPermissions::authorizationStatus(CaptureMediaType type)
{
    std::lock_guard lock(m_mutex);
    auto found = m_status.find(type);
    return found == m_status.end() ? AuthorizationStatus::notDetermined : found->second;
}

void SimPermissions::requestAccess(CaptureMediaType type, std::function<void(bool)> completion)
{
    std::lock_guard lock(m_mutex);
    m_requests.push_back(type);
    if (m_hold) {
        m_pending.emplace_back(type, std::move(completion));
        return;
    }
    m_answerers.emplace_back(
        [this, type, completion = std::move(completion)]() mutable { answer(type, std::move(completion)); });
}

void SimPermissions::answer(CaptureMediaType type, std::function<void(bool)> completion)
{
    bool granted = false;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_grant.find(type);
        granted = found != m_grant.end() && found->second;
        m_status[type] = granted ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
    }
    if (completion)
        completion(granted);
}

void SimPermissions::setStatus(CaptureMediaType type, AuthorizationStatus status)
{
    std::lock_guard lock(m_mutex);
    m_status[type] = status;
}

void SimPermissions::setGrant(CaptureMediaType type, bool granted)
{
    std::lock_guard lock(m_mutex);
    m_grant[type] = granted;
}

bool SimPermissions::screenCapturePreflight()
{
    std::lock_guard lock(m_mutex);
    return m_screen;
}

bool SimPermissions::accessibilityTrusted()
{
    std::lock_guard lock(m_mutex);
    return m_accessibility;
}

void SimPermissions::setScreenCapture(bool allowed)
{
    std::lock_guard lock(m_mutex);
    m_screen = allowed;
}

void SimPermissions::setAccessibility(bool trusted)
{
    std::lock_guard lock(m_mutex);
    m_accessibility = trusted;
}

ListenAccess SimPermissions::listenEventAccess()
{
    std::lock_guard lock(m_mutex);
    return m_listen;
}

bool SimPermissions::postEventPreflight()
{
    std::lock_guard lock(m_mutex);
    return m_postEvent.value_or(m_accessibility);
}

void SimPermissions::requestGrant(PrivacyGrant grant)
{
    std::lock_guard lock(m_mutex);
    m_grantRequests.push_back(grant);
    const auto found = m_grantOnRequest.find(grant);
    if (found == m_grantOnRequest.end() || !found->second)
        return;
    switch (grant) {
    case PrivacyGrant::screenCapture:
        m_screen = true;
        break;
    case PrivacyGrant::accessibility:
        m_accessibility = true;
        break;
    case PrivacyGrant::postEvent:
        m_postEvent = true;
        break;
    case PrivacyGrant::listenEvent:
        m_listen = ListenAccess::granted;
        break;
    }
}

void SimPermissions::setListenEvent(ListenAccess access)
{
    std::lock_guard lock(m_mutex);
    m_listen = access;
}

void SimPermissions::setPostEvent(bool allowed)
{
    std::lock_guard lock(m_mutex);
    m_postEvent = allowed;
}

void SimPermissions::setGrantOnRequest(PrivacyGrant grant, bool grants)
{
    std::lock_guard lock(m_mutex);
    m_grantOnRequest[grant] = grants;
}

std::vector<PrivacyGrant> SimPermissions::grantRequests() const
{
    std::lock_guard lock(m_mutex);
    return m_grantRequests;
}

void SimPermissions::setHoldRequests(bool hold)
{
    std::lock_guard lock(m_mutex);
    m_hold = hold;
}

int SimPermissions::answerPending()
{
    std::vector<std::pair<CaptureMediaType, std::function<void(bool)>>> pending;
    {
        std::lock_guard lock(m_mutex);
        pending.swap(m_pending);
    }
    for (auto& [type, completion] : pending)
        answer(type, std::move(completion));
    return static_cast<int>(pending.size());
}

std::vector<CaptureMediaType> SimPermissions::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

} // namespace kovra::platform
