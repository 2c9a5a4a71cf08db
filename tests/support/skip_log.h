// Skipped cases are written down: scripts/test lists them at the end of a run and, on a machine
// set up with everything, fails the run for a skip whose reason is not an accepted one.
#pragma once

namespace kovra::test {

// Appends "Suite.Case<TAB>reason" for each skipped case to the file $KOVRA_TEST_SKIP_LOG names
// (nothing when it is unset). Call once, after testing::InitGoogleTest.
void recordSkippedCases();

} // namespace kovra::test
