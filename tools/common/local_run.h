// Small shared pieces of the demo's and the benchmarks' runs on this machine.
#pragma once

#include <cstdint>
#include <cstdio>

namespace kovra::glass {

/// A free loopback port below the kernel's ephemeral range (so no outgoing connection takes it
/// before a child binds it), checked by a bind; 0 when none was found.
uint16_t freeLoopbackPort();

/// Points standard output at standard error and returns a stream on the old standard output, so
/// no library line lands between a results table's rows (stdout itself when that fails).
FILE* keepTableApart();

} // namespace kovra::glass
