// Linked into every test program of the Windows build: the C runtime buffers
// output to a pipe in full, so a test program that dies loses everything it
// printed, even the name of the test it was in. Unbuffered, a crash leaves the
// trail that led to it.
#include <cstdio>

namespace {
const int g_unbuffered = (std::setvbuf(stdout, nullptr, _IONBF, 0), std::setvbuf(stderr, nullptr, _IONBF, 0), 0);
}  // namespace
