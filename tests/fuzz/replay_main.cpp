// The corpus replay of the ordinary build: runs one fuzz target's entry point over every file of
// the folders (or files) named, so the test suite replays each corpus and every past finding
// without clang. Usage: kovra-fuzz-replay <target> <file or folder>...
#include "replay_targets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

int replayFile(kovra::fuzz::Entry entry, const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 1;
    }
    const std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    entry(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <target> <file or folder>...\n", argv[0]);
        return 2;
    }
    const kovra::fuzz::Entry entry = kovra::fuzz::entryNamed(argv[1]);
    if (!entry) {
        std::fprintf(stderr, "no fuzz target named %s\n", argv[1]);
        return 2;
    }
    int failures = 0;
    size_t replayed = 0;
    for (int i = 2; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) {
            std::vector<std::filesystem::path> files;
            for (const auto& item : std::filesystem::directory_iterator(path))
                if (item.is_regular_file())
                    files.push_back(item.path());
            std::sort(files.begin(), files.end());
            for (const auto& file : files) {
                failures += replayFile(entry, file);
                ++replayed;
            }
        } else {
            failures += replayFile(entry, path);
            ++replayed;
        }
    }
    std::printf("%s: replayed %zu inputs\n", argv[1], replayed);
    if (replayed == 0) {
        std::fprintf(stderr, "%s: nothing to replay\n", argv[1]);
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
