// The start sequence's pure decisions: the retry delays while a fresh login settles, which launches
// never host, and the status line that names the legs that publish.
#pragma once

#include <string>
#include <vector>

namespace kovra {

namespace AutostartRetry {
/// 2, 3, 5, 10, 20, 30 s; when the window passes their 70 s, 10 s steps until it is covered.
std::vector<double> delays(double settleWindow);
/// The sum of those delays in whole seconds.
int covered(double settleWindow);
/// 180 s within 600 s of boot (a fresh login grants slowly), else 15 s.
double settleWindow(double bootUptimeSeconds);
} // namespace AutostartRetry

/// A launch whose arguments start "--permission-", end "-selftest" or hold "--assist" (a
/// remote-help session runs its own leg) never hosts.
bool launchNeverHosts(const std::vector<std::string>& arguments);

/// "Publishing · " and the legs present ("Wi-Fi", then "Rozeruva") joined with " + ".
std::string publishingStatus(bool lan, bool relay);

/// What a start that brought up no leg saw of each leg, and why the host is therefore not
/// publishing ("no network address and no relay"); empty when a leg was not tried for want of
/// nothing (both legs up, say).
struct StartOutcome {
    bool lanAddress = false;
    bool lanEnabled = true;
    bool lanFailed = false;
    bool relayConfigured = false;
    bool relayFailed = false;
};
std::string notPublishingReason(const StartOutcome& outcome);
/// What the person can do about it, one sentence ("Connect this computer to a network …"); empty
/// when there is nothing to do but wait.
std::string notPublishingAdvice(const StartOutcome& outcome);

} // namespace kovra
