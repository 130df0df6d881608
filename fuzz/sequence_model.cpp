// The sequence fuzzer's shadow model: its charges, its checks and its expected texts.
#include "sequence_model.h"

#include "Quorrick.h"
#include "alloc/alloc.h"
#include "alloc/block.h"
#include "alloc/large_blocks.h"
#include "callstack/callstack.h"
#include "frame/frame.h"
#include "frame/report.h"
#include "frame/settings.h"
#include "histogram/histogram.h"
#include "platform/platform.h"
#include "pools/chunk_pools.h"
#include "pools/pool_internal.h"
#include "trace/trace_internal.h"
#include "tracking/alloc_info.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace seqfuzz {

// The one shadow model that every check reads. resetModel rebuilds it from the switches of each
// input, so nothing carries over between inputs except the library's global counters, which are
// captured in base.
Model m;

// Threads that reach the chunk pools: only the main thread.
Source sourceFor(std::uint32_t gross, int thread) {
    // The tests run in a fixed order, and the first one that matches decides the source. Without
    // the memory switch every block is Plain. Pools serve only thread 0, and only when valloc is
    // off. For example, gross 88 with pools on is Pool on thread 0, but Heap on thread 1. With
    // valloc on, anything under a page is PageGuard. Everything left is Large at or above
    // kLargeBlockGross and Heap below it.
    if (!m.s.memoryDll)
        return Source::Plain;
    if (m.s.pools && !m.s.valloc && thread == 0 && gross <= 88)
        return Source::Pool;
    if (m.s.valloc && gross < kPageSize)
        return Source::PageGuard;
    return gross >= kLargeBlockGross ? Source::Large : Source::Heap;
}

// Returns the first index whose class size is at least gross, or -1 when gross exceeds every class
// in kPoolClasses.
int poolClassOf(std::uint32_t gross) {
    for (int i = 0; i < kPoolClassCount; ++i)
        if (gross <= kPoolClasses[i])
            return i;
    return -1;
}

// Looks at the newest entry of the trace stack, whichever thread pushed it. Returns -1 when the
// stack is empty.
std::int32_t innermostTrace() { return m.stack.empty() ? -1 : m.stack.back().first; }
// Only the top entry counts. If another thread pushed the newest trace, this returns -1 even when
// the given thread has an older trace lower in the stack.
std::int32_t innermostTraceOf(int thread) {
    return (!m.stack.empty() && m.stack.back().second == thread) ? m.stack.back().first : -1;
}

// The histogram arrays are cleared on the first counted block only. From then on histStarted also
// tells checkHistogramFile that a histogram file must exist.
void histogramAdd(std::uint32_t gross) {
    if (!m.histStarted) {
        std::fill(m.histCurrent.begin(), m.histCurrent.end(), 0u);
        std::fill(m.histPeak.begin(), m.histPeak.end(), 0u);
        m.histStarted = true;
    }
    m.histBytes += gross;
    if (m.histBytes > m.histPeakBytes)
        m.histPeakBytes = m.histBytes;
    // Sizes at or above kHistogramLimit share one pair of large-block counters instead of a
    // per-size slot.
    std::uint32_t& current = gross < kHistogramLimit ? m.histCurrent[gross] : m.largeCurrent;
    std::uint32_t& peak = gross < kHistogramLimit ? m.histPeak[gross] : m.largePeak;
    if (++current > peak)
        peak = current;
}

// Before the first charge there is nothing to take back. Counts stop at zero, and peaks are never
// lowered, so a size whose count returns to zero keeps its peak for the histogram file's second
// list.
void histogramRemove(std::uint32_t gross) {
    if (!m.histStarted)
        return;
    m.histBytes -= gross;
    std::uint32_t& current = gross < kHistogramLimit ? m.histCurrent[gross] : m.largeCurrent;
    if (current > 0)
        --current;
}

// A peakSize of zero means the site has not yet been charged a positive amount, so this charge
// sets both minSize and maxSize. Later charges only widen that range.
void siteAllocate(Site& site, std::int32_t amount, std::int32_t traceId) {
    site.exists = true;
    site.traceId = traceId;
    site.current += 1;
    site.currentSize += amount;
    if (site.peakSize == 0) {
        site.minSize = amount;
        site.maxSize = amount;
    } else {
        site.minSize = std::min(site.minSize, amount);
        site.maxSize = std::max(site.maxSize, amount);
    }
    site.peakSize = std::max(site.peakSize, site.currentSize);
    site.peakNumAllocs = std::max(site.peakNumAllocs, site.current);
}

// Names match without regard to case. A new name is stored cut to 256 characters, and its table
// index is the number that reports print in brackets.
std::int32_t findOrAddRecord(std::vector<Record>& table, const std::string& name) {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (sameIgnoringCase(name, table[i].name))
            return static_cast<std::int32_t>(i);
    table.push_back({name.substr(0, 256), {}});
    return static_cast<std::int32_t>(table.size() - 1);
}

// Charges of a guarded block, as the allocation path makes them.
void chargeAllocation(const Block& b, int thread) {
    // The accumulated bytes and count only ever grow, because unchargeRelease leaves them alone.
    // The live values fall on release.
    m.liveBytes += b.gross;
    m.accumulatedBytes += b.gross;
    m.liveCount += 1;
    m.accumulatedCount += 1;
    // Only unpooled blocks count toward the status text's TotalAllocationCount.
    if (b.source != Source::Pool)
        m.unpooled += 1;
    // The site is chosen by thread, and it takes the innermost trace only when that thread pushed
    // it. traceValue 0 means the block has no trace; trace N is stored at index N-1.
    if (m.s.callstack)
        siteAllocate(m.sites[thread], static_cast<std::int32_t>(b.gross), innermostTraceOf(thread));
    if (m.s.traceIds) {
        if (b.traceValue != 0)
            m.traces[b.traceValue - 1].stats.add(static_cast<std::int32_t>(b.gross));
        m.nameStats[b.name].add(static_cast<std::int32_t>(b.gross));
    }
    if (m.s.histogram)
        histogramAdd(b.gross);
    if (b.source == Source::Pool)
        ++m.poolLive[b.poolClass];
}

// The charges that a release takes back (every release that passes the tests).
void unchargeRelease(const Block& b) {
    if (m.s.traceIds) {
        m.nameStats[b.name].remove(static_cast<std::int32_t>(b.gross));
        if (b.traceValue != 0)
            m.traces[b.traceValue - 1].stats.remove(static_cast<std::int32_t>(b.gross));
    }
    m.liveBytes -= b.gross;
    m.liveCount -= 1;
    if (m.s.histogram)
        histogramRemove(b.gross);
    if (m.s.callstack) {
        Site& site = m.sites[b.site];
        site.current -= 1;
        site.currentSize -= static_cast<std::int32_t>(b.gross);
    }
}

// --- Checks -----------------------------------------------------------------------------

void checkCounters(const char* when) {
    // Each counter is compared with base, its value when this input started, plus the model's own
    // changes since then.
    expectEqual(qj::get_total_bytes_allocated(), wrap(m.base.totalBytes + m.liveBytes), when);
    expectEqual(qj::get_total_allocation_call_count(), wrap(m.base.liveCount + m.liveCount), when);
    expectEqual(qj::get_accumulated_bytes_allocated(), m.base.accumulatedBytes + m.accumulatedBytes,
                when);
    expectEqual(qj::get_accumulated_allocation_call_count(),
                wrap(m.base.accumulatedCount + m.accumulatedCount), when);
    expectEqual(qj::histogramCurrentUsedMemory(), m.histBytes, "histogram current bytes");
    expectEqual(qj::histogramPeakUsedMemory(), m.histPeakBytes, "histogram peak bytes");
}

// Signatures are cut from one table of bytes from 0x20 to 0x7F (never a fill or guard
// byte, never part of the used tag), each block starting at its own offset in it.
constexpr std::uint32_t kSignatureTable = 4096;
// Every byte is 0x20 plus a value below 0x60, so all bytes lie in 0x20 to 0x7F. alloc_fill is
// filled with 0xCD and is the reference for the fill of a fresh user area.
unsigned char signature_table[kSignatureTable];
unsigned char alloc_fill[kSignatureTable];

void buildTables() {
    std::uint32_t x = 12345;
    for (std::uint32_t i = 0; i < kSignatureTable; ++i) {
        x = x * 1103515245u + 12345u;
        signature_table[i] = static_cast<unsigned char>(0x20 + (x >> 16) % 0x60);
    }
    std::memset(alloc_fill, 0xCD, sizeof alloc_fill);
}

// Calls `piece(at, table, length)` for consecutive pieces of b's user area.
template <class Piece> bool eachSignaturePiece(const Block& b, Piece piece) {
    // Each piece runs to the end of the table, then wraps to offset 0. Example: seed 4000 and
    // requested 200 give a piece of 96 bytes from offset 4000, then 104 bytes from offset 0. The
    // walk stops at the first piece for which the callback returns false.
    for (std::uint32_t i = 0; i < b.requested;) {
        const std::uint32_t from = (b.seed + i) % kSignatureTable;
        const std::uint32_t length = std::min(b.requested - i, kSignatureTable - from);
        if (!piece(b.user + i, signature_table + from, length))
            return false;
        i += length;
    }
    return true;
}

void sign(const Block& b) {
    eachSignaturePiece(b, [](unsigned char* at, const unsigned char* from, std::uint32_t n) {
        std::memcpy(at, from, n);
        return true;
    });
}

void checkSignature(const Block& b) {
    // Stops at the first piece that differs and dies, so a failure names the block but not the
    // byte that changed.
    if (!eachSignaturePiece(b, [](unsigned char* at, const unsigned char* from, std::uint32_t n) {
            return std::memcmp(at, from, n) == 0;
        }))
        die("the user area of the block at %p (%u bytes) changed", static_cast<void*>(b.user),
            b.requested);
}

// Compares in steps of the table's length. For example, 5000 bytes are checked as 4096 bytes and
// then 904.
bool allFill(const unsigned char* at, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; i += kSignatureTable)
        if (std::memcmp(at + i, alloc_fill, std::min(n - i, kSignatureTable)) != 0)
            return false;
    return true;
}

void checkTailGuard(const Block& b) {
    // GL is zero when tail guards are off, so then nothing is checked.
    for (std::uint32_t i = 0; i < m.GL; ++i)
        if (b.user[b.requested + i] != 0x99)
            die("tail guard byte %u of the block at %p changed", i, static_cast<void*>(b.user));
}

// head is the sum of the words ahead of the user area, as set in resetModel. It is only meaningful
// for blocks that carry the library's layout, not Plain ones.
unsigned char* blockStart(const Block& b) { return b.user - m.head; }

// The words and fills a fresh block carries.
void checkLayout(const Block& b, bool fresh) {
    // From start the words are: used tag, front tag, header word, allocation-site word, and trace
    // word. Each optional word is 0 or 4 bytes wide. The end tag fills the last four bytes of
    // gross.
    unsigned char* start = blockStart(b);
    if (m.UT != 0)
        expectEqual(load32(start), kUsedTagLive, "used tag of a live block");
    if (m.TG != 0) {
        expect(std::memcmp(start + m.UT, "QJ7{", 4) == 0, "front tag");
        expect(std::memcmp(start + b.gross - 4, "}QJ7", 4) == 0, "end tag");
    }
    // Header bit 0 is the call-stack flag and bit 1 the pooled flag. The size starts at bit 2,
    // limited to 15 bits when pooled. For example, a pooled block of gross 40 with call stacks on
    // has header 40<<2 | 2 | 1 = 163.
    const std::uint32_t header = load32(start + m.UT + m.TG);
    expectEqual(header & 1u, m.s.callstack ? 1u : 0u, "call-stack flag");
    const bool pooled = (header & 2u) != 0;
    expectEqual(pooled, b.source == Source::Pool, "pooled flag");
    expectEqual(pooled ? (header >> 2) & 0x7FFFu : header >> 2, b.gross, "size field");
    if (m.CS != 0)
        expect(load32(start + m.UT + m.TG + 4) != 0, "allocation-site word");
    if (m.TW != 0) {
        // The trace word sits right before the user area. Its low 4 bits hold the name and the
        // next 20 bits hold the trace value.
        const std::uint32_t word = load32(b.user - 4);
        expectEqual(word & 0xFu, static_cast<std::uint32_t>(b.name),
                    "memory name in the trace word");
        expectEqual((word >> 4) & 0xFFFFFu, b.traceValue, "trace value in the trace word");
    }
    // The fill is checked only on a fresh block, because signing overwrites it.
    if (fresh && m.s.patterns)
        expect(allFill(b.user, b.requested), "user area filled with 0xCD");
    checkTailGuard(b);
    // A page-guard block must end exactly on a page boundary.
    if (b.source == Source::PageGuard)
        expectEqual((reinterpret_cast<std::uintptr_t>(start) + b.gross) % kPageSize,
                    std::uintptr_t{0}, "page-guard block ends at the page end");
}

// held maps the start of each block to its end. Plain blocks have no library layout, so they are
// tracked by user pointer and requested size. A minimum length of 1 lets zero-size blocks at the
// same address clash.
void hold(const Block& b) {
    const auto start =
        reinterpret_cast<std::uintptr_t>(b.source == Source::Plain ? b.user : blockStart(b));
    const std::uintptr_t end =
        start + std::max<std::uint32_t>(b.source == Source::Plain ? b.requested : b.gross, 1);
    // The entry at or after start must begin at or after end, and the one before start must end at
    // or before start. Example: with 100→140 held, a block from 120 to 130 finds no later entry,
    // but the earlier entry's end of 140 is past 120, so it dies.
    auto next = m.held.lower_bound(start);
    if (next != m.held.end() && next->first < end)
        die("a new block at %p overlaps one the library still holds",
            reinterpret_cast<void*>(start));
    if (next != m.held.begin() && std::prev(next)->second > start)
        die("a new block at %p overlaps one the library still holds",
            reinterpret_cast<void*>(start));
    m.held[start] = end;
}

// Erases by the same key that hold used, so the Plain/layout choice must match the one made when
// the block was held.
void unhold(const Block& b) {
    m.held.erase(
        reinterpret_cast<std::uintptr_t>(b.source == Source::Plain ? b.user : blockStart(b)));
}

// --- Expected report texts ----------------------------------------------------------------

void addReport(ExpectedText& e, const std::vector<Record>& table, const char* emptyText) {
    // The total includes every record. Records are sorted by bytes, largest first; a stable sort
    // keeps table order among equal values. A new group opens whenever the bytes differ from the
    // previous record. Records with no allocations or no bytes print no line.
    if (table.empty()) {
        e.add(emptyText);
        return;
    }
    std::uint32_t total = 0;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < table.size(); ++i) {
        total += static_cast<std::uint32_t>(table[i].stats.bytes);
        order.push_back(i);
    }
    auto key = [&table](std::size_t i) { return static_cast<std::uint32_t>(table[i].stats.bytes); };
    std::stable_sort(order.begin(), order.end(),
                     [&key](std::size_t a, std::size_t b) { return key(a) > key(b); });
    e.add(format("Total bytes allocated:%u\n", total));
    int group = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k == 0 || key(order[k]) != key(order[k - 1]))
            group = e.newGroup();
        const Stats& st = table[order[k]].stats;
        if (st.numAllocs == 0 || st.bytes == 0)
            continue;
        e.add("Bytes:" + grouped(st.bytes) + "(" + grouped(st.peakBytes) +
                  ") MinBlock:" + grouped(st.minBlock) + " MaxBlock:" + grouped(st.maxBlock) +
                  " NumAllocs:" + grouped(st.numAllocs) + "(" + grouped(st.peakNumAllocs) + ")  " +
                  table[order[k]].name + "  [" + std::to_string(order[k]) + "]\n",
              group);
    }
}

ExpectedText expectedStatus() {
    ExpectedText e;
    e.add(std::string(kVersionLine) + "\n\n");
    if (!m.s.memoryDll) {
        e.add("MemoryDLL not active\n");
        return e;
    }
    // Pooled blocks are left out of TotalAllocationCount, which counts unpooled blocks only.
    e.add("TotalBytesAllocated:" + grouped(wrap(m.base.totalBytes + m.liveBytes)) +
          " TotalAllocationCount:" + grouped(wrap(m.base.unpooledCount + m.unpooled)) + "\n");
    if (m.s.traceIds) {
        for (std::int32_t i = 0; i < m.nameCount; ++i) {
            const Stats& st = m.nameStats[i];
            e.add(format("[%d] ", i) + m.names[i] + " NumAllocs:" + grouped(st.numAllocs) + "(" +
                  grouped(st.peakNumAllocs) + ") Bytes:" + grouped(st.bytes) + "(" +
                  grouped(st.peakBytes) + ") MinBlock:" + grouped(st.minBlock) +
                  " MaxBlock:" + grouped(st.maxBlock) + "\n");
        }
    } else {
        e.add("TraceIdentifiers not active\n");
    }
    e.add("\nResources\n");
    addReport(e, m.resources, "no resources found");
    e.add("\n\n");
    if (m.s.pools) {
        e.add("ChunkPools\n");
        std::string sizes, counts;
        for (int i = 0; i < kPoolClassCount; ++i) {
            // Pool class sizes and live counts are printed in left-aligned columns 16 characters
            // wide.
            sizes += format("%-16d", static_cast<int>(kPoolClasses[i]));
            counts += format("%-16u", m.poolLive[i]);
        }
        e.add(sizes + "\n" + counts + "\n");
    } else {
        e.add("ChunkPools not active\n");
    }
    return e;
}

std::string expectedHistogramFile() {
    std::string t = format("Allocations greater than %u bytes\n", kHistogramLimit);
    t += format("Current:%u Peak:%u\n", m.largeCurrent, m.largePeak);
    t += format("Total bytes allocated. Current:%u Peak:%u\n\n", m.histBytes, m.histPeakBytes);
    // The first list holds every size still in use, with its peak. The second holds sizes whose
    // count fell to zero after a peak. Both are in ascending order of size.
    for (std::uint32_t size = 0; size < kHistogramLimit; ++size)
        if (m.histCurrent[size] > 0)
            t +=
                format("Size:%u Current:%u Peak:%u\n", size, m.histCurrent[size], m.histPeak[size]);
    t += "\nBlocks where current is zero\n\n";
    for (std::uint32_t size = 0; size < kHistogramLimit; ++size)
        if (m.histCurrent[size] == 0 && m.histPeak[size] > 0)
            t += format("Size:%u Peak:%u\n", size, m.histPeak[size]);
    return t;
}

void checkHistogramFile(const std::string& path) {
    bool exists = false;
    const std::string text = readFile(path, exists);
    // A histogram file must exist exactly when at least one block was counted.
    expectEqual(exists, m.histStarted, "histogram file written exactly when a block was counted");
    if (exists)
        expectText(text, expectedHistogramFile(), "histogram file");
}

// A leak report or allocation dump: its frame and every site's statistics.
void checkSiteReport(const std::string& path, bool includeAll, std::int32_t filter) {
    bool exists = false;
    const std::string text = readFile(path, exists);
    expect(exists, "allocation report file written");
    std::vector<std::string> lines = splitLines(text);
    std::size_t i = 0;
    auto next = [&lines, &i](const char* what) -> std::string {
        if (i >= lines.size())
            die("allocation report ends early, before %s", what);
        return lines[i++];
    };
    expectText(next("the format line"), "# Leak report format v1.10\n", "report format line");
    expectText(next("a blank line"), "\n", "report blank line");
    expectText(next("the module heading"), "# Module dump\n", "report module heading");
    // Module lines are skipped without checking their content.
    while (i < lines.size() && lines[i].rfind("module ", 0) == 0)
        ++i;
    expectText(next("a blank line"), "\n", "report blank line before the history");
    expectText(next("the history heading"),
               std::string("# Allocation history (") +
                   (includeAll ? "all allocations" : "leaks only") + ")\n",
               "report history heading");
    std::vector<std::array<std::int32_t, 6>> got, want;
    while (i < lines.size() && lines[i].rfind("alloc ", 0) == 0) {
        int depth = 0;
        std::array<std::int32_t, 6> v{};
        int consumed = 0;
        // %n records where the frame addresses begin. The number of "0x" entries after that point
        // must equal the depth field.
        const int n = std::sscanf(lines[i].c_str(),
                                  "alloc depth=%d peakSize=%d peakNumAllocs=%d currentNumAllocs=%d "
                                  "currentTotalSize=%d minAllocSize=%d maxAllocSize=%d %n",
                                  &depth, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &consumed);
        expect(n == 7, "site line format");
        const std::string frames = lines[i].substr(static_cast<std::size_t>(consumed));
        int count = 0;
        for (std::size_t at = frames.find("0x"); at != std::string::npos;
             at = frames.find("0x", at + 2))
            ++count;
        expectEqual(count, depth, "frames listed on a site line");
        got.push_back(v);
        ++i;
    }
    int sites = 0, passing = 0;
    // Every existing site counts toward sites, which is what the bucket summary describes. Only
    // sites whose trace matches the filter (any site when the filter is -1) count toward passing.
    // Among those, only ones with live blocks are expected, unless includeAll is set.
    for (const Site& s : m.sites) {
        if (!s.exists)
            continue;
        ++sites;
        if (filter != -1 && s.traceId != filter)
            continue;
        ++passing;
        if (includeAll || s.current != 0)
            want.push_back(
                {s.peakSize, s.peakNumAllocs, s.current, s.currentSize, s.minSize, s.maxSize});
    }
    // The report's site order is not modelled, so reported and expected lines are compared as
    // sorted lists.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    if (got != want) {
        std::string expected;
        for (const auto& v : want)
            expected +=
                format("peakSize=%d peakNumAllocs=%d currentNumAllocs=%d currentTotalSize=%d "
                       "minAllocSize=%d maxAllocSize=%d\n",
                       v[0], v[1], v[2], v[3], v[4], v[5]);
        die("site lines against the model's sites\n--- report ---\n%s--- expected sites ---\n%s",
            text.c_str(), expected.c_str());
    }
    expectText(next("a blank line"), "\n", "report blank line before the summary");
    expectText(next("the summary heading"), "# AllocInfo hash table summary:\n",
               "report summary heading");
    expectText(next("the hash size"), format("# hash size: %d\n", m.s.hashSize),
               "report hash size");
    int populated = -1;
    const std::string populatedLine = next("the populated buckets");
    expect(std::sscanf(populatedLine.c_str(), "# populated bucket indices: %d", &populated) == 1,
           "populated buckets line");
    // Two sites may share a bucket.
    expect(populated == sites || (sites == 2 && populated == 1),
           "populated buckets against the sites");
    expectText(populatedLine,
               format("# populated bucket indices: %d (%5.2g%%)\n", populated,
                      populated * 100.0 / m.s.hashSize),
               "populated buckets line");
    expectText(next("the element count"), format("# total elements: %d\n", passing),
               "report element count");
    const std::string longest = next("the longest chain");
    // The longest chain is checked only when there is no filter: 0 with no sites, 1 when no bucket
    // is shared, and 2 otherwise.
    if (filter == -1)
        expectText(longest,
                   format("# longest chain: %d\n", sites == 0 ? 0 : (populated == sites ? 1 : 2)),
                   "report longest chain");
    // Nothing may follow the longest-chain line.
    expect(i == lines.size(), "nothing after the report summary");
}

void checkStatus() { expectedStatus().check(qj::getStatus(nullptr), "status text"); }

void checkTraceReport() {
    // With the switch off, the report is a fixed sentence and no table is built.
    if (!m.s.traceIds) {
        expectText(qj::memoryTraceReport(), "use_traceIdentifiers not enabled",
                   "trace report, switch off");
        return;
    }
    ExpectedText e;
    addReport(e, m.traces, "no traces found");
    e.check(qj::memoryTraceReport(), "trace report");
}

void resetModel(const Switches& s) {
    m = Model();
    m.s = s;
    // Example: with used tag, tags, call stacks, trace identifiers and a 4-byte guard all on, head
    // is 4+4+4+4+4 = 20 and overhead is 20+4+4 = 28.
    m.UT = s.usedTag ? 4 : 0;
    m.TG = s.tags ? 4 : 0;
    m.CS = s.callstack ? 4 : 0;
    m.TW = s.traceIds ? 4 : 0;
    m.GL = s.tailguards ? static_cast<std::uint32_t>(s.guardLength) : 0;
    m.head = m.UT + m.TG + 4 + m.CS + m.TW;
    m.overhead = m.head + m.GL + m.TG;
    m.histCurrent.assign(kHistogramLimit, 0);
    m.histPeak.assign(kHistogramLimit, 0);
    // -1 marks a cell that holds nothing yet.
    m.traceCells.fill(-1);
    m.resourceCells.fill(-1);
    // The counters are read after attach, so anything attach itself charged is already part of
    // base and is not expected from the model.
    m.base = d::readCounters();
}

} // namespace seqfuzz
