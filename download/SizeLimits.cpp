#include "download/SizeLimits.h"

SizeLimits SizeLimits::of(qint64 size, qint64 maxSize)
{
    SizeLimits limits;
    limits.setExpectedSize(size);
    limits.setMaxSize(size >= 0 ? size : maxSize);
    return limits;
}

void SizeLimits::setExpectedSize(qint64 size)
{
    m_expectedSize = size >= 0 ? size : -1;
}

void SizeLimits::setMaxSize(qint64 bytes)
{
    m_maxSize = bytes >= 0 ? bytes : -1;
}

qint64 SizeLimits::bound() const
{
    if (knowsSize())
        return qMin(m_expectedSize, Ceiling);
    return m_maxSize >= 0 ? qMin(m_maxSize, Ceiling) : Ceiling;
}

QString SizeLimits::conflict() const
{
    if (!knowsSize())
        return QString();
    if (m_expectedSize > Ceiling) {
        return QStringLiteral("the expected size of %1 bytes is more than the %2 bytes a download may have")
            .arg(m_expectedSize).arg(Ceiling);
    }
    if (m_maxSize >= 0 && m_expectedSize > m_maxSize) {
        return QStringLiteral("the expected size of %1 bytes is more than the max size of %2 bytes")
            .arg(m_expectedSize).arg(m_maxSize);
    }
    return QString();
}

QString SizeLimits::refusal(qint64 size, const QString &source) const
{
    if (knowsSize() && size != m_expectedSize) {
        return QStringLiteral("%1 announces %2 bytes; expected exactly %3")
            .arg(source).arg(size).arg(m_expectedSize);
    }
    if (size > bound())
        return QStringLiteral("%1 announces %2 bytes; at most %3 allowed").arg(source).arg(size).arg(bound());
    return QString();
}

QString SizeLimits::excess(qint64 bytes, const QString &source) const
{
    if (bytes <= bound())
        return QString();
    return QStringLiteral("%1 goes on to %2 bytes; at most %3 allowed").arg(source).arg(bytes).arg(bound());
}
