// A temporary folder for a helper's socket that kovra-mictool and the app's "rail.helperSocket"
// follow: made under /run, whose folders only root may write (under /tmp anyone could have taken
// the name first). For tests run as root.
#pragma once

#include <QTemporaryDir>

#include <filesystem>

namespace kovra::test {

class RootOnlyDir {
public:
    RootOnlyDir()
    {
        if (isValid())
            std::filesystem::permissions(path(), std::filesystem::perms(0755));
    }
    bool isValid() const { return dir_.isValid(); }
    std::filesystem::path path() const { return dir_.path().toStdString(); }

private:
    QTemporaryDir dir_ { "/run/kovra-test-XXXXXX" };
};

} // namespace kovra::test
