#include "app/update/install_location.h"

#include "app/update/bundle_info.h"

#include <filesystem>
#include <unistd.h>

namespace kovra::update {

namespace {

bool strictlyBelow(const std::string& path, const std::string& root)
{
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0
        && path.find_first_not_of('/', root.size()) != std::string::npos;
}

} // namespace

bool installsInPlace(const InstallFacts& facts)
{
    if (facts.bundle.empty() || facts.bundle.front() != '/' || !facts.writable || facts.insideAnotherBundle)
        return false;
    if (facts.bundle.find("/../") != std::string::npos || facts.bundle.find("/./") != std::string::npos)
        return false;
    const bool underHome = !facts.home.empty() && facts.home.front() == '/'
        && strictlyBelow(facts.bundle, facts.home + "/.local/opt/");
    return underHome || strictlyBelow(facts.bundle, "/opt/");
}

InstallFacts installFacts(const std::string& bundle, const std::string& home)
{
    namespace fs = std::filesystem;
    InstallFacts facts;
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(bundle, error), error);
    facts.bundle = error ? std::string() : resolved.string();
    while (facts.bundle.size() > 1 && facts.bundle.back() == '/')
        facts.bundle.pop_back();
    const fs::path homeResolved = fs::weakly_canonical(home, error);
    facts.home = error ? home : homeResolved.string();
    facts.writable = !facts.bundle.empty() && ::access(facts.bundle.c_str(), W_OK) == 0
        && ::access(resolved.parent_path().c_str(), W_OK) == 0;
    for (fs::path above = resolved.parent_path(); !above.empty() && above != above.root_path();
         above = above.parent_path()) {
        if (fs::exists(above / kBundleInfoPath, error)) {
            facts.insideAnotherBundle = true;
            break;
        }
    }
    return facts;
}

} // namespace kovra::update
