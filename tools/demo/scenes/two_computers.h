// TEMPORARY stand-in until the shared scene framework is merged.
#pragma once

#include "helper_programs.h"

#include <QProcess>
#include <QTemporaryDir>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kovra::scenes {

struct Computer {
    std::string display;
    QString home;
    QString sessionBus;
    QProcess program;
    std::string out;
    qint64 busPid = 0;
    std::string output()
    {
        out += program.readAll().toStdString();
        return out;
    }
    QProcessEnvironment clientEnvironment() const;
};

class TwoComputers {
public:
    TwoComputers();
    ~TwoComputers();
    bool start(std::string* why);
    Computer& a() { return a_; }
    Computer& b() { return b_; }
    std::optional<uint32_t> openAOnB(std::string* why);
    void closeB();
    std::string aName() const { return aName_; }

private:
    QTemporaryDir dir_;
    glass::XvfbDisplay xa_, xb_;
    QProcess wmA_, wmB_, cloud_;
    Computer a_, b_;
    std::string code_, aName_ = "vm";
};

} // namespace kovra::scenes
