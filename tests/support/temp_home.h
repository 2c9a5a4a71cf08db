// Points HOME and the XDG folders at a fresh temporary folder for one test.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace kovra::test {

/// While alive, HOME and XDG_{CONFIG,DATA,STATE,CACHE,RUNTIME}_HOME/DIR point into a
/// temporary folder (the XDG ones at folders other than HOME's defaults, such as ~/.config); the previous
/// values come back on destruction. Its settings point the cloud services ("cloud.pairingBase" and the
/// others) at a closed loopback port, and the app's listeners of fixed default ports (the media server, the
/// gateway, the cable ports, the agent hook) at free loopback ports, apart from those of every other home
/// alive in the process.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    QString path() const { return dir_.path(); }

    /// Gives the listeners of fixed default ports back the product's own defaults (7880, 7883,
    /// 7890, 7891), for a case whose programs run in network namespaces of its own, where those
    /// are the road a person's computers take.
    void useProductPorts() const;

private:
    QTemporaryDir dir_;
    std::map<QByteArray, std::optional<QByteArray>> saved_;
    std::vector<uint16_t> ports_; // its listener ports, apart from every other live home's
};

/// For a test program's main, before anything reads the environment: HOME and the XDG
/// config, data, state, cache and runtime folders point into one temporary folder for the whole
/// process (removed at exit), so no test reads or writes the real home's settings and no two test
/// programs share an instance lock or a socket; its listener ports are pinned as a TempHome's. A
/// person's session bus and sound server stay reachable. A TempHome still moves them for its own
/// span and gives them back. GStreamer keeps one registry for the build's tests
/// (GST_REGISTRY, unless set), so a fresh cache folder does not mean a plug-in scan per program.
void useTemporaryHomeForTheProcess();

} // namespace kovra::test
