// kovra-privd: the runner's cases, the tunnel answers over fake wg-quick/wg/ip scripts, the
// plug-in install in process, and the real daemon as root under systemd-socket-activate with
// signed, unsigned, modified, group-writable and misplaced clients.
#include "privd_fixture.h"

TEST(PrivdRunner, Cases)
{
    QTemporaryDir dir;
    const fs::path tools = dir.path().toStdString();
    fs::create_symlink("/usr/bin/env", tools / "show-env"); // no shell to add variables of its own
    writeFile(tools / "loud-err", "#!/bin/sh\nhead -c 1000000 /dev/zero | tr '\\0' e >&2\necho out\n",
        fs::perms(0755));
    writeFile(tools / "bad-utf8", "#!/bin/sh\nprintf 'ok\\377\\n'\nexit 5\n", fs::perms(0755));
    writeFile(tools / "both", "#!/bin/sh\necho one\necho two >&2\necho three\n", fs::perms(0755));
    writeFile(tools / "hang", "#!/bin/sh\necho started\nexec sleep 60\n", fs::perms(0755));
    writeFile(tools / "stubborn", "#!/bin/sh\ntrap '' TERM\necho started\nwhile :; do sleep 1; done\n",
        fs::perms(0755));
    const std::string path = tools.string() + ":/usr/bin:/bin";
    const privd::RunnerSetup setup { path, 1s, 1s };
    struct Case {
        const char* tool;
        int status;
        std::string output; // exact, or the start when `prefix`
        bool prefix;
    };
    const Case cases[] = {
        { "show-env", 0, "PATH=" + path + "\n", false },
        { "bad-utf8", 5, "", false },
        { "both", 0, "one\ntwo\nthree\n", false },
        { "no-such-tool", 127, "cannot exec no-such-tool: not found in PATH", false },
        { "hang", 124, "started\n(timed out after 1 s)", false },
        { "stubborn", 124, "started\n(timed out after 1 s)", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        const auto result = privd::runTool(setup, c.tool, {});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.output, c.output);
    }
    const auto loud = privd::runTool(setup, "loud-err", {});
    EXPECT_EQ(loud.status, 0);
    EXPECT_EQ(loud.output, std::string(1000000, 'e') + "out\n");
}

TEST(PrivdTunnel, AnswersOverFakeTools)
{
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    struct Case {
        const char* name;
        std::vector<std::tuple<std::string, std::string, int>> answers;
        bool wireguardLink;
        std::string call;
        bool ok;
        std::string text;
    };
    const std::string show = "interface: wg0\n  public key: x\n";
    const Case cases[] = {
        { "up", { { "wg-quick up wg0", "[#] ip link add wg0 type wireguard\n", 0 } }, false, "up", true,
            "[#] ip link add wg0 type wireguard\n" },
        { "up again", { { "wg-quick up wg0", "wg-quick: `wg0' already exists\n", 1 } }, false, "up", true,
            "already up" },
        { "up fails", { { "wg-quick up wg0", "Line unrecognized\n", 1 } }, false, "up", false,
            "Line unrecognized\n" },
        { "down", { { "wg-quick down wg0", "[#] ip link delete dev wg0\n", 0 } }, false, "down", true,
            "[#] ip link delete dev wg0\n" },
        { "down again", { { "wg-quick down wg0", "wg-quick: `wg0' is not a WireGuard interface\n", 1 } },
            false, "down", true, "already down" },
        { "status up", { { "wg show wg0", show, 0 } }, true, "status", true, show },
        { "status down", { { "wg show wg0", "Unable to access interface: No such device\n", 1 } }, false,
            "status", true, "down (Unable to access interface: No such device)" },
        { "route", { { "wg show wg0 peers", "HUBKEY=\n", 0 } }, true, "route", true, "home route via wg0" },
        { "route twice",
            { { "wg show wg0 peers", "HUBKEY=\n", 0 },
                { "ip route add 192.168.1.0/24 dev wg0", "RTNETLINK answers: File exists\n", 2 } },
            true, "route", true, "home route via wg0" },
        { "route fails",
            { { "wg show wg0 peers", "HUBKEY=\n", 0 },
                { "ip route add 192.168.1.0/24 dev wg0", "Error: Nexthop has invalid gateway.\n", 2 } },
            true, "route", false, "Error: Nexthop has invalid gateway.\n" },
        { "route while down", { { "wg show wg0 peers", "Unable to access interface: No such device\n", 1 } },
            false, "route", false, "wg set: Unable to access interface: No such device\n" },
        { "route, no link", { { "wg show wg0 peers", "HUBKEY=\n", 0 } }, false, "route", false,
            "no wg0 interface — the rail is not up" },
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tools = makeFakeTools(root / std::to_string(index));
        const fs::path sysNet = root / ("net" + std::to_string(index++));
        fs::create_directories(sysNet / "wg0");
        writeFile(sysNet / "wg0/uevent",
            c.wireguardLink ? "DEVTYPE=wireguard\nINTERFACE=wg0\n" : "INTERFACE=wg0\n");
        for (const auto& [command, output, status] : c.answers)
            answer(tools, command, output, status);
        const privd::RunnerSetup runner { tools.string() + ":/usr/bin:/bin", 10s, 1s };
        privd::TunnelOps ops(
            [runner](const std::string& program, const std::vector<std::string>& arguments) {
                return privd::runTool(runner, program, arguments);
            },
            sysNet, {});
        privd::Answer got;
        if (c.call == "up")
            got = ops.up();
        else if (c.call == "down")
            got = ops.down();
        else if (c.call == "status")
            got = { true, ops.status() };
        else
            got = ops.addHomeRoute();
        EXPECT_EQ(got.ok, c.ok);
        EXPECT_EQ(got.text, c.text);
        if (c.name == std::string("route")) {
            EXPECT_NE(readFile(tools / "calls")
                          .find("wg set wg0 peer HUBKEY= allowed-ips 10.77.0.0/24,192.168.1.0/24\n"
                                "ip route add 192.168.1.0/24 dev wg0\n"),
                std::string::npos);
        }
    }
}

// wg-quick runs a configuration's hook lines as root: it is handed only a configuration that is
// root's alone and runs nothing, by the path that was checked.
TEST(PrivdTunnel, WgQuickGetsOnlyAConfigurationThatRunsNothing)
{
    if (!isRoot())
        GTEST_SKIP() << "the configuration must be root's: run as root";
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    fs::permissions(root, fs::perms(0755));
    const std::string plain = "[Interface]\nPrivateKey = x\nAddress = 10.77.0.3/24\n# PostUp = a comment\n"
                              "[Peer]\nPublicKey = y\nEndpoint = 192.0.2.1:51820\n";
    struct Case {
        const char* name;
        std::string text;
        fs::perms mode;
        std::string refusal; // empty: wg-quick runs
    };
    const std::string runs = "refusing to bring wg0 up: its configuration runs commands (";
    const Case cases[] = {
        { "plain", plain, fs::perms(0600), "" },
        { "PostUp", plain + "PostUp = iptables -A FORWARD -j ACCEPT\n", fs::perms(0600), runs + "PostUp)" },
        { "preup, spaced", "[Interface]\n  preup=touch /tmp/owned\n", fs::perms(0600), runs + "preup)" },
        { "PreDown", plain + "PreDown = rm -rf /\n", fs::perms(0600), runs + "PreDown)" },
        { "PostDown", plain + "\tPOSTDOWN\t= sh\n", fs::perms(0600), runs + "POSTDOWN)" },
        { "group-writable", plain, fs::perms(0620), "refusing to bring wg0 up: its configuration " },
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tools = makeFakeTools(root / std::to_string(index));
        const fs::path config = root / ("etc" + std::to_string(index++)) / "wg0.conf";
        writeFile(config, c.text, c.mode);
        const privd::RunnerSetup runner { tools.string() + ":/usr/bin:/bin", 10s, 1s };
        privd::TunnelOps ops(
            [runner](const std::string& program, const std::vector<std::string>& arguments) {
                return privd::runTool(runner, program, arguments);
            },
            root / "net", config);
        const auto got = ops.up();
        if (c.refusal.empty()) {
            EXPECT_TRUE(got.ok) << got.text;
            EXPECT_EQ(readFile(tools / "calls"), "wg-quick up " + config.string() + "\n");
        } else {
            EXPECT_FALSE(got.ok);
            EXPECT_EQ(got.text.rfind(c.refusal, 0), 0u) << got.text;
            EXPECT_FALSE(fs::exists(tools / "calls")) << readFile(tools / "calls");
        }
    }
    // A link, even to a good file, and a folder others may change are refused too.
    const fs::path tools = makeFakeTools(root / "links");
    writeFile(root / "good/wg0.conf", plain, fs::perms(0600));
    fs::create_directories(root / "linked");
    fs::create_symlink(root / "good/wg0.conf", root / "linked/wg0.conf");
    writeFile(root / "open/wg0.conf", plain, fs::perms(0600));
    fs::permissions(root / "open", fs::perms(0777));
    for (const fs::path& config : { root / "linked/wg0.conf", root / "open/wg0.conf" }) {
        SCOPED_TRACE(config.string());
        privd::TunnelOps ops(
            [&](const std::string& program, const std::vector<std::string>& arguments) {
                return privd::runTool({ tools.string() + ":/usr/bin:/bin", 10s, 1s }, program, arguments);
            },
            root / "net", config);
        EXPECT_FALSE(ops.down().ok);
        EXPECT_FALSE(fs::exists(tools / "calls"));
    }
}

TEST(PrivdPlugin, InstallRefusalsAndReplacement)
{
    if (!isRoot())
        GTEST_SKIP() << "the plug-in install sets root ownership: run as root";
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    TestKey key;
    TestKey other;
    const fs::path folder = root / "prefix/lib/kovra-desktop/HAL";
    privd::PluginInstaller installer({ folder, root / "etc/kovra-mic.conf", key.publicKey() });
    EXPECT_EQ(installer.status().text, "not installed");
    EXPECT_EQ(installer.uninstall().text, "nothing to remove");

    key.makeBundle(root / "good/KovraMicPlugin.driver");
    other.makeBundle(root / "foreign/KovraMicPlugin.driver");
    key.makeBundle(root / "modified/KovraMicPlugin.driver");
    writeFile(root / "modified/KovraMicPlugin.driver/Contents/Linux/libKovraMicPlugin.so", "changed");
    key.makeBundle(root / "extra/KovraMicPlugin.driver");
    writeFile(root / "extra/KovraMicPlugin.driver/Contents/Linux/unlisted.so", "more");
    key.makeBundle(root / "linked/KovraMicPlugin.driver");
    fs::create_symlink("/etc/shadow", root / "linked/KovraMicPlugin.driver/Contents/shadow");
    key.makeBundle(root / "named/KovraMic.bundle");
    writeFile(root / "plain.driver", "not a folder");
    struct Case {
        fs::path source;
        std::string text;
    };
    const std::string unsigned_ = "that bundle is not signed by this team; refusing to install it as root";
    const Case refusals[] = {
        { root / "nothing.driver", "no driver bundle at that path" },
        { root / "plain.driver", "no driver bundle at that path" },
        { "relative/KovraMicPlugin.driver", "no driver bundle at that path" },
        { root / "named/KovraMic.bundle", "not a .driver bundle" },
        { root / "foreign/KovraMicPlugin.driver", unsigned_ },
        { root / "modified/KovraMicPlugin.driver", unsigned_ },
        { root / "extra/KovraMicPlugin.driver", unsigned_ },
        { root / "linked/KovraMicPlugin.driver",
            "could not stage the driver: shadow is a link or a special file" },
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.source.string());
        const auto got = installer.install(c.source.string());
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.text, c.text);
        EXPECT_FALSE(fs::exists(folder / "KovraMicPlugin.driver"));
        EXPECT_FALSE(fs::exists(folder / ".KovraMicPlugin.incoming"));
    }

    // Installed, then replaced: root-owned, 0755 throughout, no staging left, configuration placed.
    for (int round = 0; round < 2; ++round) {
        const auto got = installer.install((root / "good/KovraMicPlugin.driver").string());
        EXPECT_TRUE(got.ok);
        EXPECT_EQ(
            got.text, "installed. audio daemon not restarted (no audio server on Linux loads this plug-in)");
    }
    EXPECT_FALSE(fs::exists(folder / ".KovraMicPlugin.incoming"));
    for (const auto& entry : fs::recursive_directory_iterator(folder / "KovraMicPlugin.driver")) {
        struct stat info { };
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_mode & 07777, 0755u) << entry.path();
    }
    EXPECT_NE(
        readFile(root / "etc/kovra-mic.conf").find("sink_name=KovraMicrophoneDevice_UID"), std::string::npos);
    EXPECT_EQ(installer.status().text, "installed, signature valid");
    writeFile(folder / "KovraMicPlugin.driver/Contents/Info.txt", "tampered");
    const auto tampered = installer.status();
    EXPECT_TRUE(tampered.ok);
    EXPECT_EQ(tampered.text,
        "installed, but its signature does NOT verify — install it again with kovra-mictool install");
    // A folder others may write in is not worked in.
    fs::permissions(folder, fs::perms(0777));
    EXPECT_EQ(installer.install((root / "good/KovraMicPlugin.driver").string()).text,
        "could not stage the driver: " + folder.string() + " is not a folder only root writes");
    fs::permissions(folder, fs::perms(0755));
    const auto removed = installer.uninstall();
    EXPECT_TRUE(removed.ok);
    EXPECT_EQ(
        removed.text, "removed. audio daemon not restarted (no audio server on Linux loads this plug-in)");
    EXPECT_FALSE(fs::exists(folder / "KovraMicPlugin.driver"));
    EXPECT_FALSE(fs::exists(root / "etc/kovra-mic.conf"));
}

TEST(PrivdPlugin, BundleSignedByTheSigningScriptVerifies)
{
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    TestKey key;
    key.writePrivatePem(root / "key.pem");
    const fs::path bundle = root / "KovraMicPlugin.driver";
    writeFile(bundle / "Contents/Linux/libKovraMicPlugin.so", "library");
    writeFile(bundle / "Contents/Resources/icon name.png", "picture");
    const auto signer = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), (root / "key.pem").string());
        return platform::runProcess({ .program = PRIVD_SIGN_SCRIPT, .arguments = arguments }, 30s);
    };
    ASSERT_TRUE(signer({ "--bundle", bundle.string() }).status.succeeded());
    EXPECT_TRUE(privd::bundleVerifies(bundle, key.publicKey()));
    writeFile(bundle / "Contents/Resources/icon name.png", "other picture");
    EXPECT_FALSE(privd::bundleVerifies(bundle, key.publicKey()));

    writeFile(root / "program", "bytes");
    ASSERT_TRUE(signer({ (root / "program").string() }).status.succeeded());
    EXPECT_TRUE(platform::CodeSignature::fileSigned(root / "program", key.publicKey()));
}

TEST(PrivdPlugin, SourceSwappedDuringInstallNeverInstallsUnverifiedCode)
{
    if (!isRoot())
        GTEST_SKIP() << "the plug-in install sets root ownership: run as root";
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    TestKey key;
    const fs::path folder = root / "HAL";
    privd::PluginInstaller installer({ folder, {}, key.publicKey() });
    const fs::path source = root / "src/KovraMicPlugin.driver";
    key.makeBundle(source, std::string(4 << 20, 'g'));
    const fs::path library = source / "Contents/Linux/libKovraMicPlugin.so";
    // Another thread keeps swapping the library for other bytes while the install runs.
    std::atomic<bool> done { false };
    std::thread swapper([&] {
        for (int i = 0; i < 2000 && !done; ++i) {
            writeFile(library.string() + ".evil", "evil code");
            fs::rename(library.string() + ".evil", library);
            writeFile(library.string() + ".good", std::string(4 << 20, 'g'));
            fs::rename(library.string() + ".good", library);
        }
    });
    for (int round = 0; round < 5; ++round) {
        const auto got = installer.install(source.string());
        if (got.ok) {
            EXPECT_EQ(readFile(folder / "KovraMicPlugin.driver/Contents/Linux/libKovraMicPlugin.so"),
                std::string(4 << 20, 'g'));
        } else {
            EXPECT_FALSE(fs::exists(folder / "KovraMicPlugin.driver/Contents/Linux/libKovraMicPlugin.so")
                && readFile(folder / "KovraMicPlugin.driver/Contents/Linux/libKovraMicPlugin.so")
                    == "evil code");
        }
    }
    done = true;
    swapper.join();
}

// kovra-mictool's help is an answer, not a mistake; a mistyped command says the usage on the error
// stream and exits 2. Neither reaches for the helper.
TEST(MicTool, HelpAnswersAndAMistypedCommandSaysTheUsage)
{
    const platform::Environment env { { "PATH", "/usr/bin:/bin" }, { "KOVRA_PRIVD_SOCKET", "/nonexistent/sock" } };
    for (const char* asked : { "--help", "-h", "help" }) {
        SCOPED_TRACE(asked);
        const auto got
            = platform::runProcess({ .program = KOVRA_MICTOOL, .arguments = { asked }, .environment = env }, 30s);
        EXPECT_EQ(got.status.code, 0) << got.standardError;
        EXPECT_EQ(got.standardOutput.rfind("usage: kovra-mictool [install|uninstall|status]\n", 0), 0u)
            << got.standardOutput;
        EXPECT_NE(got.standardOutput.find("  status "), std::string::npos);
        EXPECT_EQ(got.standardError, "");
    }
    const auto wrong
        = platform::runProcess({ .program = KOVRA_MICTOOL, .arguments = { "instal" }, .environment = env }, 30s);
    EXPECT_EQ(wrong.status.code, 2);
    EXPECT_EQ(wrong.standardOutput, "");
    EXPECT_NE(wrong.standardError.find("unknown command instal"), std::string::npos) << wrong.standardError;
}

TEST_F(PrivdDaemon, ServesSignedInstalledCopiesAndClosesOthers)
{
    const auto status = mictool(prefix_ / "bin/kovra-mictool", {});
    EXPECT_EQ(status.status.code, 1) << status.standardError;
    EXPECT_EQ(status.standardOutput, "not installed\n");

    // Refused copies: unsigned, modified after signing, group-writable, not where it is installed.
    install(KOVRA_MICTOOL, root_ / "unsigned/usr/bin/kovra-mictool");
    fs::remove(root_ / "unsigned/usr/bin/kovra-mictool.sig");
    install(KOVRA_MICTOOL, root_ / "elsewhere/kovra-mictool");
    struct Case {
        const char* name;
        std::function<void()> prepare;
        fs::path program;
    };
    const Case refused[] = {
        { "unsigned", [] {}, root_ / "unsigned/usr/bin/kovra-mictool" },
        { "misplaced", [] {}, root_ / "elsewhere/kovra-mictool" },
        { "modified",
            [&] {
                install(KOVRA_MICTOOL, prefix_ / "bin/kovra-mictool");
                std::ofstream(prefix_ / "bin/kovra-mictool", std::ios::app) << "x";
            },
            prefix_ / "bin/kovra-mictool" },
        { "group-writable", [&] { install(KOVRA_MICTOOL, prefix_ / "bin/kovra-mictool", fs::perms(0775)); },
            prefix_ / "bin/kovra-mictool" },
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const auto got = mictool(c.program, { "status" });
        EXPECT_EQ(got.status.code, 3);
        EXPECT_EQ(got.standardOutput, "");
        EXPECT_EQ(got.standardError.rfind("cannot reach the Kovra background helper at " + socket_.string(), 0), 0u)
            << got.standardError;
        EXPECT_NE(got.standardError.find("not the installed, signed one"), std::string::npos) << got.standardError;
    }
}

TEST_F(PrivdDaemon, EveryMethodAnswersOnce)
{
    answer(tools_, "wg-quick up " + config_.string(), "wg-quick: `wg0' already exists\n", 1);
    answer(tools_, "wg show wg0", "Unable to access interface: No such device\n", 1);
    const fs::path client = prefix_ / "bin/kovra-desktop";
    struct Case {
        std::string request;
        std::string reply;
    };
    const Case cases[] = {
        { R"({"call":"railUp"})", R"({"ok":true,"text":"already up"})" },
        { R"({"call":"railDown"})", R"({"ok":true,"text":""})" },
        { R"({"call":"railStatus"})", R"x({"text":"down (Unable to access interface: No such device)"})x" },
        { R"({"call":"railAddHomeRoute"})", R"({"ok":false,"text":"wg set: wg0 has no hub peer\n"})" },
        { R"({"call":"audioDriverStatus"})", R"({"ok":false,"text":"not installed"})" },
        { R"({"call":"audioDriverUninstall"})", R"({"ok":true,"text":"nothing to remove"})" },
        { R"({"call":"audioDriverInstall","sourcePath":"/etc"})",
            R"({"ok":false,"text":"kovra-privd installs only the bundle at )"
                + (prefix_ / "share/kovra-desktop/KovraMicPlugin.driver").string() + "\"}" },
        { R"({"call":"railUp","config":"/tmp/evil.conf"})",
            R"({"ok":false,"text":"railUp takes no field \"config\""})" },
        { R"({"call":"audioDriverInstall"})", R"({"ok":false,"text":"no driver bundle at that path"})" },
        { R"({"call":"rm -rf /"})", R"({"ok":false,"text":"kovra-privd has no such call"})" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(call(client, c.request), c.reply + "\n");
    }
}

TEST_F(PrivdDaemon, MictoolInstallStatusUninstall)
{
    const fs::path tool = prefix_ / "bin/kovra-mictool";
    const fs::path installed = prefix_ / "lib/kovra-desktop/HAL/KovraMicPlugin.driver";
    struct Step {
        std::vector<std::string> words;
        int exit;
        std::string output;
    };
    const std::string restart = "audio daemon not restarted (no audio server on Linux loads this plug-in)";
    const Step steps[] = {
        { { "Install" }, 2, "" }, // the usage goes to the error stream
        { { "install" }, 0,
            "installing Kovra Mic from " + (prefix_ / "share/kovra-desktop/KovraMicPlugin.driver").string()
                + "\nOK: installed. " + restart + "\n" },
        { { "status" }, 0, "installed, signature valid\n" },
        { { "uninstall" }, 0, "removing Kovra Mic\nOK: removed. " + restart + "\n" },
        { {}, 1, "not installed\n" },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.words.empty() ? "(none)" : step.words.front());
        const auto got = mictool(tool, step.words);
        EXPECT_EQ(got.status.code, step.exit) << got.standardError;
        EXPECT_EQ(got.standardOutput, step.output);
        if (!step.words.empty() && step.words.front() == "install") {
            struct stat info { };
            ASSERT_EQ(::stat((installed / "Contents/Linux/libKovraMicPlugin.so").c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, 0u);
            EXPECT_EQ(info.st_mode & 07777, 0755u);
            EXPECT_FALSE(fs::exists(installed.parent_path() / ".KovraMicPlugin.incoming"));
            EXPECT_TRUE(fs::exists(root_ / "etc/kovra-mic.conf"));
        }
    }
    // A copy that carries no plug-in says so and asks nothing.
    fs::remove_all(prefix_ / "share/kovra-desktop");
    const auto bare = mictool(tool, { "install" });
    EXPECT_EQ(bare.status.code, 2);
    EXPECT_EQ(bare.standardOutput, "this copy of Kovra does not carry the audio device\n");
}

// A package signs its installed programs and plug-in with its builder's key as the install's last
// step (as CPack stages it: DESTDIR and the prefix /usr): a daemon given that key's public half,
// as sign-file prints it, serves those programs and installs that plug-in.
TEST_F(PrivdDaemon, ThePackagesInstallStepSignsWhatItServes)
{
    const fs::path pem = root_ / "package-key.pem";
    key_.writePrivatePem(pem);
    const platform::Environment env { { "PATH", "/usr/bin:/bin" }, { "DESTDIR", root_.string() } };
    const auto printed = platform::runProcess(
        { .program = PRIVD_SIGN_SCRIPT, .arguments = { pem.string(), "--public-hex" }, .environment = env }, 30s);
    EXPECT_EQ(printed.standardOutput, hex(key_.publicKey()) + "\n") << printed.standardError;
    const fs::path bundle = prefix_ / "share/kovra-desktop/KovraMicPlugin.driver";
    for (const fs::path& made : { prefix_ / "bin/kovra-mictool.sig", prefix_ / "bin/kovra-desktop.sig",
             bundle / "Contents/manifest", bundle / "Contents/manifest.sig" })
        ASSERT_TRUE(fs::remove(made)) << made;
    const auto signedInstall = platform::runProcess({ .program = "cmake",
                                                        .arguments = { "-DSIGNING_KEY=" + pem.string(),
                                                            "-DSIGNER=" PRIVD_SIGN_SCRIPT, "-DCMAKE_INSTALL_PREFIX=/usr",
                                                            "-P", KOVRA_SIGN_INSTALLED },
                                                        .environment = env },
        60s);
    ASSERT_TRUE(signedInstall.status.succeeded()) << signedInstall.standardOutput << signedInstall.standardError;
    EXPECT_EQ(call(prefix_ / "bin/kovra-desktop", R"({"call":"audioDriverStatus"})"),
        R"({"ok":false,"text":"not installed"})"
        "\n");
    const auto installed = mictool(prefix_ / "bin/kovra-mictool", { "install" });
    EXPECT_EQ(installed.status.code, 0) << installed.standardOutput << installed.standardError;
    EXPECT_EQ(mictool(prefix_ / "bin/kovra-mictool", { "status" }).standardOutput, "installed, signature valid\n");
}

// The caller that connects, forks a child keeping the connection and then execs the signed
// client: judged at the connect, it would pass as the signed program while its child (or its own
// words from before the exec) asks. Half the tries stop the daemon until the exec is done, so the
// daemon surely looks at the caller only once it runs the signed file; the rest race freely. Each
// way of asking is tried both ways: the child's words written before the ready line, the parent's
// own from before its exec, and the child's after the ready line.
TEST_F(PrivdDaemon, ACallerThatExecsASignedProgramAfterConnectingIsNeverServed)
{
    const fs::path client = prefix_ / "bin/kovra-desktop";
    ASSERT_NE(call(client, R"({"call":"railStatus"})"), ""); // the daemon runs: its pid is ours to stop
    const pid_t daemon = daemon_->pid();
    int served = 0;
    std::string examples;
    for (int i = 0; i < 200; ++i) {
        const bool stopped = i < 100;
        const char* modes[] = { "child", "early", "child-after-ready" };
        const std::string mode = modes[i % 3];
        const auto got = platform::runProcess(
            { .program = PRIVD_TEST_CLIENT,
                .arguments = { "--race", socket_.string(), client.string(), R"({"call":"railUp"})", mode,
                    std::to_string(stopped ? daemon : 0) } },
            30s);
        ::kill(daemon, SIGCONT); // whatever became of the racer
        if (got.standardOutput.rfind("served", 0) == 0) {
            ++served;
            if (examples.size() < 400)
                examples += mode + (stopped ? " (stopped): " : ": ") + got.standardOutput;
        }
    }
    EXPECT_EQ(served, 0) << examples;
    EXPECT_EQ(readFile(tools_ / "calls").find("wg-quick up"), std::string::npos);
    // The signed program asking for itself still is.
    EXPECT_EQ(call(client, R"({"call":"railUp"})"),
        R"({"ok":true,"text":""})"
        "\n");
}

// In a user and pid namespace of its own a caller may name any pid of it as the writer of its
// words: pid 1 there connects, forks a child and becomes the signed program, and the child writes
// naming pid 1. Half the tries stop the daemon until the exec is done. A signed program started in
// a namespace of its own is refused too, whichever of the two it is.
TEST_F(PrivdDaemon, ACallerInANamespaceOfItsOwnIsNeverServed)
{
    const fs::path client = prefix_ / "bin/kovra-desktop";
    ASSERT_NE(call(client, R"({"call":"railStatus"})"), ""); // the daemon runs: its pid is ours to stop
    const pid_t daemon = daemon_->pid();
    int served = 0;
    int closed = 0;
    std::string examples;
    for (int i = 0; i < 40; ++i) {
        const bool stopped = i % 2 == 0;
        const auto got = platform::runProcess(
            { .program = PRIVD_TEST_CLIENT,
                .arguments = { "--forge", socket_.string(), client.string(), R"({"call":"railUp"})",
                    std::to_string(stopped ? daemon : 0) } },
            30s);
        ::kill(daemon, SIGCONT);
        ASSERT_EQ(got.standardOutput.rfind("no namespace", 0), std::string::npos) << got.standardOutput;
        if (got.standardOutput.rfind("served", 0) == 0) {
            ++served;
            if (examples.size() < 400)
                examples += std::string(stopped ? "(stopped) " : "") + got.standardOutput;
        } else if (got.standardOutput == "closed\n") {
            ++closed;
        }
    }
    EXPECT_EQ(served, 0) << examples;
    EXPECT_EQ(closed, 40);
    struct Case {
        const char* name;
        std::vector<std::string> unshare;
    };
    const Case cases[] = {
        { "user", { "--user", "--map-root-user" } },
        { "pid", { "--pid", "--fork" } },
        { "user and pid", { "--user", "--map-root-user", "--pid", "--fork" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = c.unshare;
        arguments.insert(arguments.end(), { client.string(), socket_.string(), R"({"call":"railUp"})" });
        const auto got
            = platform::runProcess({ .program = "/usr/bin/unshare", .arguments = arguments }, 30s);
        EXPECT_TRUE(got.status.succeeded()) << got.standardError;
        EXPECT_EQ(got.standardOutput, "");
    }
    EXPECT_EQ(readFile(tools_ / "calls").find("wg-quick up"), std::string::npos);
    EXPECT_EQ(call(client, R"({"call":"railUp"})"),
        R"({"ok":true,"text":""})"
        "\n");
}

// A signed program made to print a request onto its connection: kovra-mictool, its output the
// connection and pointed at a helper of the caller's that answers its status with a request
// (here a root-owned one, the only kind it follows), and stopped once it has printed it. Half the
// tries stop the daemon until kovra-mictool runs.
TEST_F(PrivdDaemon, AProgramWhoseOutputIsItsConnectionIsNeverServed)
{
    const fs::path fake = sockets_.path() / "fake-helper.sock";
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, fake.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 16), 0);
    std::atomic<bool> done { false };
    std::atomic<int> asked { 0 };
    std::thread helper([&] {
        while (!done) {
            pollfd p { listening, POLLIN, 0 };
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++asked;
            ucred caller {};
            socklen_t length = sizeof caller;
            // Held by a pidfd, so no later process with its pid is signalled.
            const int held = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &caller, &length) == 0 && caller.pid > 0
                ? static_cast<int>(::syscall(SYS_pidfd_open, caller.pid, 0))
                : -1;
            const auto signal = [held](int number) {
                if (held >= 0)
                    ::syscall(SYS_pidfd_send_signal, held, number, nullptr, 0);
            };
            const std::string words = R"({"ready":true})"
                                      "\n"
                                      R"({"ok":true,"text":"{\"call\":\"railUp\"}"})"
                                      "\n";
            [[maybe_unused]] const auto sent = ::send(fd, words.data(), words.size(), MSG_NOSIGNAL);
            // kovra-mictool closes this connection as it prints the answer: stopped then, it stays
            // what the daemon checked while the daemon reads what it printed.
            char c;
            pollfd q { fd, POLLIN, 0 };
            while (::poll(&q, 1, 5000) > 0 && ::recv(fd, &c, 1, 0) > 0) { }
            signal(SIGSTOP);
            const auto deadline = std::chrono::steady_clock::now() + 1500ms;
            while (readFile(tools_ / "calls").find("wg-quick up") == std::string::npos
                && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            signal(SIGKILL);
            if (held >= 0)
                ::close(held);
            ::close(fd);
        }
    });
    const pid_t daemon = daemon_->pid();
    const fs::path tool = prefix_ / "bin/kovra-mictool";
    for (int i = 0; i < 10; ++i) {
        const bool stopped = i % 2 == 0;
        platform::runProcess({ .program = PRIVD_TEST_CLIENT,
                                 .arguments = { "--stdio", socket_.string(), std::to_string(stopped ? daemon : 0),
                                     tool.string(), "status" },
                                 .environment = platform::Environment { { "PATH", "/usr/bin:/bin" },
                                     { "KOVRA_PRIVD_SOCKET", fake.string() }, { "KOVRA_PRIVD_WAIT_SECONDS", "5" } } },
            30s);
        ::kill(daemon, SIGCONT);
    }
    done = true;
    helper.join();
    ::close(listening);
    EXPECT_EQ(asked, 10); // kovra-mictool was asked, and so printed the request, each time
    EXPECT_EQ(readFile(tools_ / "calls").find("wg-quick up"), std::string::npos) << readFile(tools_ / "calls");
}

// The socket is for the members of the helper's group: whoever else reaches it (here the old
// world-writable socket) is closed at the connect, whatever program it runs.
TEST_F(PrivdDaemon, OnlyRootAndTheGroupsMembersArePastTheConnect)
{
    fs::permissions(socket_, fs::perms(0666));
    const fs::path client = prefix_ / "bin/kovra-desktop";
    const auto asNobody = [&](const std::string& groups) {
        return platform::runProcess({ .program = "/usr/bin/setpriv",
                                        .arguments = { "--reuid=65534", "--regid=65534", groups,
                                            client.string(), socket_.string(), R"({"call":"railUp"})" } },
            30s);
    };
    const auto stranger = asNobody("--clear-groups");
    EXPECT_TRUE(stranger.status.succeeded()) << stranger.standardError;
    EXPECT_EQ(stranger.standardOutput, "");
    EXPECT_EQ(readFile(tools_ / "calls").find("wg-quick up"), std::string::npos);
    const auto member = asNobody("--groups=100"); // "users", the group this daemon was given
    EXPECT_EQ(member.standardOutput,
        R"({"ok":true,"text":""})"
        "\n")
        << member.standardError;
    // As the unit makes it (root's and the group's): kovra-mictool says who may ask.
    fs::permissions(socket_, fs::perms(0660));
    const auto refused
        = platform::runProcess({ .program = "/usr/bin/setpriv",
                                   .arguments = { "--reuid=65534", "--regid=65534", "--clear-groups",
                                       (prefix_ / "bin/kovra-mictool").string(), "status" },
                                   .environment = platform::Environment { { "PATH", "/usr/bin:/bin" },
                                       { "KOVRA_PRIVD_SOCKET", socket_.string() } } },
            30s);
    EXPECT_EQ(refused.status.code, 3);
    EXPECT_NE(refused.standardError.find("Only root and the members of the group kovra may ask it"),
        std::string::npos)
        << refused.standardError;
}

// Each call is polkit's to allow, asked for the calling process itself (its pid, start time and
// uid); a refusal comes back as the call's answer and nothing runs.
TEST_F(PrivdDaemon, EachCallIsAskedOfPolkitForTheCallingProcess)
{
    ASSERT_TRUE(polkit_->restart("com.ostrel.kovradesktop.privd.status"));
    const fs::path client = prefix_ / "bin/kovra-desktop";
    EXPECT_EQ(call(client, R"({"call":"railUp"})"),
        R"({"ok":false,"text":"polkit: uid 0 may not com.ostrel.kovradesktop.privd.rail"})"
        "\n");
    EXPECT_EQ(call(client, R"({"call":"audioDriverUninstall"})"),
        R"({"ok":false,"text":"polkit: uid 0 may not com.ostrel.kovradesktop.privd.audio-driver"})"
        "\n");
    EXPECT_EQ(call(client, R"({"call":"audioDriverStatus"})"),
        R"({"ok":false,"text":"not installed"})"
        "\n");
    EXPECT_FALSE(fs::exists(tools_ / "calls"));
    const std::string asked = polkit_->questions();
    EXPECT_NE(asked.find("com.ostrel.kovradesktop.privd.rail pid="), std::string::npos) << asked;
    EXPECT_NE(asked.find(" uid=0 flags=1\n"), std::string::npos) << asked;
    // The stand-in, like polkit, answers only for a running process with that start time: every
    // question named one.
    EXPECT_EQ(asked.find("start-time=0 "), std::string::npos) << asked;
    // No polkit at all: nothing is served.
    polkit_->stop();
    const std::string unreachable = call(client, R"({"call":"railUp"})");
    EXPECT_EQ(unreachable.rfind(R"({"ok":false,"text":"cannot ask polkit: )", 0), 0u) << unreachable;
}

// A polkit that leaves one caller's questions unanswered (a dialog nobody answers): that caller
// has at most four waiting, each dropped at its limit (and withdrawn from polkit), the rest are
// answered at once (or, while it has 16 calls open, turned away at the connect), and the next
// caller is asked and served as ever (the bus lets one connection wait for 128 replies; one
// caller's 150 questions once used them all up).
TEST_F(PrivdDaemon, OneCallersUnansweredQuestionsLeaveTheNextServed)
{
    ASSERT_TRUE(polkit_->restart({}, 65534));
    fs::permissions(socket_, fs::perms(0666));
    const fs::path client = prefix_ / "bin/kovra-desktop";
    const fs::path out = root_ / "flood.out";
    auto flood = platform::ChildProcess::start({ .program = "/usr/bin/setpriv",
        .arguments = { "--reuid=65534", "--regid=65534", "--groups=100", client.string(), "--flood",
            socket_.string(), R"({"call":"railUp"})", "150" },
        .outputFile = out });
    const std::string waiting = R"({"ok":false,"text":"polkit: uid 65534 has 4 questions waiting for an answer already"})";
    const auto count = [](const std::string& text, const std::string& line) {
        std::size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    };
    const std::string busy = R"({"ok":false,"text":"uid 65534 has 16 calls open already; try again when one has ended"})";
    const auto atOnce = [&](const std::string& text) { return count(text, waiting) + count(text, busy); };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (atOnce(readFile(out)) < 146 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(readFile(out).find("asked 150\n"), std::string::npos) << readFile(out);
    EXPECT_EQ(atOnce(readFile(out)), 146u) << readFile(out);
    EXPECT_EQ(call(client, R"({"call":"railUp"})"),
        R"({"ok":true,"text":""})"
        "\n");
    ASSERT_TRUE(flood->waitFor(120s));
    const std::string replies = readFile(out);
    EXPECT_EQ(count(replies, R"({"ok":false,"text":"polkit: no answer within 30 s"})"), 4u) << replies;
    EXPECT_EQ(atOnce(replies), 146u);
    const std::string asked = polkit_->questions();
    EXPECT_EQ(count(asked, " uid=65534 "), 4u) << asked;
    // Each was withdrawn as it was given up (the stand-in notes it as it takes the call).
    const auto withdrawn = std::chrono::steady_clock::now() + 10s;
    while (count(polkit_->questions(), "cancel kovra-privd-") < 4 && std::chrono::steady_clock::now() < withdrawn)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(count(polkit_->questions(), "cancel kovra-privd-"), 4u) << polkit_->questions();
}

TEST(Mictool, NoAnswerWithinItsWaitExitsThree)
{
    if (!isRoot())
        GTEST_SKIP() << "kovra-mictool follows KOVRA_PRIVD_SOCKET only to root's sockets: run as root";
    // A helper that takes the call and never answers: the tool's wait ends it (60 s unless
    // KOVRA_PRIVD_WAIT_SECONDS sets another; the message names the wait that ran out).
    test::RootOnlyDir dir;
    const std::string path = (dir.path() / "silent.sock").string();
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 4), 0);
    const auto got = platform::runProcess(
        { .program = KOVRA_MICTOOL,
            .arguments = { "status" },
            .environment = platform::Environment { { "PATH", "/usr/bin:/bin" },
                { "KOVRA_PRIVD_SOCKET", path }, { "KOVRA_PRIVD_WAIT_SECONDS", "2" } } },
        30s);
    ::close(listening);
    EXPECT_EQ(got.status.code, 3);
    EXPECT_EQ(got.standardOutput, "");
    EXPECT_EQ(got.standardError, "no answer from the Kovra background helper within 2 seconds\n");
}

// What kovra-mictool says when no helper answers: what is missing and the one thing to do, never
// the socket library's words; and a socket is asked only when it is there, root's, in folders no
// one else may write: not one that is missing (whoever comes first may make it), nor one in a
// sticky world-writable folder such as /tmp (a name there falls free for anyone when its owner
// removes it), nor one in another user's or an open folder (its answers would be printed by a
// program the helper trusts).
TEST(Mictool, SaysWhatIsMissingAndAsksNoSocketButRoots)
{
    if (!isRoot())
        GTEST_SKIP() << "the sockets' folders must be root's: run as root";
    test::RootOnlyDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path root = dir.path();
    const auto bound = [](const fs::path& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        return fd;
    };
    // Nothing listens on a socket whose listener is gone.
    ::close(bound(root / "stopped.sock"));
    fs::create_directories(root / "theirs");
    const int theirs = bound(root / "theirs/rail.sock");
    ASSERT_EQ(::chown((root / "theirs").c_str(), 65534, 65534), 0);
    fs::create_directories(root / "open");
    const int open = bound(root / "open/rail.sock");
    fs::permissions(root / "open", fs::perms(0777));
    fs::create_directories(root / "sticky");
    const int sticky = bound(root / "sticky/rail.sock");
    fs::permissions(root / "sticky", fs::perms(01777));
    const int owned = bound(root / "owned.sock");
    ASSERT_EQ(::lchown((root / "owned.sock").c_str(), 65534, 65534), 0);
    const fs::path inTmp = "/tmp/kovra-mictool-" + std::to_string(::getpid()) + ".sock";
    fs::remove(inTmp);
    const int tmp = bound(inTmp);
    const auto refusal = [](const fs::path& socket) {
        return "kovra-mictool: KOVRA_PRIVD_SOCKET names " + socket.string()
            + ", which is not there or someone other than root may change; not asking it\n";
    };
    struct Case {
        const char* name;
        fs::path socket;
        std::string says;
    };
    const Case cases[] = {
        { "missing", root / "none.sock", refusal(root / "none.sock") },
        { "stopped", root / "stopped.sock",
            "cannot reach the Kovra background helper at " + (root / "stopped.sock").string() + "\nNothing listens on "
                + (root / "stopped.sock").string()
                + " (kovra-privd.socket was stopped).\nStart it again: sudo systemctl restart kovra-privd.socket\n" },
        { "another's folder", root / "theirs/rail.sock", refusal(root / "theirs/rail.sock") },
        { "an open folder", root / "open/rail.sock", refusal(root / "open/rail.sock") },
        { "a sticky open folder", root / "sticky/rail.sock", refusal(root / "sticky/rail.sock") },
        { "in /tmp", inTmp, refusal(inTmp) },
        { "another's socket", root / "owned.sock", refusal(root / "owned.sock") },
        { "not normal", root / "open/../theirs/rail.sock", refusal(root / "open/../theirs/rail.sock") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = platform::runProcess({ .program = KOVRA_MICTOOL,
                                                  .arguments = { "status" },
                                                  .environment = platform::Environment { { "PATH", "/usr/bin:/bin" },
                                                      { "KOVRA_PRIVD_SOCKET", c.socket.string() },
                                                      { "KOVRA_PRIVD_WAIT_SECONDS", "5" } } },
            30s);
        EXPECT_EQ(got.status.code, 3);
        EXPECT_EQ(got.standardOutput, "");
        EXPECT_EQ(got.standardError, c.says);
    }
    // No foreign socket was connected to.
    for (const int fd : { theirs, open, sticky, owned, tmp }) {
        pollfd p { fd, POLLIN, 0 };
        EXPECT_EQ(::poll(&p, 1, 0), 0);
        ::close(fd);
    }
    fs::remove(inTmp);
    // The package's own socket missing (on a computer without the package): what to enable.
    if (!fs::exists("/run/kovra-privd/rail.sock")) {
        const auto got = platform::runProcess({ .program = KOVRA_MICTOOL,
                                                  .arguments = { "status" },
                                                  .environment = platform::Environment { { "PATH", "/usr/bin:/bin" } } },
            30s);
        EXPECT_EQ(got.status.code, 3);
        EXPECT_EQ(got.standardError,
            "cannot reach the Kovra background helper at /run/kovra-privd/rail.sock\nThe Kovra background helper "
            "is not set up: its socket /run/kovra-privd/rail.sock is missing (kovra-privd.socket is not "
            "running).\nStart it: sudo systemctl enable --now kovra-privd.socket\n");
    }
}

// wg-quick's own reading of a configuration (its "strip" command prints what it leaves to wg,
// running nothing): a line it takes for a hook is one kovra-privd refuses, however it is spelt.
TEST(PrivdTunnel, EveryLineWgQuickTakesForAHookIsRefused)
{
    if (!isRoot())
        GTEST_SKIP() << "wg-quick runs only as root";
    if (!fs::exists("/usr/bin/wg-quick"))
        GTEST_SKIP() << "wireguard-tools is not installed";
    QTemporaryDir dir;
    const fs::path config = fs::path(dir.path().toStdString()) / "wg0.conf";
    struct Case {
        const char* name;
        std::string line;
        bool hook; // to wg-quick
        std::string refusal; // empty: none
    };
    const std::string runs = "its configuration runs commands (";
    const Case cases[] = {
        { "vertical tab", "\vPreUp = touch /tmp/marker", true, "its configuration holds a control character (byte 11)" },
        { "form feed", "PreUp\f= touch /tmp/marker", true, "its configuration holds a control character (byte 12)" },
        { "nul", std::string("Pre") + '\0' + "Up = touch /tmp/marker", true,
            "its configuration holds a control character (byte 0)" },
        { "escape", "PreUp\x1b= touch /tmp/marker", false, "its configuration holds a control character (byte 27)" },
        { "carriage return", "PostUp\r= touch /tmp/marker", true, runs + "PostUp)" },
        { "plain", "PreUp = touch /tmp/marker", true, runs + "PreUp)" },
        { "lower case, tabs", "\tpredown\t=\ttouch /tmp/marker", true, runs + "predown)" },
        { "commented", "# PostDown = touch /tmp/marker", false, "" },
        { "two words", "Pre Up = touch /tmp/marker", false, "" },
        { "a key of wg's", "PresharedKey = touch /tmp/marker", false, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = "[Interface]\nPrivateKey = x\n" + c.line + "\nListenPort = 51820\n";
        writeFile(config, text, fs::perms(0600));
        const auto stripped = platform::runProcess({ .program = "/usr/bin/wg-quick",
                                                       .arguments = { "strip", config.string() },
                                                       .environment = platform::Environment { { "PATH", "/usr/bin:/bin" } } },
            30s);
        ASSERT_TRUE(stripped.status.succeeded()) << stripped.standardError;
        ASSERT_NE(stripped.standardOutput.find("ListenPort"), std::string::npos) << stripped.standardOutput;
        // What wg-quick keeps of the line goes to wg; a hook it takes for its own.
        EXPECT_EQ(stripped.standardOutput.find("touch /tmp/marker") == std::string::npos, c.hook)
            << stripped.standardOutput;
        EXPECT_EQ(privd::refuseConfigText(text), c.refusal);
    }
}

TEST(PrivdUnits, VerifyForTheInstallPrefix)
{
    if (!fs::exists("/usr/bin/systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed";
    QTemporaryDir dir;
    const fs::path prefix = fs::path(dir.path().toStdString()) / "usr";
    const auto written = platform::runProcess(
        { .program = "cmake",
            .arguments = { "-DCMAKE_INSTALL_PREFIX=" + prefix.string(), "-DUNIT_SOURCE=" PRIVD_UNIT_SOURCE,
                "-DLIBEXEC=libexec", "-P", PRIVD_UNIT_SOURCE "/install_units.cmake" } },
        60s);
    ASSERT_TRUE(written.status.succeeded()) << written.standardError;
    fs::create_directories(prefix / "libexec");
    fs::copy_file(KOVRA_PRIVD, prefix / "libexec/kovra-privd");
    const fs::path units = prefix / "lib/systemd/system";
    // The socket is root's and the group's, no one else's.
    const std::string socketUnit = readFile(units / "kovra-privd.socket");
    for (const char* line : { "\nSocketUser=root\n", "\nSocketGroup=kovra\n", "\nSocketMode=0660\n" })
        EXPECT_NE(socketUnit.find(line), std::string::npos) << line;
    EXPECT_NE(readFile(units / "kovra-privd.service")
                  .find("ExecStart=" + prefix.string() + "/libexec/kovra-privd --prefix " + prefix.string()),
        std::string::npos);
    const auto verified
        = platform::runProcess({ .program = "systemd-analyze",
                                   .arguments = { "verify", (units / "kovra-privd.socket").string(),
                                       (units / "kovra-privd.service").string() } },
            60s);
    EXPECT_TRUE(verified.status.succeeded()) << verified.standardOutput << verified.standardError;
}

// The package's maintainer scripts, with systemctl and systemd-sysusers stand-ins that note their
// command lines: installing makes the group and enables the socket (starting it where systemd
// runs), removing disables it, and an install into another root leaves both to that system.
TEST(PrivdPackage, InstallingEnablesTheSocketAndRemovingDisablesIt)
{
    QTemporaryDir dir;
    const fs::path tools = dir.path().toStdString();
    const std::string noter = "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> \"$(dirname \"$0\")/calls\"\n";
    for (const char* tool : { "systemctl", "systemd-sysusers" })
        writeFile(tools / tool, noter, fs::perms(0755));
    const bool systemdRuns = fs::is_directory("/run/systemd/system");
    struct Case {
        const char* script;
        const char* argument;
        bool otherRoot;
        std::string calls;
    };
    const Case cases[] = {
        { "postinst", "configure", false,
            "systemd-sysusers kovra-desktop.conf\n"
                + std::string(systemdRuns ? "systemctl daemon-reload\n" : "") + "systemctl enable kovra-privd.socket\n"
                + (systemdRuns ? "systemctl stop kovra-privd.service\nsystemctl restart kovra-privd.socket\n" : "") },
        { "postinst", "configure", true, "" },
        { "prerm", "remove", false,
            std::string(systemdRuns ? "systemctl stop kovra-privd.socket kovra-privd.service\n" : "")
                + "systemctl disable kovra-privd.socket\n" },
        { "prerm", "upgrade", false, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.script) + " " + c.argument + (c.otherRoot ? " (another root)" : ""));
        fs::remove(tools / "calls");
        platform::Environment env { { "PATH", tools.string() + ":/usr/bin:/bin" } };
        if (c.otherRoot)
            env["DPKG_ROOT"] = (tools / "root").string();
        const auto got = platform::runProcess({ .program = "/bin/sh",
                                                  .arguments = { PRIVD_UNIT_SOURCE "/" + std::string(c.script), c.argument },
                                                  .environment = env },
            30s);
        EXPECT_TRUE(got.status.succeeded()) << got.standardError;
        EXPECT_EQ(readFile(tools / "calls"), c.calls);
    }
}

// A peer is held by a pidfd: once it is gone it is named as gone, not as an unreadable file, and
// nothing is read from a later process with its pid; the start time is read past any name.
TEST(PrivdPeerCheck, APeerThatIsGoneOrNoneIsRefusedForThat)
{
    int holding[2];
    ASSERT_EQ(::pipe(holding), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c;
        ::close(holding[1]);
        [[maybe_unused]] auto got = ::read(holding[0], &c, 1);
        ::_exit(0);
    }
    ::close(holding[0]);
    const auto process = platform::PeerProcess::ofPid(child);
    ASSERT_TRUE(process);
    EXPECT_TRUE(process->sameAsTaken());
    EXPECT_NE(process->startTime(), 0u);
    privd::PeerPolicy policy;
    policy.prefix = "/usr";
    policy.key = std::string(32, 'k');
    policy.group = 100;
    platform::XpcPeer peer;
    peer.pid = child;
    peer.uid = 65534;
    peer.gid = 65534;
    peer.process = process;
    peer.endpoint = 1; // no socket of the child's
    EXPECT_EQ(privd::refusePeer(peer, policy), "uid 65534 is not in the group kovra");
    peer.groups = { 100 };
    EXPECT_EQ(privd::refusePeer(peer, policy).rfind("the peer is not an installed", 0), 0u);
    ::close(holding[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(process->sameAsTaken());
    EXPECT_EQ(process->openExecutable(), -1);
    EXPECT_EQ(process->executablePath(), "");
    EXPECT_EQ(platform::PeerProcess::ofPid(child), nullptr);
    EXPECT_EQ(privd::refusePeer(peer, policy), "the peer went away");
    EXPECT_EQ(privd::refusePeer(platform::XpcPeer {}, policy), "no peer process");
    EXPECT_EQ(platform::startTimeOfStatLine("7 (a) b) S 1 7 7 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 4242 0"),
        4242u);
    EXPECT_EQ(platform::startTimeOfStatLine("7 (short) S 1"), 0u);
}
