#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace midi {

// Runs a libjack request that waits on the server (a client opened, activated,
// deactivated or closed, a connection made or undone) on a thread of its own,
// and waits for it at most `boundMs` of real time. libjack's requests have no
// time-out of their own: a server that has stopped, or whose request thread is
// stuck (seen after heavy client churn), keeps them waiting for good.
//
// The request's result when it returned in time; none when it did not. Its
// thread is then left to it and ends should the server ever answer: whatever
// the request uses must outlive it (a client given up with Abandon,
// midi/teardown.h), and nothing that waits on the server may be asked until it
// has. `unanswered`, where given, counts such requests: one more when the
// bound passes, one less when the request returns after all.
std::optional<bool> RunBounded(std::function<bool()> request, int64_t boundMs,
                               std::shared_ptr<std::atomic<int>> unanswered = nullptr);

}  // namespace midi
