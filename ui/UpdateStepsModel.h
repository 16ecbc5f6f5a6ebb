#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QStringList>

#include <vector>

class QTimer;

// The rows of the update window's table, a step of the run each: what is
// done, to which file, and how it stands. The texts come from the window.
//
// A run can report thousands of steps in one go (small files that all
// arrived before their turn came). Inserting them one by one would have the
// view lay itself out thousands of times while the user waits, so appended
// rows are held and inserted together once control is back in the event
// loop, at most BatchIntervalMs later; status changes of rows already shown
// are announced together at the same time. rowCount() counts the rows
// inserted so far; flush() inserts the held ones at once, for whoever needs
// every row now.
class UpdateStepsModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column { ActionColumn, FileColumn, StatusColumn, ColumnCount };

    // The longest that appended rows wait to be inserted; short enough not to be seen.
    static constexpr int BatchIntervalMs = 50;

    explicit UpdateStepsModel(QObject *parent = nullptr);

    // The texts of the columns' headers, in column order.
    void setHeaders(const QStringList &headers);

    // Adds a row after all others; the row it has, or will have once inserted.
    int appendStep(const QString &action, const QString &path, const QString &status);
    // A row number not given by appendStep() is ignored.
    void setStatus(int row, const QString &status);
    // Rows appended so far, inserted or held.
    int stepCount() const;
    // Inserts the held rows and announces the changed statuses now.
    void flush();

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    struct Step
    {
        QString action;
        QString path;
        QString status;
    };

    void scheduleFlush();

    std::vector<Step> m_steps;
    QStringList m_headers;
    QTimer *m_batchTimer = nullptr;
    int m_shown = 0;  // the rows inserted; those after them are held
    // The span of inserted rows whose status changed since the last flush;
    // -1: none did.
    int m_firstChanged = -1;
    int m_lastChanged = -1;
};
