#pragma once
// Scripted capture permissions for tests.

#include "platform/permissions.h"

#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kovra::platform {

// Scripted permissions. Statuses start notDetermined; a request is answered with the
// scripted grant on a thread of its own (as the system answers on its queue), or held until
// answerPending() when holding is on. A granted request makes the status authorized, a
// refused one denied.
class SimPermissions final : public Permissions {
public:
    AuthorizationStatus authorizationStatus(CaptureMediaType type) override;
    void requestAccess(CaptureMediaType type, std::function<void(bool granted)> completion) override;

    bool screenCapturePreflight() override;
    bool accessibilityTrusted() override;
    ListenAccess listenEventAccess() override;
    bool postEventPreflight() override;
    /// Records the prompt; a grant set to turn on when asked (grantOnRequest) then reads on.
    void requestGrant(PrivacyGrant grant) override;

    void setStatus(CaptureMediaType type, AuthorizationStatus status);
    // Screen capture and input posting answers; both false at first.
    void setScreenCapture(bool allowed);
    void setAccessibility(bool trusted);
    void setGrant(CaptureMediaType type, bool granted);
    void setHoldRequests(bool hold);
    /// Input listening (unknown at first) and event posting (as input posting until set).
    void setListenEvent(ListenAccess access);
    void setPostEvent(bool allowed);
    /// Whether a prompt for `grant` turns it on (off at first: the person declines).
    void setGrantOnRequest(PrivacyGrant grant, bool grants);
    /// The prompts shown, in order.
    std::vector<PrivacyGrant> grantRequests() const;
    // Answers every held request; returns how many.
    int answerPending();
    // The types asked for, in order.
    std::vector<CaptureMediaType> requests() const;

    ~SimPermissions() override;

private:
    void answer(CaptureMediaType type, std::function<void(bool)> completion);

    mutable std::mutex m_mutex;
    std::map<CaptureMediaType, AuthorizationStatus> m_status;
    std::map<CaptureMediaType, bool> m_grant;
    bool m_hold = false;
    bool m_screen = false;
    bool m_accessibility = false;
    ListenAccess m_listen = ListenAccess::unknown;
    std::optional<bool> m_postEvent;
    std::map<PrivacyGrant, bool> m_grantOnRequest;
    std::vector<PrivacyGrant> m_grantRequests;
    std::vector<std::pair<CaptureMediaType, std::function<void(bool)>>> m_pending;
    std::vector<CaptureMediaType> m_requests;
    std::vector<std::thread> m_answerers;
};

} // namespace kovra::platform
