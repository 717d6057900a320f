#pragma once
#include <cstdint>

namespace testing_support {

// Counts the allocations (operator new, in all its forms) made on threads that
// have counting on: for checks that a real-time thread (JACK's process
// thread, as a stand-in client runs it) allocates nothing. The test binary
// that links allocation_counter.cpp gets the counting operator new.
void CountAllocationsOnThisThread(bool on);
uint64_t AllocationsCounted();

}  // namespace testing_support
