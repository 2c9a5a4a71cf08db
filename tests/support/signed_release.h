// Releases signed as the maker signs them, for the updater's tests and the whole-system runs: a
// fresh Ed25519 key pair and a tree signed with scripts/sign-update (KOVRA_SOURCE_DIR names the
// checkout). The small file and tool helpers they use come with them.
#pragma once

#include "platform/process_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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

} // namespace kovra::test::update
