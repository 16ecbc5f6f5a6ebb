#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QPair>
#include <QtGlobal>

// The recent speed of a transfer, from samples of the bytes received so far,
// measured over the last few seconds.
class TransferRate
{
public:
    // The speed is measured over this much of the recent past.
    static constexpr qint64 WindowMs = 3000;

    // Starts the clock; samples count from here.
    void start();
    // Notes that `received` bytes have arrived by now; returns the speed in
    // bytes per second over the window (0 until there is a span to measure).
    qint64 sample(qint64 received);

private:
    QElapsedTimer m_clock;
    QList<QPair<qint64, qint64>> m_samples;  // (ms, bytes received) of the window
};
