#include "http/RequestsAhead.h"

#include <algorithm>

namespace {

// The answer bytes still to come should last this many round trips.
constexpr double RoundTripsAhead = 1.5;

} // namespace

RequestsAhead::RequestsAhead(const Measured &measured)
{
    if (measured.roundTripUs < 0 || measured.bytes <= 0)
        return;
    // A short sample of a few segments is taken as long as the shorter of
    // MinSampleMs and the round trip: answers that all came within a round
    // trip ask for half as much again at least.
    const double shortest = measured.bytes >= MinSampleBytes
                                ? 0.0
                                : std::min<double>(MinSampleMs * 1000.0, double(measured.roundTripUs));
    const double busyUs = std::max({double(measured.busyUs), shortest, 1.0});
    const double bytes = double(measured.bytes) * RoundTripsAhead * double(measured.roundTripUs) / busyUs;
    m_bytes = qint64(std::clamp(bytes, double(MinBytes), double(MaxBytes)));
    m_rateKnown = true;
}

bool RequestsAhead::wantsMore(int requestsUnderWay, qint64 bytesAhead) const
{
    return requestsUnderWay < MaxRequests && bytesAhead < MaxBytes
           && (m_rateKnown ? bytesAhead <= m_bytes : bytesAhead < m_bytes);
}
