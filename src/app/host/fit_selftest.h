// "--fit-selftest": the fit path end to end on this machine's display layer — the virtual display
// a viewer's device would get (through the host's own stand-in screen), every screen folded into
// it, then everything undone and checked. One line per step on standard output and in a report
// file; ends "RESULT: PASS" (0), "RESULT: FAIL" (1) or "RESULT: NOT MEASURED" (2). Options:
// "--out <file>", "--extend-mirror", "--after-hostmode", "--ask <W>x<H>", and "--sim-displays"
// for the simulated display layer.
#pragma once

#include <QStringList>

#include <optional>
#include <string>
#include <utility>

namespace kovra {
class AppShell;
/// Attaches "--fit-selftest" to its launch-switch slot.
void installFitSelftestSwitch(AppShell& shell);
} // namespace kovra

namespace kovra::FitSelftest {

int runCLI(const QStringList& arguments);
/// The viewer size of "--ask": two base-10 numbers split at "x"; 3420x2426 otherwise.
std::pair<int, int> askedSize(const QStringList& arguments);
/// The value after the first occurrence of `option` (none when it is the last argument).
std::optional<QString> optionValue(const QStringList& arguments, const QString& option);

} // namespace kovra::FitSelftest
