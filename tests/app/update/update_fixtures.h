// What the updater's tests share: an install tree like `cmake --install` makes, a test key pair,
// releases signed with scripts/sign-update, and the cloud stand-in serving them on loopback.
#pragma once

#include "app/update/vq_update.h"
#include "cloud_server.h"
#include "platform/process_runner.h"

#include <QHostAddress>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace kovra::test::update {

namespace fs = std::filesystem;

/// Runs a tool to its end (at most 120 s); its status and combined output.
inline platform::ProcessResult run(const std::string& program, const std::vector<std::string>& arguments,
    const std::optional<platform::Environment>& environment = std::nullopt)
{
    platform::ProcessSpec job;
    job.program = program;
    job.arguments = arguments;
    job.environment = environment;
    job.combineOutput = true;
    return platform::runProcess(job, std::chrono::seconds(120));
}

inline void writeText(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

inline std::string readText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/// A fresh Ed25519 key pair: the private key's PEM file and the public key as 64 hex digits.
struct TestKey {
    fs::path pem;
    std::string publicHex;
};

inline TestKey makeKey(const fs::path& folder, const std::string& name = "key")
{
    fs::create_directories(folder);
    TestKey key { folder / (name + ".pem"), {} };
    EXPECT_TRUE(
        run("openssl", { "genpkey", "-algorithm", "ed25519", "-out", key.pem.string() }).status.succeeded());
    const auto der = run("sh",
        { "-c",
            "openssl pkey -in '" + key.pem.string()
                + "' -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'" });
    key.publicHex = der.standardOutput;
    EXPECT_EQ(key.publicHex.size(), 64u) << der.standardOutput;
    return key;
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

/// Signs `tree` as a release with scripts/sign-update into `out`; the printed feed entry.
inline nlohmann::json signUpdate(const TestKey& key, const fs::path& tree, const fs::path& out,
    const std::string& urlBase, const std::string& version = {}, const std::string& build = {},
    const std::string& keyId = "V2PLM8QXT5")
{
    std::vector<std::string> arguments = { "--key", key.pem.string(), "--tree", tree.string(), "--out",
        out.string(), "--url-base", urlBase, "--key-id", keyId };
    if (!version.empty())
        arguments.insert(arguments.end(), { "--version", version });
    if (!build.empty())
        arguments.insert(arguments.end(), { "--build", build });
    const auto result = run(KOVRA_SOURCE_DIR "/scripts/sign-update", arguments);
    EXPECT_TRUE(result.status.succeeded()) << result.standardOutput;
    const auto line = result.standardOutput.substr(result.standardOutput.rfind('{'));
    return nlohmann::json::parse(line, nullptr, false);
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
