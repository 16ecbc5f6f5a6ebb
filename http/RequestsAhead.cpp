#include "http/RequestsAhead.h"

#include <algorithm>
#include <cmath>

namespace {

// The answer bytes still to come should last this many round trips.
constexpr double BytesRoundTrips = 1.5;

} // namespace

RequestsAhead::RequestsAhead(const Measured &measured)
{
    if (measured.roundTripUs < 0 || measured.bytes <= 0)
        return;
    // A short sample is taken as long as the shorter of MinSampleMs and the
    // round trip: answers that all came within a round trip ask for half as
    // many again at least.
    const double shortest = std::min<double>(MinSampleMs * 1000.0, double(measured.roundTripUs));
    const double busyUs = std::max({double(measured.busyUs), shortest, 1.0});
    const double roundTrip = double(measured.roundTripUs) / busyUs;
    const double bytes = double(measured.bytes) * roundTrip * BytesRoundTrips;
    m_bytes = qint64(std::clamp(bytes, double(MinBytes), double(MaxBytes)));
    const double answers = std::ceil(double(measured.answers) * roundTrip);
    m_requests = int(std::clamp(answers, 1.0, double(MaxRequests)));
}

bool RequestsAhead::wantsMore(int requestsUnderWay, qint64 bytesAhead) const
{
    if (requestsUnderWay >= MaxRequests || bytesAhead >= MaxBytes)
        return false;
    return requestsUnderWay < m_requests || bytesAhead <= m_bytes;
}
