// An exact shared block count and byte total with their peaks, charged without writing a
// shared cache line while the values stay below their peaks.
//
// Two threads that charge one shared record at once make its cache line travel between
// their cores on every charge, and that transfer costs more than a whole allocation. A
// gauge therefore keeps, for each of its two values, a reserve R on its shared line, and
// every thread keeps a share of headroom in its own counter slot, so that always
//     R = V + (the threads' headroom),   R <= P,
// where V is the exact value and P its peak. A release adds its amount to the releasing
// thread's headroom and leaves R alone; a charge that the thread's headroom covers takes
// it from there. Both touch only the thread's own slot, and V stays at or below P
// without anyone looking.
//
// A charge that the headroom does not cover adds to R directly while R stays within P (one
// atomic on the shared line). Only a charge that would take R past P can raise the peak,
// and it must know V exactly at that moment: the raise closes every thread's share,
// collecting its headroom (one exchange per slot); then R = V + collected, and one atomic
// add of the charge less the collected headroom yields the exact new value, which becomes
// the peak. Raises take turns through the generation word, odd while one runs. A closed
// share holds no headroom and its thread charges and releases on R; the thread reopens it,
// empty, once no raise runs. Every step is one atomic operation on one word, so each
// charge and release takes effect at one instant, and the peak is the exact maximum of
// the value over those instants.
//
// Readers hold a StatisticsFreeze (stats/counters.h): the gauges are charged inside
// statistics sections, so the reader sees R and every share at one instant.
//
// The algorithm exists once (peak_gauge_impl.h). What varies is given to it as policies:
//   - the share encoding: what a thread's share word holds (PairShare: headroom blocks and
//     bytes in 64 bits; BytesShare: headroom bytes alone; CountShare: a 32-bit block count,
//     the histogram's per-size counts), how a closed share is told apart, and the most
//     headroom a share holds;
//   - the cells: where R, the peak and the raise turn live (a gauge's own members; one
//     histogram record and the histogram's turn), and when a closed share may reopen;
//   - the shares: a static `forEach(key, visit)` that calls `visit(std::atomic<Word>&)`
//     for every share of the gauge named `key` (the raises', readers' and clears' walk).
//     SlotShares keeps them in the counter slots (CounterSlot::gaugeShares[key]).
#ifndef QJ_STATS_PEAK_GAUGE_H
#define QJ_STATS_PEAK_GAUGE_H

#include "platform/hints.h"
#include "stats/counters.h"

#include <atomic>
#include <cstdint>

namespace velt::zur::memory::detail {

// The two values of a gauge, and their peaks.
struct PeakGaugeValues {
    std::int64_t count;
    std::int64_t bytes;
    std::int64_t peakCount;
    std::int64_t peakBytes;
};

// The share word as the fast paths see it before their compare-and-swap, which checks it.
// On 32-bit x86 an atomic 64-bit load is an x87 load and store through memory: there the
// two halves are read as they are, and a torn value fails the compare-and-swap like any
// stale one. (Acquire either way: x86 does not move loads ahead of this one.)
QJ_ALWAYS_INLINE std::uint64_t peekShare(const std::atomic<std::uint64_t>& word) {
#if defined(__i386__)
    const auto* halves = reinterpret_cast<const volatile std::uint32_t*>(&word);
    const std::uint64_t value = halves[0] | (std::uint64_t{halves[1]} << 32);
    std::atomic_signal_fence(std::memory_order_acquire);
    return value;
#else
    return word.load(std::memory_order_acquire);
#endif
}

// --- Share encodings -------------------------------------------------------------------
// Each names its Word and Value types, its kValues values (the last, kLead, is the one
// whose peak of 0 means that nothing was counted yet), the most headroom a share holds of
// each, and: isClosed(word); closedWord(generation), the word a raise of that generation
// leaves; headroom(word, which), 0 for a closed share; openWord(parts), the open share
// holding those parts (kEmpty: none); kNeverOpened, a closed word no raise writes.

// Headroom bytes in bits 32-63, the tag in bits 16-31, headroom blocks in bits 0-15. An
// open share has tag 0 (neither fast test lets a borrow or a carry reach it). A closed one
// has no blocks, all bytes ones (which no open share reaches: its bytes grow only with its
// blocks, and a raise hands out less), and as tag the low bits of the generation of the
// raise that closed it (odd), or 0xFFFE for a slot made while a raise may run.
struct PairShare {
    using Word = std::uint64_t;
    using Value = std::int64_t;
    static constexpr int kValues = 2;
    enum { kCount, kBytes };
    static constexpr int kLead = kBytes;
    static constexpr Value kMost[kValues] = {0xFFFF, 0xFFFFFFFE};
    static constexpr unsigned kBytesShift = 32;
    static constexpr Word kClosed = 0xFFFFFFFF00000000ull;
    static constexpr Word kEmpty = 0;
    static constexpr Word kNeverOpened = 0xFFFFFFFFFFFE0000ull;

    static constexpr Word bytesField(std::uint32_t bytes) { return Word{bytes} << kBytesShift; }
    static constexpr bool isClosed(Word word) { return (word & ~Word{0xFFFF0000}) == kClosed; }
    static constexpr Word closedWord(std::uint32_t generation) {
        return kClosed | (Word{generation & 0xFFFF} << 16);
    }
    static constexpr Value headroom(Word word, int which) {
        if (isClosed(word))
            return 0;
        return static_cast<Value>(which == kCount ? word & 0xFFFF : word >> kBytesShift);
    }
    static constexpr Word openWord(const Value* parts) {
        return bytesField(static_cast<std::uint32_t>(parts[kBytes])) |
               static_cast<Word>(parts[kCount]);
    }
};

// Headroom bytes alone: at most kMostOpen when open; closed, the tag shifted up by 40
// (kNeverOpened is closed in both this form and the pair's).
struct BytesShare {
    using Word = std::uint64_t;
    using Value = std::int64_t;
    static constexpr int kValues = 1;
    enum { kBytes };
    static constexpr int kLead = kBytes;
    static constexpr Value kMost[kValues] = {0xFFFFFFFE};
    static constexpr Word kMostOpen = 0xFFFFFFFFull;
    static constexpr Word kEmpty = 0;
    static constexpr Word kNeverOpened = PairShare::kNeverOpened;

    static constexpr bool isClosed(Word word) { return word > kMostOpen; }
    static constexpr Word closedWord(std::uint32_t generation) {
        return Word{generation & 0xFFFF} << 40;
    }
    static constexpr Value headroom(Word word, int) {
        return isClosed(word) ? 0 : static_cast<Value>(word);
    }
    static constexpr Word openWord(const Value* parts) { return static_cast<Word>(parts[0]); }
};

// A 32-bit block count: an open share holds its headroom plus one (1 to 0x10000); a
// closed one holds 0 when it was never opened (a new table is all zeros), or, shifted up
// by 17, the odd low bits of the generation of the raise that closed it. One compare tells
// a share that can give a block (word - 2 < kRange) or take one (word - 1 < kRange);
// neither passes on a closed share.
struct CountShare {
    using Word = std::uint32_t;
    using Value = std::uint32_t;
    static constexpr int kValues = 1;
    enum { kCount };
    static constexpr int kLead = kCount;
    static constexpr Word kRange = 0xFFFF;
    static constexpr Value kMost[kValues] = {kRange};
    static constexpr Word kEmpty = 1;
    static constexpr Word kNeverOpened = 0;

    static constexpr bool isClosed(Word word) { return word - 1 > kRange; }
    static constexpr Word closedWord(std::uint32_t generation) {
        return (generation & 0x7FFFu) << 17;
    }
    static constexpr Value headroom(Word word, int) { return isClosed(word) ? 0 : word - 1; }
    static constexpr Word openWord(const Value* parts) { return parts[0] + 1; }
};

static_assert(PairShare::kNeverOpened == kNeverOpenedShare &&
                  BytesShare::isClosed(kNeverOpenedShare),
              "new counter slots start with their gauge shares never opened");

// A charge that a share's headroom did not cover, on R within the peaks or by a raise
// (peak_gauge_impl.h). `before`, when not null, runs in the raise's turn, before the
// charge, and sees the lead peak from before it.
using GaugeBefore = void (*)(void* context, std::int64_t peak, std::uint32_t amount);

// The shares of gauge `key` are the words CounterSlot::gaugeShares[key].
struct SlotShares {
    template <class Visit> static void forEach(std::uint32_t key, Visit visit) {
        forEachCounterSlot([&](CounterSlot& slot) { visit(slot.gaugeShares[key]); });
    }
};

// A gauge with its R, peaks and raise turn as members, and its shares where the Shares
// policy keeps them.
template <class Encoding, class Shares> class BasicPeakGauge {
public:
    using Word = typename Encoding::Word;
    using Value = typename Encoding::Value;
    static constexpr int kValues = Encoding::kValues;

    // `key` names the gauge's shares to its Shares policy.
    explicit constexpr BasicPeakGauge(std::uint32_t key) : share_(key) {}
    BasicPeakGauge(const BasicPeakGauge&) = delete;
    BasicPeakGauge& operator=(const BasicPeakGauge&) = delete;

    // One block of `bytes` (at least 1) more or less, by the thread whose counter slot
    // holds `own` (its word gaugeShares[share]), inside a statistics section: a gauge of
    // PairShare. The usual case is one compare-and-swap on the slot's own line; the tests
    // need no look at the tag, as a closed share fails both (no blocks for a charge, the
    // most bytes for a release). (Acquire: what the raise that handed out the headroom
    // wrote before it, such as the first charge's smallest block, is seen.)
    //
    // While the byte peak is 0 (before the first charge, and after clear()) no share holds
    // headroom, and a charge with `before` runs in the raises' turn, in one order with
    // every change of the peaks: `before(context, peakBytes, bytes)` sees the byte peak
    // from before the charge (for a record whose first charge is special).
    using Before = GaugeBefore;
    QJ_ALWAYS_INLINE void charge(std::atomic<std::uint64_t>& own, std::uint32_t bytes,
                                 Before before = nullptr, void* context = nullptr) noexcept {
        static_assert(kValues == 2, "a gauge of blocks and bytes");
        std::uint64_t seen = peekShare(own);
        std::uint64_t left;
        if (QJ_LIKELY(static_cast<std::uint16_t>(seen) != 0 &&
                      !__builtin_sub_overflow(seen, PairShare::bytesField(bytes), &left)) &&
            QJ_LIKELY(own.compare_exchange_strong(seen, left - 1, std::memory_order_relaxed)))
            return;
        chargeSlow(own, bytes, before, context);
    }
    // A release makes no call: when its share is closed or full, it lowers the reserve
    // itself (the charge, which may need a raise, reopens the share).
    QJ_ALWAYS_INLINE void uncharge(std::atomic<std::uint64_t>& own, std::uint32_t bytes) noexcept {
        static_assert(kValues == 2, "a gauge of blocks and bytes");
        std::uint64_t seen = peekShare(own);
        std::uint64_t held;
        if (QJ_LIKELY(static_cast<std::uint16_t>(seen) != 0xFFFF &&
                      !__builtin_add_overflow(seen, PairShare::bytesField(bytes), &held)) &&
            QJ_LIKELY(own.compare_exchange_strong(seen, held + 1, std::memory_order_relaxed)))
            return;
        reserve_[PairShare::kCount].fetch_sub(1, std::memory_order_seq_cst);
        reserve_[PairShare::kBytes].fetch_sub(bytes, std::memory_order_seq_cst);
    }

    // The same for a gauge of BytesShare, whose open share is its headroom bytes and
    // nothing else (a closed one is above kMostOpen: both tests fail on it).
    QJ_ALWAYS_INLINE void chargeBytes(std::atomic<std::uint64_t>& own,
                                      std::uint32_t bytes) noexcept {
        static_assert(kValues == 1, "a gauge of bytes alone");
        std::uint64_t seen = peekShare(own);
        if (QJ_LIKELY(seen - bytes <= BytesShare::kMostOpen) &&
            QJ_LIKELY(own.compare_exchange_strong(seen, seen - bytes, std::memory_order_relaxed)))
            return;
        chargeSlow(own, bytes, nullptr, nullptr);
    }
    // A release from the thread's share; false when the share is closed or full, and the
    // caller lowers the reserve instead (lowerBytes).
    QJ_ALWAYS_INLINE bool unchargeBytes(std::atomic<std::uint64_t>& own,
                                        std::uint32_t bytes) noexcept {
        static_assert(kValues == 1, "a gauge of bytes alone");
        std::uint64_t seen = peekShare(own);
        return QJ_LIKELY(seen <= BytesShare::kMostOpen - bytes) &&
               QJ_LIKELY(
                   own.compare_exchange_strong(seen, seen + bytes, std::memory_order_relaxed));
    }
    void lowerBytes(std::uint32_t bytes) noexcept {
        reserve_[kValues - 1].fetch_sub(bytes, std::memory_order_seq_cst);
    }

    // The values and peaks: for a caller that holds a StatisticsFreeze.
    PeakGaugeValues read() const noexcept;
    // Values, peaks and every thread's headroom back to 0. No charge may run meanwhile.
    void clear() noexcept;
    // The values back to 0, the peaks kept: every share closed, its headroom collected.
    // No charge may run meanwhile.
    void clearValues() noexcept;

    // The cells, for the algorithm (peak_gauge_impl.h).
    std::atomic<std::uint32_t>& generation() noexcept { return generation_; }
    Value reserve(int which) const noexcept {
        return reserve_[which].load(std::memory_order_relaxed);
    }
    bool casReserve(int which, Value& seen, Value desired) noexcept {
        return reserve_[which].compare_exchange_weak(seen, desired, std::memory_order_seq_cst,
                                                     std::memory_order_relaxed);
    }
    Value addReserve(int which, Value change) noexcept {
        return reserve_[which].fetch_add(change, std::memory_order_seq_cst) + change;
    }
    Value peak(int which) const noexcept { return peak_[which].load(std::memory_order_relaxed); }
    void setPeak(int which, Value value) noexcept {
        peak_[which].store(value, std::memory_order_release);
    }
    // A closed share reopens, empty, only once something was counted: while the lead peak
    // is 0 no share holds headroom (see charge()).
    bool mayReopen() const noexcept {
        return peak_[Encoding::kLead].load(std::memory_order_acquire) != 0;
    }

private:
    QJ_NOINLINE void chargeSlow(std::atomic<std::uint64_t>& word, std::uint32_t bytes,
                                Before before, void* context) noexcept;

    const std::uint32_t share_;
    // Odd while a raise runs.
    std::atomic<std::uint32_t> generation_{0};
    std::atomic<Value> reserve_[kValues] = {};
    std::atomic<Value> peak_[kValues] = {};

public:
    static constexpr Word kNeverOpened = Encoding::kNeverOpened;
};

// The memory names' gauges, and the histogram's byte total; their out-of-line members are
// made in peak_gauge.cpp.
using PeakGauge = BasicPeakGauge<PairShare, SlotShares>;
using BytesGauge = BasicPeakGauge<BytesShare, SlotShares>;

} // namespace velt::zur::memory::detail

#endif // QJ_STATS_PEAK_GAUGE_H
