#include "engine/publisher/stack_sample.h"

#include "engine/admission/session_admission.h"
#include "platform/process_runner.h"

#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kovra {

namespace {

std::string sampleFileName(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string appImageName()
{
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return "kovra";
    return sampleFileName(std::string(buffer, size_t(n)));
}

std::string procMaps(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

MainStackSample& MainStackSample::shared()
{
    static MainStackSample sample;
    return sample;
}

std::optional<std::filesystem::path> MainStackSample::privateFolder(const std::filesystem::path& parent)
{
    const auto folder = parent / ("kovra-stacks-" + std::to_string(::getuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    struct stat st { };
    // lstat: a symbolic link planted under our name is refused, not followed.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()
        || (st.st_mode & 0077) != 0)
        return std::nullopt;
    return folder;
}

int MainStackSample::createReport(const std::filesystem::path& path)
{
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

std::vector<MainStackSample::Frame> MainStackSample::mainThreadFrames(
    const std::string& report, const std::string& maps)
{
    struct Mapping {
        uint64_t start = 0, end = 0;
        std::string image;
    };
    std::vector<Mapping> mappings;
    {
        std::istringstream mapLines(maps);
        std::string line;
        while (std::getline(mapLines, line)) {
            std::istringstream fields(line);
            std::string range, perms, offset, dev, inode, path;
            fields >> range >> perms >> offset >> dev >> inode >> path;
            const auto dash = range.find('-');
            if (dash == std::string::npos || path.empty() || path[0] != '/')
                continue;
            try {
                mappings.push_back({ std::stoull(range.substr(0, dash), nullptr, 16),
                    std::stoull(range.substr(dash + 1), nullptr, 16), sampleFileName(path) });
            } catch (const std::exception&) {
            }
        }
    }
    // gdb's "bt" of thread 1 (the main thread), innermost first:
    //   #3  0x000055d0 in Publisher::run (this=0x1) at publisher.cpp:10
    //   #4  0x00007f12 in g_main_context_iteration () from /lib/libglib-2.0.so.0
    static const std::regex frameLine(
        R"(^#\d+\s+(?:(0x[0-9a-fA-F]+) in )?(.+?) \(.*?\)(?: from (\S+)| at \S+)?\s*$)");
    std::vector<Frame> inner;
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, frameLine))
            continue;
        Frame f;
        f.count = 1;
        f.name = m[2].str();
        f.image = m[3].matched ? sampleFileName(m[3].str()) : "?";
        if (m[1].matched) {
            const uint64_t pc = std::stoull(m[1].str(), nullptr, 16);
            for (const auto& mapping : mappings)
                if (pc >= mapping.start && pc < mapping.end)
                    f.image = mapping.image;
        }
        inner.push_back(std::move(f));
    }
    return { inner.rbegin(), inner.rend() };
}

std::string MainStackSample::describeMainThread(const std::vector<Frame>& frames, const std::string& appImage)
{
    if (frames.empty() || frames.front().count <= 0)
        return "no main-thread frames in the report";
    const double total = double(frames.front().count);
    std::vector<Frame> hot;
    for (const auto& f : frames)
        if (double(f.count) >= 0.9 * total)
            hot.push_back(f);
    const Frame deepest = hot.back();
    const auto pct = static_cast<int64_t>(std::llround(double(deepest.count) / total * 100.0));
    std::optional<size_t> k;
    for (size_t i = 0; i < hot.size(); ++i)
        if (hot[i].image == appImage)
            k = i;
    if (!k)
        return "main spent " + std::to_string(pct) + "% of 1s in " + deepest.name + " (" + deepest.image
            + "), with no frame of " + appImage + " on that path";
    std::vector<std::string> own;
    for (size_t i = 0; i <= *k; ++i)
        if (hot[i].image == appImage && hot[i].name.rfind("<", 0) != 0)
            own.push_back(hot[i].name);
    if (own.size() > 4)
        own.erase(own.begin(), own.end() - 4);
    std::string joined;
    for (size_t i = 0; i < own.size(); ++i)
        joined += (i ? " > " : "") + own[i];
    std::string out = "main held " + std::to_string(pct) + "% of 1s in " + joined;
    std::optional<Frame> next;
    if (*k + 1 < hot.size())
        next = hot[*k + 1];
    if (next)
        out += " -> " + next->name + " (" + next->image + ")";
    if (!(next && deepest == *next) && deepest.image != appImage)
        out += " ... " + deepest.name;
    return out;
}

void MainStackSample::captureIfDue(const std::string& reason, std::function<void(const std::string&)> log)
{
    const double now = uptimeNow();
    {
        std::lock_guard guard(lock_);
        if (running_ || (lastAt_ && now - *lastAt_ < minGap))
            return;
        running_ = true;
        lastAt_ = now;
    }
    std::thread([this, reason, log = std::move(log)] {
        const std::string head = "main stack sample (" + reason + "): ";
        const auto pid = ::getpid();
        const std::string appImage = appImageName();
        const auto folder = privateFolder(std::filesystem::temp_directory_path());
        const auto epoch = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
                               .count();
        std::optional<std::filesystem::path> report;
        if (folder)
            report = *folder
                / ("kovra-main-stuck-" + std::to_string(pid) + "-" + std::to_string(epoch) + ".txt");
        const int fd = report ? createReport(*report) : -1;
        if (fd < 0) {
            log(head + "no private place for the report; not sampled");
        } else {
            platform::ProcessSpec gdbRun;
            gdbRun.program = "gdb";
            // No shell: the arguments go to gdb as they are.
            gdbRun.arguments = { "-nx", "-batch", "-p", std::to_string(pid), "-ex", "thread 1", "-ex", "bt" };
            try {
                const auto result = platform::runProcess(gdbRun, std::chrono::seconds(20), 1 << 20);
                const std::string& text = result.standardOutput;
                ssize_t written = 0;
                for (size_t at = 0; at < text.size(); at += size_t(written)) {
                    written = ::write(fd, text.data() + at, text.size() - at);
                    if (written <= 0)
                        break;
                }
                if (result.timedOut)
                    log(head + "gdb took over 20s; stopped it");
                else
                    log(head + describeMainThread(mainThreadFrames(text, procMaps(pid)), appImage)
                        + " [full report: " + report->string() + "]");
            } catch (const std::exception& e) {
                log(head + "gdb did not start (" + e.what() + ")");
            }
            ::close(fd);
        }
        std::lock_guard guard(lock_);
        running_ = false;
    }).detach();
}

} // namespace kovra
