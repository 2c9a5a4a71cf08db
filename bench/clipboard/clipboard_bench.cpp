// Times the clipboard bridge both ways on a private Xvfb with xclip as the other X client:
// a 1 MB text and a 20 MB PNG copied on the host until their packets are out, and the same
// pushed by a viewer until another client has read them back.
#include "engine/input/clipboard_fidelity.h"
#include "engine/input/clipboard_image_fit.h"
#include "engine/input/clipboard_messages.h"
#include "engine/input/clipboard_rules.h"
#include "engine/input/clipboard_text.h"
#include "engine/input/clipboard_verbs.h"
#include "engine/input/clipboard_watch.h"
#include "xvfb_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>

using namespace kovra;
using nlohmann::json;

namespace {

std::string noisyPng(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(3);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            line[x] = random.generate() | 0xff000000u;
        }
    }
    return *ClipImageFit::encode(image, 72.0);
}

std::string megabyteOfText()
{
    std::string text;
    const std::string line = "The quick brown fox jumps over the lazy dog \xc3\xa9\xe2\x9c\x93 0123456789\n";
    while (text.size() + line.size() <= 1'000'000) {
        text += line;
    }
    return text + std::string(1'000'000 - text.size(), '.');
}

struct Bridge {
    PasteFidelity notes;
    RemoteClipboard guard { notes };
    std::mutex mutex;
    std::vector<json> packets;
    ClipboardWatch watch { platform::systemPasteboard(), guard,
        ClipboardWatch::Options { {}, [](std::string_view) {}, {} } };
    ClipboardVerbs verbs { watch,
        [](std::string_view line) { std::printf("  log: %.*s\n", int(line.size()), line.data()); } };

    Bridge()
    {
        notes.setSink([](const std::string&) {});
        watch.addPacketSink([this](const json& m) {
            std::lock_guard lock(mutex);
            packets.push_back(m);
        });
    }

    // Polls continuously until a text or a whole image has gone out; answers it.
    std::optional<std::string> waitForContent(bool image, int limitMs)
    {
        QElapsedTimer timer;
        timer.start();
        ClipChunkAssembler assembler;
        while (timer.elapsed() < limitMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            watch.tickOnMain();
            std::vector<json> taken;
            {
                std::lock_guard lock(mutex);
                taken.swap(packets);
            }
            for (const auto& p : taken) {
                if (!image && p["t"] == "clip" && p.contains("s")) {
                    return p["s"].get<std::string>();
                }
                if (image && p["t"] == "clip" && p.contains("png")) {
                    return ClipBase64::decode(p["png"].get<std::string>());
                }
                if (image && p["t"] == "chunk") {
                    const auto r = assembler.feed(p["id"], p["i"], p["n"], p["b64"]);
                    if (r.kind == ClipChunkAssembler::FeedResult::Kind::complete) {
                        return ClipBase64::decode(r.value);
                    }
                }
            }
            QThread::msleep(1);
        }
        return std::nullopt;
    }
};

std::unique_ptr<QProcess> serve(const QStringList& args, const std::string& content)
{
    auto process = std::make_unique<QProcess>();
    process->start(QStringLiteral("xclip"), QStringList { "-quiet", "-selection", "clipboard", "-i" } + args);
    process->waitForStarted(5000);
    process->write(content.data(), qint64(content.size()));
    process->closeWriteChannel();
    return process;
}

std::optional<std::string> readBack(const QStringList& args)
{
    QProcess process;
    process.start(QStringLiteral("xclip"), QStringList { "-selection", "clipboard", "-o" } + args);
    QElapsedTimer timer;
    timer.start();
    while (process.state() != QProcess::NotRunning && timer.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        process.waitForFinished(1);
    }
    if (process.state() != QProcess::NotRunning || process.exitCode() != 0) {
        return std::nullopt;
    }
    const QByteArray out = process.readAllStandardOutput();
    return std::string(out.constData(), size_t(out.size()));
}

void report(const char* what, qint64 ms, bool ok, const std::string& detail)
{
    std::printf(
        "%-44s %6lld ms  %s  %s\n", what, static_cast<long long>(ms), ok ? "ok" : "FAILED", detail.c_str());
    std::fflush(stdout);
}

int run()
{
    Bridge bridge;
    const std::string text = megabyteOfText();
    std::printf("preparing a 20 MB PNG...\n");
    const std::string png = noisyPng(2600, 2600);
    std::printf("text %zu bytes, png %zu bytes\n\n", text.size(), png.size());
    QElapsedTimer timer;

    // Host to viewer: another client copies; the watch polls until the packets are out.
    timer.start();
    auto owner = serve({}, text);
    auto sent = bridge.waitForContent(false, 60000);
    const std::string expectedText = clipboard_text::leadingCharacters(text, 60000) + "\n…(truncated)";
    report("host -> viewer, 1 MB text (cut to 60000)", timer.elapsed(), sent && *sent == expectedText,
        sent ? std::to_string(sent->size()) + " bytes sent" : "nothing sent");

    timer.restart();
    auto imageOwner = serve({ "-t", "image/png" }, png);
    auto sentImage = bridge.waitForContent(true, 120000);
    const auto sentSize
        = sentImage ? QImage::fromData(QByteArray::fromStdString(*sentImage)).size() : QSize();
    report("host -> viewer, 20 MB PNG (down-sized)", timer.elapsed(),
        sentImage && sentImage->size() <= 2'000'000,
        sentImage ? std::to_string(sentImage->size()) + " bytes, " + std::to_string(sentSize.width()) + "x"
                + std::to_string(sentSize.height())
                  : "nothing sent");

    // Viewer to host: the push is written, then another client reads the selection back.
    timer.restart();
    bridge.verbs.handle(ClipMessages::text(text), "bench-viewer");
    const qint64 written = timer.elapsed();
    auto back = readBack({});
    report("viewer -> host, 1 MB text", timer.elapsed(), back && *back == text,
        "written in " + std::to_string(written) + " ms, read back " + std::to_string(back ? back->size() : 0)
            + " bytes");

    // The viewer fits a 20 MB image under the 2 MB cap before sending it (the host refuses more).
    timer.restart();
    const auto fitted = ClipImageFit::fit(png, ClipDecision::maxImageBytes);
    const qint64 fitMs = timer.elapsed();
    std::size_t parts = 0;
    if (fitted) {
        for (const auto& part : ClipMessages::image(fitted->png, ClipMessages::newChunkId())) {
            bridge.verbs.handle(part, "bench-viewer");
            ++parts;
        }
    }
    const qint64 pushed = timer.elapsed();
    auto backImage = readBack({ "-t", "image/png" });
    report("viewer -> host, 20 MB PNG (fitted, chunked)", timer.elapsed(), fitted && backImage == fitted->png,
        "fit " + std::to_string(fitMs) + " ms, " + std::to_string(parts) + " chunks written by "
            + std::to_string(pushed) + " ms, " + std::to_string(backImage ? backImage->size() : 0)
            + " bytes read back");

    // Refused as it stands: a raw 20 MB image is over the cap.
    const auto raw = ClipDecision::decide(ClipBase64::encode(png), std::nullopt, ClipDecision::maxImageBytes);
    std::printf(
        "raw 20 MB push: %s\n", raw.kind == ClipPayload::Kind::rejected ? raw.value.c_str() : "accepted?!");

    for (auto* process : { owner.get(), imageOwner.get() }) {
        process->kill();
        process->waitForFinished(5000);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    kovra::test::XvfbServer xvfb(640, 480);
    if (!xvfb.ok()) {
        std::fprintf(stderr, "clipboard_bench: Xvfb did not start\n");
        return 2;
    }
    qputenv("DISPLAY", QByteArray::fromStdString(xvfb.display()));
    qputenv("QT_QPA_PLATFORM", "xcb");
    int result = 0;
    {
        QGuiApplication app(argc, argv);
        result = run();
    }
    return result;
}
