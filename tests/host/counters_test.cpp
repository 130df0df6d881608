// The global counters and the size limit as a host reads them.
#include "host_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using qjtest::runHost;
using qjtest::runProgram;

namespace {

TEST(Counters, FreshLibrary) {
    const auto run = runHost(std::string(""), "counters\ngetmax\n");
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(run.value("counters"), "0 0 0 0");
    EXPECT_EQ(run.value("max"), "16777216");
}

TEST(Counters, AllocateAndRelease) {
    const auto run =
        runHost(std::string(""),
                "t malloc A 10 0\nt counters\nt free A\nt counters\nmalloc B 10 0\nmalloc C 100 0\n"
                "free B\nsay after\ncounters\n");
    ASSERT_TRUE(run.finished());
    const auto lines = run.lines();
    std::vector<std::string> readings;
    for (const auto& line : lines)
        if (line.rfind("counters ", 0) == 0)
            readings.push_back(line.substr(9));
    ASSERT_EQ(readings.size(), 3u);
    EXPECT_EQ(readings[0], "22 22 1 1");
    EXPECT_EQ(readings[1], "0 22 0 1");
    // Main-thread blocks count alike, pooled or not.
    EXPECT_EQ(readings[2], "112 156 1 3");
}

// The two tests below need about 1 GB of address space in one piece. A 32-bit Wine process
// under qemu-user's emulation (scripts/test-windows-emulated.sh, which sets QJ_EMULATED)
// has about 500 MB at most: Wine finds 0x20000000-0x65900000 taken there whatever guest
// address space qemu is given. There, and only there, a run whose host could not reserve
// the size is skipped; everywhere else the test runs as it stands.
bool noGigabyteUnderEmulation(const qjtest::HostRun& run) {
    return run.value("reserve") == "failed" && std::getenv("QJ_EMULATED") != nullptr;
}
constexpr const char* kNoGigabyte =
    "no 1 GB of address space in one piece in a 32-bit Wine process under qemu-user";

TEST(Counters, AccumulatedBytesPassFourGigabytes) {
    // Without fill patterns the big blocks are never touched.
    std::string script = "reserve 1000000100\n";
    for (int i = 0; i < 5; ++i)
        script += "t malloc A 1000000000 0\nt free A\n";
    const auto run = runHost(std::string("patterns 0"), script + "setmax 2000000000\ncounters\n");
    if (noGigabyteUnderEmulation(run))
        GTEST_SKIP() << kNoGigabyte;
    ASSERT_TRUE(run.finished()) << run.out << run.err;
    EXPECT_EQ(run.value("counters"), "0 5000000060 0 5");
}

TEST(Counters, GuardedAllocatorOffCountsNothing) {
    const auto run =
        runHost(std::string("use_memoryDll 0"), "malloc A 10 0\nt malloc B 10 0\ncounters\n");
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(run.value("counters"), "0 0 0 0");
}

TEST(Counters, SizeLimit) {
    const auto run = runHost(
        std::string(""), "setmax 0\ngetmax\nresetmax\ngetmax\nsetmax 5\nt malloc A 10 0\nt free A\n"
                         "setmax 4294967295\ngetmax\n");
    ASSERT_TRUE(run.finished());
    const auto lines = run.lines();
    EXPECT_EQ(lines[0], "max 0");
    EXPECT_EQ(lines[1], "max 16777216");
    // Above the limit the request is named on the debugger output and still served.
    EXPECT_NE(
        run.err.find("Quorrick.dll: sanity check: block size 10 ( 0.00 MB) doesn't seem sane\n"),
        std::string::npos)
        << run.err;
    EXPECT_NE(run.ptr("A"), 0u);
    EXPECT_EQ(run.value("max"), "0");
    EXPECT_EQ(lines.back(), "done");
}

TEST(Counters, RequestTooLargeForTheHeaderIsRefused) {
    // 0xFFFFFFFF bytes cannot be recorded in the 30-bit size field: a failed allocation,
    // never a wrapped size. Refused requests are not charged.
    const auto run =
        runHost(std::string(""), "cb\nsetmax 4294967295\nt malloc A 4294967295 0\nt counters\n"
                                 "t malloc B 1073741812 0\nt counters\n");
    ASSERT_TRUE(run.finished()) << run.out;
    EXPECT_EQ(run.ptr("A"), 0u);
    EXPECT_EQ(run.errors(),
              std::vector<std::string>{"Quorrick.dll: all alloc attempts failed for size -1"});
    EXPECT_EQ(run.value("counters"), "0 0 0 0");
}

TEST(Counters, LargestRecordableRequestIsServed) {
    // Gross 1073741823 = 2^30 - 1 fits the size field exactly.
    const auto run = runHost(std::string("patterns 0"),
                             "reserve 1073741900\ncb\nt malloc A 1073741811 0\nt size A\nt free A\n"
                             "t counters\n");
    if (noGigabyteUnderEmulation(run))
        GTEST_SKIP() << kNoGigabyte;
    ASSERT_TRUE(run.finished()) << run.out;
    EXPECT_EQ(run.value("size A"), "1073741815");
    EXPECT_EQ(run.value("counters"), "0 1073741823 0 1");
    EXPECT_TRUE(run.errors().empty());
}

TEST(CountersStress, ExactUnderConcurrentThreads) {
    const auto run = runProgram("stress_host", std::string(""), "40000");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("stress ok"), std::string::npos) << run.out;
}

} // namespace
