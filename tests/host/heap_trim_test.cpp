// The pages a burst of work frees go back to the system once the work has gone quiet.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/heap_trim.hpp"

namespace {

// This process's anonymous memory, in kB.
long anonymous_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}

TEST(HeapTrim, WhatABurstFreedGoesBackOnceQuiet) {
    using namespace std::chrono_literals;
    corvane::set_heap_trim_quiet(200ms);
    // A burst: 24 MB in blocks small enough to come from the heap, written to, then freed among
    // small blocks that stay (as the rest of the program's allocations do), which keep the heap
    // from shrinking by itself.
    std::vector<char*> burst, kept;
    for (int i = 0; i < 3000; ++i) {
        char* b = new char[8192];
        std::memset(b, i, 8192);
        burst.push_back(b);
        if (i % 10 == 9) kept.push_back(new char[64]);
    }
    const long during = anonymous_kb();
    for (char* b : burst) delete[] b;
    const long freed = anonymous_kb();
    // The fixture holds: the allocator keeps the freed pages.
    ASSERT_GT(freed, during - 4096) << "the freed blocks went back by themselves";

    corvane::trim_heap_when_quiet();
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    long now = anonymous_kb();
    while (now > freed - 16384 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
        now = anonymous_kb();
    }
    EXPECT_LE(now, freed - 16384) << "from " << freed << " kB";
    for (char* k : kept) delete[] k;
}

}  // namespace
