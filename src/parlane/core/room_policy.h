// Pure decisions of the Room's engine (no I/O): the reconnect back-off curve.
#pragma once

namespace parlane {

/// The wait after reconnect attempt `index + 1` of `attempts`: a quarter circle from
/// `baseDelay` up to `maxDelay` over the attempts, plus `jitterFraction` (in [0, 0.1)) of
/// itself; from index attempts - 1 on, `maxDelay` without jitter.
double reconnectDelay(int index, int attempts, double baseDelay, double maxDelay, double jitterFraction);

} // namespace parlane
