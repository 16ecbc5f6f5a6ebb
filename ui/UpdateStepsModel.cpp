/*
 * Keeps each step in one vector and shows the view only the first m_shown of them, so appending
 * costs no layout work. Appends and status changes start a single-shot timer whose timeout runs
 * flush(), which announces the changed statuses and then inserts the held rows. Rows are never
 * removed or reordered, so a number from appendStep() stays good for setStatus().
 */
#include "ui/UpdateStepsModel.h"

#include <QTimer>

UpdateStepsModel::UpdateStepsModel(QObject *parent)
    : QAbstractTableModel(parent)
    , m_batchTimer(new QTimer(this))
{
    m_batchTimer->setSingleShot(true);
    m_batchTimer->setInterval(BatchIntervalMs);
    connect(m_batchTimer, &QTimer::timeout, this, &UpdateStepsModel::flush);
}

void UpdateStepsModel::setHeaders(const QStringList &headers)
{
    m_headers = headers;
    emit headerDataChanged(Qt::Horizontal, 0, ColumnCount - 1);
}

int UpdateStepsModel::appendStep(const QString &action, const QString &path, const QString &status)
{
    m_steps.push_back(Step{action, path, status});
    scheduleFlush();
    return int(m_steps.size()) - 1;
}

void UpdateStepsModel::setStatus(int row, const QString &status)
{
    if (row < 0 || row >= stepCount())
        return;
    m_steps[size_t(row)].status = status;
    if (row >= m_shown)
        return;  // goes in with its row
    // One span covers all changes: rows 2 and 9 give 2 to 9, and the rows between are announced
    // too, though unchanged.
    const bool noneChanged = m_lastChanged < 0;
    m_firstChanged = noneChanged ? row : qMin(m_firstChanged, row);
    m_lastChanged = noneChanged ? row : qMax(m_lastChanged, row);
    scheduleFlush();
}

int UpdateStepsModel::stepCount() const
{
    return int(m_steps.size());
}

void UpdateStepsModel::flush()
{
    m_batchTimer->stop();
    if (m_lastChanged >= 0) {
        const QModelIndex first = index(m_firstChanged, StatusColumn);
        const QModelIndex last = index(m_lastChanged, StatusColumn);
        // Cleared before the signal, so that a setStatus() call from a connected slot starts a new
        // span instead of being wiped out.
        m_firstChanged = m_lastChanged = -1;
        emit dataChanged(first, last, {Qt::DisplayRole, Qt::EditRole});
    }
    if (m_shown < stepCount()) {
        beginInsertRows(QModelIndex(), m_shown, stepCount() - 1);
        // Raised only between the begin and end calls: rowCount() must give the old count until
        // the insertion is under way.
        m_shown = stepCount();
        endInsertRows();
    }
}

int UpdateStepsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_shown;
}

int UpdateStepsModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant UpdateStepsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_shown || (role != Qt::DisplayRole && role != Qt::EditRole))
        return QVariant();
    const Step &step = m_steps[size_t(index.row())];
    switch (index.column()) {
    case ActionColumn:
        return step.action;
    case FileColumn:
        return step.path;
    case StatusColumn:
        return step.status;
    }
    return QVariant();
}

QVariant UpdateStepsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && (role == Qt::DisplayRole || role == Qt::EditRole)
        && section >= 0 && section < m_headers.size())
        return m_headers.at(section);
    return QAbstractTableModel::headerData(section, orientation, role);
}

void UpdateStepsModel::scheduleFlush()
{
    // A running timer is left alone; restarting it at each append would put the flush off for as
    // long as steps keep coming.
    if (!m_batchTimer->isActive())
        m_batchTimer->start();
}
