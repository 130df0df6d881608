// Size histogram: live and peak block counts per gross size below HistogramSizeLimit, one
// shared pair of counts for the larger blocks, and the byte total with its peak.
//
// The allocation and release paths take no lock: the counts are the peak gauge's
// (stats/peak_gauge.h), whose raise keeps each peak at the exact value its own add
// produced, so the peaks are exact however the threads interleave. Those updates run inside
// statistics sections (stats/counters.h); the file, the clears and the reset hold a
// StatisticsFreeze, under which no update runs, and the histogram lock, which keeps them
// apart from each other. The counts and byte totals are unsigned 32-bit and wrap without
// notice.
#include "histogram/histogram.h"
#include "outputs/outputs.h"

#include "Quorrick.h"
#include "frame/locks.h"
#include "frame/runtime_heap.h"
#include "frame/text_builder.h"
#include "platform/platform.h"
#include "stats/counters.h"
#include "stats/peak_gauge_impl.h"

#include <atomic>
#include <cstdio>
#include <new>

namespace velt::zur::memory {

namespace detail {

HistogramRecord histogram_table[kHistogramRecords];
BytesGauge histogram_bytes(kHistogramBytesShare);
std::atomic<std::uint32_t> histogram_generation{0};
std::atomic<bool> histogram_shares_off{false};
std::atomic<bool> histogram_started{false};
std::atomic<std::uint32_t> histogram_no_shares[kHistogramRecords] = {};

namespace {

using namespace histogram_detail;

// Gross size HistogramSizeLimit or more.
constexpr HistogramRecord& large_blocks = histogram_table[HistogramSizeLimit];

std::uint32_t get(const std::uint32_t& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
void put(std::uint32_t& v, std::uint32_t value) { __atomic_store_n(&v, value, __ATOMIC_RELAXED); }

std::uint32_t headroom(std::uint32_t share) {
    return CountShare::headroom(share, CountShare::kCount);
}
constexpr std::uint32_t kNeverOpened = CountShare::kNeverOpened;

template <class Visit> void forEachTable(Visit visit) {
    forEachCounterSlot([&visit](CounterSlot& slot) {
        std::atomic<std::uint32_t>* table = slot.histogramShares.load(std::memory_order_seq_cst);
        if (table != histogram_no_shares)
            visit(table);
    });
}

// The calling thread's table, made at its first counted block (fresh pages are zeros:
// every share never opened); null when the system has no pages for it: the thread then
// counts on R alone.
std::atomic<std::uint32_t>* tableOf(CounterSlot& slot) {
    std::atomic<std::uint32_t>* table = slot.histogramShares.load(std::memory_order_acquire);
    if (table != histogram_no_shares)
        return table;
    constexpr std::size_t kBytes = sizeof(std::atomic<std::uint32_t>) * kHistogramRecords;
    void* pages = pagesRequest(kBytes);
    if (pages == nullptr)
        return nullptr;
    table = new (pages) std::atomic<std::uint32_t>[kHistogramRecords];
    // Sequentially consistent, as a new slot is (stats/counters.cpp): a raise that takes
    // its turn after this thread has looked at the generation finds the table.
    std::atomic<std::uint32_t>* none = histogram_no_shares;
    if (!slot.histogramShares.compare_exchange_strong(none, table, std::memory_order_seq_cst)) {
        platform::pagesUnmap(pages, kBytes); // the emergency slot's table, made by another thread
        return none;
    }
    return table;
}

// One record's cells for the gauge's algorithm: R and the peak are plain words read and
// written through atomic operations; every record shares the histogram's raise turn.
struct RecordCells {
    HistogramRecord& record;
    std::atomic<std::uint32_t>& generation() noexcept { return histogram_generation; }
    std::uint32_t reserve(int) const noexcept { return load(record.reserve); }
    bool casReserve(int, std::uint32_t& seen, std::uint32_t desired) noexcept {
        return __atomic_compare_exchange_n(&record.reserve, &seen, desired, true, __ATOMIC_SEQ_CST,
                                           __ATOMIC_RELAXED);
    }
    std::uint32_t addReserve(int, std::uint32_t change) noexcept {
        return __atomic_add_fetch(&record.reserve, change, __ATOMIC_SEQ_CST);
    }
    std::uint32_t peak(int) const noexcept { return load(record.peak); }
    void setPeak(int, std::uint32_t value) noexcept { put(record.peak, value); }
    // Not while R stands above the peak (histogramClearPeaks): until a raise has set the
    // peak again, a charge from headroom would not raise it.
    bool mayReopen() const noexcept { return load(record.reserve) <= load(record.peak); }
};

// The shares of record `index`: that word of every thread's table.
struct TableShares {
    template <class Visit> static void forEach(std::uint32_t index, Visit visit) {
        forEachTable([&](std::atomic<std::uint32_t>* table) { visit(table[index]); });
    }
};

// Under a StatisticsFreeze: every share of the records below `end` closed, its headroom
// taken off R, so that R is the count; the shares reopen at their threads' next charge.
void collectShares(std::uint32_t end) {
    forEachTable([end](std::atomic<std::uint32_t>* table) {
        for (std::uint32_t i = 0; i < end; ++i) {
            const std::uint32_t old = table[i].exchange(kNeverOpened, std::memory_order_relaxed);
            if (headroom(old) != 0)
                __atomic_sub_fetch(&histogram_table[i].reserve, headroom(old), __ATOMIC_RELAXED);
        }
    });
}

// Under a StatisticsFreeze: the live count of record `index`.
std::uint32_t currentOf(std::uint32_t index, std::atomic<std::uint32_t>* const* tables,
                        int tableCount) {
    std::uint32_t held = 0;
    for (int t = 0; t < tableCount; ++t)
        held += headroom(tables[t][index].load(std::memory_order_relaxed));
    return get(histogram_table[index].reserve) - held;
}

void clearAll() {
    collectShares(kHistogramRecords);
    for (HistogramRecord& r : histogram_table) {
        put(r.peak, 0);
        put(r.reserve, 0);
    }
    histogram_bytes.clear();
    histogram_shares_off.store(false, std::memory_order_relaxed);
}

} // namespace

namespace histogram_detail {

void countSlow(CounterSlot& slot, std::uint32_t index) {
    if (QJ_UNLIKELY(!histogram_started.load(std::memory_order_relaxed)))
        histogram_started.store(true, std::memory_order_relaxed);
    HistogramRecord& record = histogram_table[index];
    if (histogram_shares_off.load(std::memory_order_relaxed)) {
        // Every change on R, which is the count: the peak is a maximum of the values the
        // adds produce.
        const std::uint32_t count = __atomic_add_fetch(&record.reserve, 1u, __ATOMIC_SEQ_CST);
        std::uint32_t seen = load(record.peak);
        while (count > seen && !__atomic_compare_exchange_n(&record.peak, &seen, count, true,
                                                            __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        }
        return;
    }
    std::atomic<std::uint32_t>* table = tableOf(slot);
    RecordCells cells{record};
    constexpr std::uint32_t kOne[1] = {1};
    gauge_algorithm::chargeSlow<CountShare, TableShares>(
        cells, index, table != nullptr ? &table[index] : nullptr, kOne, nullptr, nullptr);
}

} // namespace histogram_detail

void histogramWriteFile(const char* path) {
    ScopedLock lock(histogramLock());
    StatisticsFreeze freeze;
    if (!histogram_started.load(std::memory_order_relaxed) || path == nullptr)
        return;
    std::FILE* file = outputs::openForWriting(path, "wt");
    if (file == nullptr)
        return;
    char text[4096];
    TextBuilder out(text, sizeof text, file);
    // The large-block counts include blocks of exactly HistogramSizeLimit bytes.
    out.append("Allocations greater than %u bytes\n", HistogramSizeLimit);
    // Every count is R less the threads' headroom: the tables are gathered once.
    constexpr int kMostTables = 256;
    std::atomic<std::uint32_t>* tables[kMostTables];
    int tableCount = 0;
    forEachTable([&](std::atomic<std::uint32_t>* table) {
        if (tableCount < kMostTables)
            tables[tableCount++] = table;
    });
    if (tableCount == kMostTables) {
        // More threads than the list holds: take their headroom back instead.
        collectShares(kHistogramRecords);
        tableCount = 0;
    }
    auto current = [&](std::uint32_t index) { return currentOf(index, tables, tableCount); };
    const PeakGaugeValues bytes = histogram_bytes.read();
    out.append("Current:%u Peak:%u\n", current(HistogramSizeLimit), get(large_blocks.peak));
    out.append("Total bytes allocated. Current:%u Peak:%u\n\n",
               static_cast<std::uint32_t>(bytes.bytes),
               static_cast<std::uint32_t>(bytes.peakBytes));
    for (std::uint32_t size = 0; size < HistogramSizeLimit; ++size) {
        const std::uint32_t live = current(size);
        if (live > 0)
            out.append("Size:%u Current:%u Peak:%u\n", size, live, get(histogram_table[size].peak));
    }
    out.appendText("\nBlocks where current is zero\n\n");
    for (std::uint32_t size = 0; size < HistogramSizeLimit; ++size) {
        const std::uint32_t peak = get(histogram_table[size].peak);
        if (peak > 0 && current(size) == 0)
            out.append("Size:%u Peak:%u\n", size, peak);
    }
    out.flush();
    std::fclose(file);
}

void histogramResetForTesting() {
    ScopedLock lock(histogramLock());
    StatisticsFreeze freeze;
    clearAll();
    histogram_started.store(false, std::memory_order_relaxed);
}

} // namespace detail

// The byte total and its peak at one instant (the shares are summed under a freeze); 0
// before the first counted block, without a freeze.
std::uint32_t histogramCurrentUsedMemory() {
    if (!detail::histogram_started.load(std::memory_order_relaxed))
        return 0;
    detail::StatisticsFreeze freeze;
    return static_cast<std::uint32_t>(detail::histogram_bytes.read().bytes);
}

std::uint32_t histogramPeakUsedMemory() {
    if (!detail::histogram_started.load(std::memory_order_relaxed))
        return 0;
    detail::StatisticsFreeze freeze;
    return static_cast<std::uint32_t>(detail::histogram_bytes.read().peakBytes);
}

void histogramDumpToFile(const char* path) { detail::histogramWriteFile(path); }

void histogramClearPeaks() {
    ScopedLock lock(detail::histogramLock());
    detail::StatisticsFreeze freeze;
    // The shared record of the large blocks keeps its counts. No headroom may stay on a
    // thread under a peak of 0: a charge taken from it would not raise the peak.
    detail::collectShares(detail::HistogramSizeLimit);
    for (std::uint32_t size = 0; size < detail::HistogramSizeLimit; ++size)
        detail::put(detail::histogram_table[size].peak, 0);
}

void histogramClearCurrent() {
    ScopedLock lock(detail::histogramLock());
    detail::StatisticsFreeze freeze;
    // The blocks still live will be released: from now on every change is made on R,
    // which is then the count, so that no release takes a count below 0.
    detail::collectShares(detail::kHistogramRecords);
    detail::histogram_shares_off.store(true, std::memory_order_relaxed);
    for (std::uint32_t size = 0; size < detail::HistogramSizeLimit; ++size)
        detail::put(detail::histogram_table[size].reserve, 0);
}

} // namespace velt::zur::memory
