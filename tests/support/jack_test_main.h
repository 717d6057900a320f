#pragma once
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/jack_server.h"

namespace testing_support {

// The main() of a test program that needs a JACK server of its own for all its
// tests (its name from TRV_JACK_SERVER), cycles of `periodFrames` at 48 kHz;
// `started`, where given, points the tests at it (to pause it, say).
inline int RunWithJackServer(int argc, char** argv, int periodFrames = 64, JackServer** started = nullptr) {
    ::testing::InitGoogleTest(&argc, argv);
    JackServer server(periodFrames);
    if (!server.Start()) {
        std::fprintf(stderr, "no JACK server could be started\n");
        return 1;
    }
    if (started != nullptr) *started = &server;
    return RUN_ALL_TESTS();
}

}  // namespace testing_support
