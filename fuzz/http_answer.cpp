// The HTTP answer reader of HttpConnection: heads, bodies by length, chunked
// bodies with their extensions and trailers, interim answers, several
// answers back to back, all fed in the pieces the input chooses (at once,
// byte by byte, or in pieces of random sizes).
//
// Input: a flags byte, a seed byte for the piece sizes, then what the server
// sends.

#include "FuzzCheck.h"

#include "http/HttpConnection.h"
#include "http/HttpExchange.h"
#include "http/HttpFields.h"
#include "download/SizeLimits.h"

#include <QCoreApplication>
#include <QList>
#include <QUrl>

#include <cstdint>
#include <memory>

namespace {

// Flags of the input's first byte.
constexpr uint8_t SplitMask = 0x03;      // 0: at once, 1: byte by byte, else pieces from the seed
constexpr uint8_t HeadRequest = 0x04;    // the first request is a HEAD
constexpr uint8_t SecondRequest = 0x08;  // a second request follows the first on the connection
constexpr uint8_t RefuseBody = 0x10;     // the first exchange does not want the body
constexpr uint8_t StopEarly = 0x20;      // the first exchange stops after some of the body
constexpr uint8_t KnowsLength = 0x40;    // the first exchange says how much it expects

// What the engine refuses to hold however the server frames it.
constexpr qint64 MaxHeadSize = 64 * 1024;
constexpr qint64 EarlyStopBytes = 100;
constexpr qint64 FileBound = 1 << 20;

class CheckingExchange : public HttpExchange
{
public:
    CheckingExchange(QByteArray method, bool wantsBody, bool stopsEarly, qint64 expected)
        : m_method(std::move(method)), m_wantsBody(wantsBody), m_stopsEarly(stopsEarly), m_expected(expected)
    {
        m_limits.setMaxSize(FileBound);
    }

    QByteArray requestMethod() const override { return m_method; }
    QUrl requestUrl() const override { return QUrl(QStringLiteral("http://fuzz.invalid:80/file?x=1")); }
    QList<Header> requestHeaders() const override { return {{"Range", "bytes=0-99"}}; }
    qint64 expectedBytes() const override { return m_expected; }

    bool HeadReceived(const HttpResponseHead &head) override
    {
        FUZZ_CHECK(!m_head && m_endings == 0);
        FUZZ_CHECK(head.status >= 200 || head.status < 100);
        m_head = true;
        m_noBody = m_method == "HEAD" || head.status == 204 || head.status == 304;
        m_chunked = head.header("transfer-encoding").toLower().contains("chunked");
        for (auto it = head.headers.cbegin(); it != head.headers.cend(); ++it)
            FUZZ_CHECK(it.key() == it.key().toLower() && it.key().size() < MaxHeadSize);

        qint64 length = -1;
        if (head.hasHeader("content-length")
            && HttpFields::parseContentLength(head.header("content-length"), &length))
            FUZZ_CHECK(length >= 0);
        if (!m_noBody && !m_chunked)
            m_length = length;

        HttpFields::ContentRange range;
        if (head.hasHeader("content-range") && HttpFields::parseContentRange(head.header("content-range"), &range)) {
            FUZZ_CHECK(range.first <= range.last);
            FUZZ_CHECK(range.total < 0 || range.last < range.total);
            FUZZ_CHECK((range.first < 0) == (range.last < 0));
            FUZZ_CHECK(range.first >= 0 || range.total >= 0);
            if (range.total >= 0 && m_limits.refusal(range.total, QStringLiteral("Content-Range")).isEmpty())
                FUZZ_CHECK(range.total <= m_limits.bound());
            if (range.last >= 0 && m_limits.excess(range.last + 1, QStringLiteral("Content-Range")).isEmpty())
                FUZZ_CHECK(range.last < m_limits.bound());
        }
        return m_wantsBody;
    }

    bool BodyReceived(const char *data, qint64 size) override
    {
        FUZZ_CHECK(m_head && m_wantsBody && !m_noBody && m_endings == 0);
        FUZZ_CHECK(data && size > 0);
        m_bodyBytes += size;
        FUZZ_CHECK(m_length < 0 || m_bodyBytes <= m_length);
        return !(m_stopsEarly && m_bodyBytes >= EarlyStopBytes);
    }

    void ExchangeEnded(Outcome outcome, const QString &errorString) override
    {
        ++m_endings;
        FUZZ_CHECK(m_endings == 1);
        if (outcome == Outcome::Answered) {
            FUZZ_CHECK(m_head);
            // A body read to the end by its length has all of it.
            if (m_length >= 0 && m_wantsBody && !m_stopsEarly)
                FUZZ_CHECK(m_bodyBytes == m_length);
        } else {
            FUZZ_CHECK(!errorString.isEmpty());
        }
    }

    int endings() const { return m_endings; }

private:
    const QByteArray m_method;
    const bool m_wantsBody;
    const bool m_stopsEarly;
    const qint64 m_expected;
    SizeLimits m_limits;
    bool m_head = false;
    bool m_noBody = false;
    bool m_chunked = false;
    qint64 m_length = -1;  // a body framed by its Content-Length
    qint64 m_bodyBytes = 0;
    int m_endings = 0;
};

// The size of the next piece: 1 to 64 bytes, from a small generator seeded by the input.
qint64 nextPiece(uint32_t *state)
{
    *state ^= *state << 13;
    *state ^= *state >> 17;
    *state ^= *state << 5;
    return 1 + qint64(*state % 64);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t flags = data[0];
    uint32_t state = 0x9e3779b9u ^ data[1];
    const char *answer = reinterpret_cast<const char *>(data + 2);
    const qint64 answerSize = qint64(size) - 2;

    // No socket and no time-out: only the bytes below reach it.
    HttpConnection connection(QUrl(QStringLiteral("http://fuzz.invalid:80/")), 0);
    connection.detachFromNetwork();
    CheckingExchange first((flags & HeadRequest) ? "HEAD" : "GET", !(flags & RefuseBody), flags & StopEarly,
                           (flags & KnowsLength) ? EarlyStopBytes : -1);
    std::unique_ptr<CheckingExchange> second;
    connection.send(&first);
    if (flags & SecondRequest) {
        second = std::make_unique<CheckingExchange>("GET", true, false, -1);
        connection.send(second.get());
    }

    qint64 at = 0;
    while (at < answerSize) {
        qint64 piece = answerSize - at;
        if ((flags & SplitMask) == 1)
            piece = 1;
        else if ((flags & SplitMask) != 0)
            piece = qMin(piece, nextPiece(&state));
        if (!connection.receive(answer + at, piece))
            break;
        at += piece;
    }
    connection.close(QStringLiteral("the input ends"));
    FUZZ_CHECK(first.endings() == 1);
    FUZZ_CHECK(!second || second->endings() == 1);
    return 0;
}
