#include "app/host/start_policy.h"

#include <cmath>

namespace kovra {

namespace AutostartRetry {

std::vector<double> delays(double settleWindow)
{
    std::vector<double> out { 2, 3, 5, 10, 20, 30 };
    double sum = 70;
    while (settleWindow > 70 && sum < settleWindow) {
        out.push_back(10);
        sum += 10;
    }
    return out;
}

int covered(double settleWindow)
{
    double sum = 0;
    for (const double d : delays(settleWindow))
        sum += d;
    return static_cast<int>(std::floor(sum));
}

double settleWindow(double bootUptimeSeconds)
{
    return bootUptimeSeconds < 600 ? 180 : 15;
}

} // namespace AutostartRetry

bool launchNeverHosts(const std::vector<std::string>& arguments)
{
    const std::string selftest = "-selftest";
    for (const std::string& a : arguments) {
        if (a.rfind("--permission-", 0) == 0 || a == "--assist")
            return true;
        if (a.size() >= selftest.size()
            && a.compare(a.size() - selftest.size(), selftest.size(), selftest) == 0)
            return true;
    }
    return false;
}

std::string notPublishingReason(const StartOutcome& o)
{
    const std::string lan = !o.lanEnabled ? "Wi-Fi sharing is off"
        : !o.lanAddress                   ? "no network address"
        : o.lanFailed                     ? "the Wi-Fi leg did not come up"
                                          : "";
    const std::string relay = !o.relayConfigured ? "no relay"
        : o.relayFailed                          ? "the relay did not answer"
                                                 : "";
    if (lan.empty() || relay.empty())
        return lan + relay;
    return lan + " and " + relay;
}

std::string notPublishingAdvice(const StartOutcome& o)
{
    if (o.lanEnabled && !o.lanAddress)
        return "Connect this computer to your network (Wi-Fi or a cable): sharing starts by itself once it has "
               "an address.";
    if (!o.lanEnabled)
        return "Switch on \"Allow same-Wi-Fi connections\" in Settings.";
    if (o.lanFailed)
        return "Kovra tries again by itself; Stop and Start in the tray's panel starts it afresh.";
    if (o.relayFailed)
        return "Check this computer's internet connection; Kovra tries again by itself.";
    return "";
}

std::string publishingStatus(bool lan, bool relay)
{
    std::string legs;
    if (lan)
        legs = "Wi-Fi";
    if (relay)
        legs += legs.empty() ? "Rozeruva" : " + Rozeruva";
    return "Publishing · " + legs;
}

} // namespace kovra
