// ChildProcess starts its program without allocating between fork and exec: in
// a process with threads the child may only make async-signal-safe calls there.
// This test binary's operator new ends any child that allocates before its exec
// with status 99.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "tests/support/child_process.h"

namespace {
const pid_t g_testProcess = getpid();

void* Allocate(std::size_t size) {
    if (getpid() != g_testProcess) _exit(99);  // a forked child, before its exec
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using testing_support::ChildProcess;

TEST(ChildProcess, ChildAllocatesNothingBeforeExec) {
    // Searched on PATH, with arguments: the child only execs what was built for it.
    const struct {
        std::vector<std::string> argv;
        int status;
    } cases[] = {
        {{"true"}, 0},
        {{"sh", "-c", "exit 7", "with", "several", "arguments"}, 7},
        {{"/bin/sh", "-c", "test \"$HOME\" = \"" + std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "\""}, 0},
        {{"no-such-program-here"}, 127},
    };
    for (const auto& c : cases) {
        ChildProcess child;
        ASSERT_TRUE(child.Start(c.argv)) << c.argv[0];
        EXPECT_EQ(child.Wait(10000), c.status) << c.argv[0] << " (99: the child allocated before its exec)";
    }
}

}  // namespace
