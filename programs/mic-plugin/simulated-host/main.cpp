// kovra-mic-plugin-simulated-host: loads the "Kovra Mic" plug-in into the simulated audio server (no
// Linux sound server loads it), prints the device as apps would list it, runs writer and reader
// threads with rate changes through its loopback and prints the plug-in's counters. Exit 0 when
// every frame read was silence or what was written for its sample time.
#include "simulated-host/simulated_audio_server.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    const std::string path = argc > 1 ? argv[1] : KOVRA_MIC_PLUGIN_FILE;
    std::string error;
    auto server = kovra::micplugin::SimulatedAudioServer::load(path, &error);
    if (!server) {
        std::fprintf(stderr, "kovra-mic-plugin-simulated-host: %s\n", error.c_str());
        return 2;
    }
    std::printf("device: %s (%s), %.0f Hz\n",
        server->text(kKovraHalObjectDevice, kKovraHalPropertyName).value_or("?").c_str(),
        server->text(kKovraHalObjectDevice, kKovraHalDevicePropertyDeviceUID).value_or("?").c_str(),
        server->f64(kKovraHalObjectDevice, kKovraHalDevicePropertyNominalSampleRate).value_or(0));
    kovra::micplugin::SimulatedAudioServer::LoopbackPlan plan;
    if (argc > 2)
        plan.cycles = std::max(1, std::atoi(argv[2]));
    const auto result = server->runLoopback(plan);
    std::printf("loopback: %llu frames read, %llu carried audio, %llu wrong, %d rate changes\n",
        (unsigned long long)result.framesRead, (unsigned long long)result.framesHeard,
        (unsigned long long)result.framesWrong, result.ratesChanged);
    std::printf("counters: %s\n",
        server->text(kKovraHalObjectBox, kKovraHalPropertyFirmwareVersion).value_or("?").c_str());
    return result.framesWrong == 0 ? 0 : 1;
}
