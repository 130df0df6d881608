// The gauges of the counter slots: the memory names' (blocks and bytes) and the
// histogram's byte total.
#include "stats/peak_gauge_impl.h"

namespace velt::zur::memory::detail {

// The out-of-line members of each (an instantiation of the whole class would make the fast
// paths of the other encoding too).
#define QJ_GAUGE_MEMBERS(Gauge)                                                                    \
    template void Gauge::chargeSlow(std::atomic<std::uint64_t>&, std::uint32_t, Gauge::Before,     \
                                    void*) noexcept;                                               \
    template PeakGaugeValues Gauge::read() const noexcept;                                         \
    template void Gauge::clear() noexcept;                                                         \
    template void Gauge::clearValues() noexcept;
QJ_GAUGE_MEMBERS(PeakGauge)
QJ_GAUGE_MEMBERS(BytesGauge)
#undef QJ_GAUGE_MEMBERS

} // namespace velt::zur::memory::detail
