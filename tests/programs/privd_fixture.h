// The shared parts of the kovra-privd tests: a key pair that signs as the build's signer does,
// fake wireguard-tools and iproute2, and the real daemon under systemd-socket-activate with a
// temporary prefix, polkit's stand-in on a bus of its own and its socket in a folder only root
// writes.
#pragma once

#include "peer_check.h"
#include "platform/code_signature.h"
#include "platform/crypto.h"
#include "platform/peer_process.h"
#include "platform/process_runner.h"
#include "plugin_install.h"
#include "privd_runner.h"
#include "support/fake_polkit.h"
#include "support/root_only_dir.h"
#include "tunnel_ops.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kovra;
using namespace std::chrono_literals;

namespace {

void writeFile(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0644))
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(path, mode);
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A key pair of the test's own; signs as the build's signer does ("<file>.sig").
class TestKey {
public:
    TestKey()
    {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(context);
        EVP_PKEY_keygen(context, &key_);
        EVP_PKEY_CTX_free(context);
        std::size_t length = 32;
        publicKey_.resize(32);
        EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(publicKey_.data()), &length);
    }
    ~TestKey() { EVP_PKEY_free(key_); }
    void writePrivatePem(const fs::path& path) const
    {
        BIO* out = BIO_new_file(path.c_str(), "w");
        PEM_write_bio_PrivateKey(out, key_, nullptr, nullptr, 0, nullptr, nullptr);
        BIO_free(out);
    }
    const std::string& publicKey() const { return publicKey_; }
    void sign(const fs::path& file) const
    {
        const std::string digest = platform::crypto::sha256(readFile(file));
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
        std::string signature(64, '\0');
        std::size_t length = 64;
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
            reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
        EVP_MD_CTX_free(context);
        writeFile(file.string() + ".sig", signature);
    }
    // A bundle with the plug-in library and its signed manifest.
    void makeBundle(const fs::path& bundle, const std::string& library = "ELF plug-in bytes") const
    {
        writeFile(bundle / "Contents/Linux/libKovraMicPlugin.so", library, fs::perms(0755));
        writeFile(bundle / "Contents/Info.txt", "Kovra Mic\n");
        std::string manifest;
        for (const char* name : { "Contents/Info.txt", "Contents/Linux/libKovraMicPlugin.so" })
            manifest += hex(platform::crypto::sha256(readFile(bundle / name))) + "  " + name + "\n";
        writeFile(bundle / privd::kManifest, manifest);
        sign(bundle / privd::kManifest);
    }

private:
    EVP_PKEY* key_ = nullptr;
    std::string publicKey_;
};

// Fake wireguard-tools and iproute2: each prints answers/<tool args>.out and exits with
// answers/<tool args>.status (0 when absent), and appends its command line to "calls".
fs::path makeFakeTools(const fs::path& folder)
{
    const std::string script = "#!/bin/sh\n"
                               "d=$(dirname \"$0\"); n=$(basename \"$0\")\n"
                               "echo \"$n $*\" >> \"$d/calls\"\n"
                               "f=\"$d/answers/$(echo \"$n $*\" | tr ' /' '__')\"\n"
                               "[ -f \"$f.out\" ] && cat \"$f.out\"\n"
                               "[ -f \"$f.status\" ] && exit $(cat \"$f.status\")\n"
                               "exit 0\n";
    for (const char* tool : { "wg-quick", "wg", "ip" })
        writeFile(folder / tool, script, fs::perms(0755));
    fs::create_directories(folder / "answers");
    return folder;
}

void answer(const fs::path& tools, const std::string& command, const std::string& output, int status)
{
    std::string name = command;
    for (char& c : name)
        if (c == ' ' || c == '/')
            c = '_';
    writeFile(tools / "answers" / (name + ".out"), output);
    writeFile(tools / "answers" / (name + ".status"), std::to_string(status));
}

bool isRoot()
{
    return ::geteuid() == 0;
}

} // namespace

// The real daemon under systemd-socket-activate, reached by real clients over its socket.
class PrivdDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!isRoot())
            GTEST_SKIP() << "kovra-privd runs as root and checks root-owned clients: run as root";
        if (!fs::exists("/usr/bin/systemd-socket-activate"))
            GTEST_SKIP() << "systemd-socket-activate is not installed";
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(sockets_.isValid()) << "cannot make a folder under /run";
        root_ = dir_.path().toStdString();
        fs::permissions(root_, fs::perms(0755));
        prefix_ = root_ / "usr";
        socket_ = sockets_.path() / "rail.sock";
        tools_ = makeFakeTools(root_ / "tools");
        install(KOVRA_MICTOOL, prefix_ / "bin/kovra-mictool");
        install(PRIVD_TEST_CLIENT, prefix_ / "bin/kovra-desktop");
        key_.makeBundle(prefix_ / "share/kovra-desktop/KovraMicPlugin.driver");
        fs::create_directories(root_ / "net");
        config_ = root_ / "etc/wireguard/wg0.conf";
        writeFile(config_, "[Interface]\nPrivateKey = x\n", fs::perms(0600));
        polkit_ = std::make_unique<test::FakePolkit>(KOVRA_FAKE_POLKIT, root_);
        ASSERT_TRUE(polkit_->ready()) << "dbus-daemon or the polkit stand-in did not start";
        std::vector<std::string> command;
        if (descriptorLimit_ > 0) // the limit a unit without LimitNOFILE gets
            command = { "/usr/bin/prlimit", "--nofile=" + std::to_string(descriptorLimit_), "--" };
        command.push_back("/usr/bin/systemd-socket-activate");
        for (auto& word : daemonArguments())
            command.push_back(std::move(word));
        daemon_ = platform::ChildProcess::start({ .program = command.front(),
            .arguments = { command.begin() + 1, command.end() },
            .outputFile = root_ / "privd.log",
            .newProcessGroup = true });
        waitForSocket();
    }

    std::vector<std::string> daemonArguments() const
    {
        return { "-l", socket_.string(), KOVRA_PRIVD, "--prefix", prefix_.string(), "--key",
                hex(key_.publicKey()), "--tool-path", tools_.string() + ":/usr/bin:/bin", "--sound-config",
                (root_ / "etc/kovra-mic.conf").string(), "--sys-net", (root_ / "net").string(), "--wg-config",
                config_.string(), "--group", "users", "--polkit-bus", polkit_->address(), "--polkit-wait",
                "30" };
    }

    void waitForSocket()
    {
        // systemd-socket-activate binds before it waits for the first connection.
        for (int i = 0; i < 500 && !fs::exists(socket_); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(socket_));
    }

    /// What the daemon wrote to its error stream so far.
    std::string daemonLog() const { return readFile(root_ / "privd.log"); }

    void install(const fs::path& from, const fs::path& to, fs::perms mode = fs::perms(0755))
    {
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        fs::permissions(to, mode);
        key_.sign(to);
    }

    platform::ProcessResult mictool(const fs::path& program, std::vector<std::string> words)
    {
        return platform::runProcess({ .program = program.string(),
                                        .arguments = std::move(words),
                                        .environment = platform::Environment { { "PATH", "/usr/bin:/bin" },
                                            { "KOVRA_PRIVD_SOCKET", socket_.string() } } },
            30s);
    }

    std::string call(const fs::path& client, const std::string& line)
    {
        return platform::runProcess(
            { .program = client.string(), .arguments = { socket_.string(), line } }, 30s)
            .standardOutput;
    }

    void TearDown() override
    {
        daemon_.reset();
        polkit_.reset();
    }

    QTemporaryDir dir_ { "/tmp/privd-XXXXXX" };
    test::RootOnlyDir sockets_; // kovra-mictool follows KOVRA_PRIVD_SOCKET only there
    std::size_t descriptorLimit_ = 0; ///< RLIMIT_NOFILE for the daemon; 0: the test's own
    fs::path root_, prefix_, socket_, tools_, config_;
    TestKey key_;
    std::unique_ptr<test::FakePolkit> polkit_;
    std::unique_ptr<platform::ChildProcess> daemon_;
};
