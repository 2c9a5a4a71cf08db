// A network between two computers on this one: two network namespaces, each with an "eth0" tap
// on a vde_switch of its own, the two switches joined by a wirefilter cable that loses and delays
// packets (each way). Made and removed by its owner (root only); nothing of the machine's own
// network is touched. The host side's programs run in `hostNamespace()`, the viewer side's in
// `viewerNamespace()` (`ip netns exec NAME …`).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kovra::bench {

/// Addresses inside the two namespaces (a /24 of their own, seen by nothing else).
inline constexpr const char* kHostSideAddress = "10.92.0.1";
inline constexpr const char* kViewerSideAddress = "10.92.0.2";

struct CableFaults {
    double lossPercent = 0; // random loss each way
    int delayMs = 0; // added each way
};

class NamespaceLink {
public:
    NamespaceLink() = default;
    /// Removes the cable, the switches and both namespaces.
    ~NamespaceLink();
    NamespaceLink(const NamespaceLink&) = delete;
    NamespaceLink& operator=(const NamespaceLink&) = delete;

    /// Makes both namespaces, their switches and the cable, each step bounded in time. False with
    /// `error()` set (what was made is removed again).
    bool make(const CableFaults& faults);
    void remove();

    const std::string& hostNamespace() const { return hostNs_; }
    const std::string& viewerNamespace() const { return viewerNs_; }
    const std::string& error() const { return error_; }

private:
    bool run(const std::vector<std::string>& arguments);
    bool inNamespace(const std::string& ns, std::vector<std::string> arguments);
    bool startDaemon(std::vector<std::string> arguments, const std::filesystem::path& pidFile);

    std::string hostNs_, viewerNs_;
    std::filesystem::path folder_; // the switches' sockets and the daemons' pid files
    std::vector<std::filesystem::path> pidFiles_;
    std::vector<std::string> made_; // namespaces to delete
    std::string error_;
};

} // namespace kovra::bench
