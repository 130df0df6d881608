// The peak gauge's algorithm (stats/peak_gauge.h): charges on the reserve, raises, and the
// gauges' readers. Included by the sources that instantiate it: the gauges of the counter
// slots (peak_gauge.cpp) and the histogram's per-size counts (histogram/histogram.cpp).
//
// Cells (where R, the peak and the raise turn live) offer: generation(), odd while a raise
// runs; reserve(which), casReserve(which, seen, desired) (sequentially consistent, weak),
// addReserve(which, change) (sequentially consistent, answers the new value), peak(which),
// setPeak(which, value); and mayReopen(), whether a closed share may reopen now that no
// raise runs.
#ifndef QJ_STATS_PEAK_GAUGE_IMPL_H
#define QJ_STATS_PEAK_GAUGE_IMPL_H

#include "stats/peak_gauge.h"

#include "platform/platform.h"

#include <atomic>

namespace velt::zur::memory::detail::gauge_algorithm {

// Adds `amount` to R of value `which` if R stays within its peak.
template <class Encoding, class Cells>
bool addWithinPeak(Cells& cells, int which, typename Encoding::Value amount) noexcept {
    typename Encoding::Value seen = cells.reserve(which);
    for (;;) {
        // The peak only grows (but for the clears, which no charge runs beside): a stale
        // peak can only send the charge to a raise, which is exact.
        if (seen + amount > cells.peak(which))
            return false;
        if (cells.casReserve(which, seen, seen + amount))
            return true;
    }
}

// The charge of `amounts` by the thread whose share is `own` (null: a thread without
// shares) that takes R past a peak; `before`, when not null, runs in the turn first.
template <class Encoding, class Shares, class Cells>
void raise(Cells& cells, std::uint32_t key, std::atomic<typename Encoding::Word>* own,
           const typename Encoding::Value* charged, GaugeBefore before, void* context) noexcept {
    using Word = typename Encoding::Word;
    using Value = typename Encoding::Value;
    constexpr int kValues = Encoding::kValues;
    constexpr int kLead = Encoding::kLead;
    Value amounts[kValues];
    for (int which = 0; which < kValues; ++which)
        amounts[which] = charged[which];
    // Take the turn. While another raise runs, the room it hands out may let this charge
    // onto the reserve after all.
    std::atomic<std::uint32_t>& turn = cells.generation();
    std::uint32_t generation = turn.load(std::memory_order_relaxed);
    for (;;) {
        if ((generation & 1u) == 0 &&
            turn.compare_exchange_weak(generation, generation + 1, std::memory_order_seq_cst,
                                       std::memory_order_relaxed))
            break;
        platform::relax();
        if (before == nullptr) {
            bool left = false;
            for (int which = 0; which < kValues; ++which) {
                if (amounts[which] != 0 && addWithinPeak<Encoding>(cells, which, amounts[which]))
                    amounts[which] = 0;
                left = left || amounts[which] != 0;
            }
            if (!left)
                return;
        }
        generation = turn.load(std::memory_order_relaxed);
    }
    // Close every share, collecting its headroom. A share made from now on starts closed
    // (never opened), and no thread opens a share before the turn ends. The threads that
    // held headroom are the ones that release: they get a part of the room back.
    const Word closed = Encoding::closedWord(generation + 1);
    Value collected[kValues] = {};
    constexpr int kMostHolders = 32;
    std::atomic<Word>* holders[kMostHolders + 1];
    int holderCount = 0;
    if (own != nullptr)
        holders[holderCount++] = own;
    Shares::forEach(key, [&](std::atomic<Word>& word) {
        const Word old = word.exchange(closed, std::memory_order_seq_cst);
        bool held = false;
        for (int which = 0; which < kValues; ++which) {
            const Value headroom = Encoding::headroom(old, which);
            collected[which] += headroom;
            held = held || headroom != 0;
        }
        if (held && &word != own && holderCount <= kMostHolders)
            holders[holderCount++] = &word;
    });
    if (before != nullptr)
        before(context, static_cast<std::int64_t>(cells.peak(kLead)),
               static_cast<std::uint32_t>(amounts[kLead]));
    // No thread holds headroom now: R = V + collected, and this add yields the exact value
    // after the charge, the new peak when it is above the old one.
    Value part[kValues] = {};
    bool anyPart = false;
    for (int which = 0; which < kValues; ++which) {
        const Value value =
            cells.addReserve(which, static_cast<Value>(amounts[which] - collected[which]));
        if (value > cells.peak(which))
            cells.setPeak(which, value);
        if (holderCount == 0)
            continue;
        // The room left under the peak goes back as headroom, in equal parts. It is added
        // to R first: until the parts are in the shares, R only stands higher. Nothing
        // while the lead peak is 0 (see BasicPeakGauge::charge).
        const auto holderValue = static_cast<Value>(holderCount);
        Value seen = cells.reserve(which);
        for (;;) {
            const Value peak = cells.peak(which);
            part[which] = cells.peak(kLead) != 0 && seen < peak ? (peak - seen) / holderValue : 0;
            if (part[which] > Encoding::kMost[which])
                part[which] = Encoding::kMost[which];
            if (part[which] == 0 || cells.casReserve(which, seen, seen + part[which] * holderValue))
                break;
        }
        anyPart = anyPart || part[which] != 0;
    }
    if (anyPart) {
        const Word share = Encoding::openWord(part);
        for (int i = 0; i < holderCount; ++i)
            holders[i]->store(share, std::memory_order_seq_cst);
    }
    turn.store(generation + 2, std::memory_order_release);
}

// A charge of `amounts` (each at least 0, the lead at least 1) that the fast path of the
// thread whose share is `own` (null: a thread without shares) did not make: from the
// share's headroom, on R within the peaks, or by a raise. While the lead peak is 0 a
// charge with `before` goes straight to a raise.
template <class Encoding, class Shares, class Cells>
void chargeSlow(Cells& cells, std::uint32_t key, std::atomic<typename Encoding::Word>* own,
                const typename Encoding::Value* amounts, GaugeBefore before,
                void* context) noexcept {
    using Word = typename Encoding::Word;
    using Value = typename Encoding::Value;
    constexpr int kValues = Encoding::kValues;
    if (before != nullptr && cells.peak(Encoding::kLead) == 0) {
        raise<Encoding, Shares>(cells, key, own, amounts, before, context);
        return;
    }
    while (own != nullptr) {
        Word seen = own->load(std::memory_order_acquire);
        if (Encoding::isClosed(seen)) {
            // Closed by a raise, or never opened: reopen it, empty, unless a raise runs (or
            // the cells forbid it). A raise that starts later either closes it again first
            // (the exchange makes this compare fail) or collects it afterwards.
            if ((cells.generation().load(std::memory_order_seq_cst) & 1u) != 0 ||
                !cells.mayReopen())
                break;
            own->compare_exchange_strong(seen, Encoding::kEmpty, std::memory_order_seq_cst);
            continue;
        }
        bool covered = true;
        for (int which = 0; which < kValues; ++which)
            covered = covered && Encoding::headroom(seen, which) >= amounts[which];
        if (!covered)
            break;
        if (own->compare_exchange_strong(seen,
                                         seen - (Encoding::openWord(amounts) - Encoding::kEmpty),
                                         std::memory_order_relaxed))
            return;
    }
    // The headroom does not cover it: on the reserve, within the peaks, or a raise.
    Value rest[kValues];
    bool left = false;
    for (int which = 0; which < kValues; ++which) {
        rest[which] = amounts[which];
        if (rest[which] != 0 && addWithinPeak<Encoding>(cells, which, rest[which]))
            rest[which] = 0;
        left = left || rest[which] != 0;
    }
    if (left)
        raise<Encoding, Shares>(cells, key, own, rest, nullptr, nullptr);
}

} // namespace velt::zur::memory::detail::gauge_algorithm

namespace velt::zur::memory::detail {

template <class Encoding, class Shares>
void BasicPeakGauge<Encoding, Shares>::chargeSlow(std::atomic<std::uint64_t>& word,
                                                  std::uint32_t bytes, Before before,
                                                  void* context) noexcept {
    Value amounts[kValues];
    if constexpr (kValues == 2) {
        amounts[PairShare::kCount] = 1;
        amounts[PairShare::kBytes] = bytes;
    } else {
        amounts[0] = bytes;
    }
    gauge_algorithm::chargeSlow<Encoding, Shares>(*this, share_, &word, amounts, before, context);
}

template <class Encoding, class Shares>
PeakGaugeValues BasicPeakGauge<Encoding, Shares>::read() const noexcept {
    Value held[kValues] = {};
    Shares::forEach(share_, [&](std::atomic<Word>& share) {
        const Word word = share.load(std::memory_order_relaxed);
        for (int which = 0; which < kValues; ++which)
            held[which] += Encoding::headroom(word, which);
    });
    Value value[kValues];
    for (int which = 0; which < kValues; ++which)
        value[which] = reserve_[which].load(std::memory_order_relaxed) - held[which];
    if constexpr (kValues == 2)
        return {value[PairShare::kCount], value[PairShare::kBytes], peak(PairShare::kCount),
                peak(PairShare::kBytes)};
    else
        return {0, value[0], 0, peak(0)};
}

template <class Encoding, class Shares>
void BasicPeakGauge<Encoding, Shares>::clearValues() noexcept {
    // Closed shares hold nothing: with all of them closed, R is the value itself. They
    // reopen, empty, at their threads' next charges.
    Shares::forEach(share_, [](std::atomic<Word>& share) {
        share.store(Encoding::kNeverOpened, std::memory_order_relaxed);
    });
    for (int which = 0; which < kValues; ++which)
        reserve_[which].store(0, std::memory_order_relaxed);
}

template <class Encoding, class Shares> void BasicPeakGauge<Encoding, Shares>::clear() noexcept {
    clearValues();
    for (int which = 0; which < kValues; ++which)
        peak_[which].store(0, std::memory_order_relaxed);
}

} // namespace velt::zur::memory::detail

#endif // QJ_STATS_PEAK_GAUGE_IMPL_H
