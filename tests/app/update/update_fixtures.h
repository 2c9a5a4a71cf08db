// What the updater's tests share: an install tree like `cmake --install` makes, the test key pair
// and signed releases (support/signed_release.h), and the cloud stand-in serving them on loopback.
#pragma once

#include "app/update/vq_update.h"
#include "cloud_server.h"
#include "support/signed_release.h"

#include <QHostAddress>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kovra::test::update {

namespace fs = std::filesystem;

/// The processes running `exe` (by /proc's executable link).
inline std::vector<pid_t> copiesOf(const fs::path& exe)
{
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code error;
        if (fs::read_symlink(entry.path() / "exe", error) == exe)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

/// An install tree: bin/kovra-desktop (`program`, copied, 0755) and its bundle information.
inline void makeTree(const fs::path& tree, const std::string& version, const std::string& build,
    const std::string& identifier = "com.ostrel.kovradesktop", const fs::path& program = UPDATE_FAKE_APP)
{
    fs::create_directories(tree / "bin");
    fs::copy_file(program, tree / "bin/kovra-desktop", fs::copy_options::overwrite_existing);
    fs::permissions(tree / "bin/kovra-desktop", fs::perms(0755), fs::perm_options::replace);
    writeText(tree / "share/kovra-desktop/bundle.info",
        "CFBundleIdentifier=" + identifier + "\nCFBundleShortVersionString=" + version
            + "\nCFBundleVersion=" + build + "\nCFBundleExecutable=kovra-desktop\n");
    fs::permissions(tree / "share/kovra-desktop/bundle.info", fs::perms(0644), fs::perm_options::replace);
}

/// The updater's seams run in the test's own thread, in order, at once; its log lines go to `log`.
inline VQUpdate::Seams inlineSeams(std::function<void(const std::string&)> log)
{
    VQUpdate::Seams seams;
    seams.onQueue = [](std::function<void()> work) { work(); };
    seams.onMain = [](std::function<void()> work) { work(); };
    seams.log = std::move(log);
    return seams;
}

/// The cloud stand-in on a loopback port of its own, plain http.
struct FeedServer {
    explicit FeedServer(const fs::path& stateFolder)
    {
        cloud::CloudSettings settings;
        settings.bearer = "cloud-bearer";
        settings.relayUrl = "ws://127.0.0.1:7880";
        settings.relaySecret = "relay-secret";
        server = std::make_unique<cloud::CloudServer>(settings, (stateFolder / "cloud.json").string());
        EXPECT_TRUE(server->listenPlain(QHostAddress::LocalHost, 0));
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
    std::unique_ptr<cloud::CloudServer> server;
};

} // namespace kovra::test::update
