#include "ui/UpdateStepsModel.h"

#include <QSignalSpy>
#include <QTest>

namespace {

// Only a fail-safe: a batch is inserted as soon as control is back in the event loop.
constexpr int BatchWaitMs = 30000;

QString actionOf(int row)
{
    return QStringLiteral("action %1").arg(row);
}

QString pathOf(int row)
{
    return QStringLiteral("update/f%1.dat").arg(row);
}

QString statusOf(int row)
{
    return QStringLiteral("status %1").arg(row);
}

void appendSteps(UpdateStepsModel *model, int count)
{
    for (int i = 0; i < count; ++i) {
        const int row = model->stepCount();
        QCOMPARE(model->appendStep(actionOf(row), pathOf(row), statusOf(row)), row);
    }
}

QStringList cellsOf(const UpdateStepsModel &model, int row)
{
    QStringList cells;
    for (int column = 0; column < model.columnCount(); ++column)
        cells.append(model.index(row, column).data().toString());
    return cells;
}

using Range = QPair<int, int>;

QList<Range> rangesOf(const QSignalSpy &spy)
{
    QList<Range> ranges;
    for (const QList<QVariant> &arguments : spy)
        ranges.append({arguments.at(1).toInt(), arguments.at(2).toInt()});
    return ranges;
}

} // namespace

class tst_UpdateStepsModel : public QObject
{
    Q_OBJECT

private slots:
    void burstIsOneInsertion_data();
    void burstIsOneInsertion();
    void statusChanges_data();
    void statusChanges();
    void statusOfShownRowIsAnnounced();
};

void tst_UpdateStepsModel::burstIsOneInsertion_data()
{
    QTest::addColumn<QList<int>>("bursts");  // rows appended before control goes back to the loop

    QTest::newRow("one row") << QList<int>{1};
    QTest::newRow("5,000 rows at once") << QList<int>{5000};
    QTest::newRow("bursts one after the other") << QList<int>{3, 4996, 1};
}

// Rows appended in one go stay out of the table until control is back in
// the event loop, and then go in together, after the rows before them.
void tst_UpdateStepsModel::burstIsOneInsertion()
{
    QFETCH(QList<int>, bursts);

    UpdateStepsModel model;
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QList<Range> ranges;
    int total = 0;
    for (const int burst : bursts) {
        appendSteps(&model, burst);
        QCOMPARE(model.rowCount(), total);
        QCOMPARE(model.stepCount(), total + burst);
        QVERIFY(inserted.isEmpty());
        QVERIFY(inserted.wait(BatchWaitMs));
        ranges.append({total, total + burst - 1});
        total += burst;
        QCOMPARE(rangesOf(inserted), QList<Range>{ranges.last()});
        inserted.clear();
        QCOMPARE(model.rowCount(), total);
    }
    for (int row = 0; row < total; ++row)
        QCOMPARE(cellsOf(model, row), (QStringList{actionOf(row), pathOf(row), statusOf(row)}));
}

void tst_UpdateStepsModel::statusChanges_data()
{
    QTest::addColumn<int>("held");  // rows appended after the 10 shown ones
    QTest::addColumn<QList<int>>("changed");  // rows given a new status, in this order
    QTest::addColumn<QList<Range>>("announced");  // the status cells announced as changed

    QTest::newRow("shown rows: one announcement") << 0 << QList<int>{7, 2, 5} << QList<Range>{{2, 7}};
    QTest::newRow("a held row goes in with its status") << 5 << QList<int>{12} << QList<Range>();
    QTest::newRow("shown and held") << 5 << QList<int>{12, 3} << QList<Range>{{3, 3}};
    QTest::newRow("rows that do not exist") << 5 << QList<int>{-1, 15} << QList<Range>();
}

// flush() puts every appended row in the table at once, with the statuses
// they have now; the shown rows whose status changed are announced in one
// dataChanged() of the status column.
void tst_UpdateStepsModel::statusChanges()
{
    QFETCH(int, held);
    QFETCH(QList<int>, changed);
    QFETCH(QList<Range>, announced);
    constexpr int Shown = 10;

    UpdateStepsModel model;
    appendSteps(&model, Shown);
    model.flush();
    appendSteps(&model, held);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);

    for (const int row : changed)
        model.setStatus(row, QStringLiteral("new ") + statusOf(row));
    model.flush();

    QCOMPARE(model.rowCount(), Shown + held);
    const QList<Range> insertion{{Shown, Shown + held - 1}};
    QCOMPARE(rangesOf(inserted), held > 0 ? insertion : QList<Range>());
    QList<Range> rows;
    for (const QList<QVariant> &arguments : std::as_const(changes)) {
        const auto first = arguments.at(0).value<QModelIndex>();
        const auto last = arguments.at(1).value<QModelIndex>();
        QCOMPARE(first.column(), int(UpdateStepsModel::StatusColumn));
        QCOMPARE(last.column(), int(UpdateStepsModel::StatusColumn));
        rows.append({first.row(), last.row()});
    }
    QCOMPARE(rows, announced);
    for (int row = 0; row < model.rowCount(); ++row) {
        const QString status = (changed.contains(row) ? QStringLiteral("new ") : QString()) + statusOf(row);
        QCOMPARE(cellsOf(model, row), (QStringList{actionOf(row), pathOf(row), status}));
    }
}

// A status that changes while no row is appended (a file's percentage)
// reaches the view without help.
void tst_UpdateStepsModel::statusOfShownRowIsAnnounced()
{
    UpdateStepsModel model;
    appendSteps(&model, 3);
    model.flush();
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);

    model.setStatus(1, QStringLiteral("busying 40%"));

    QVERIFY(changes.wait(BatchWaitMs));
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes.first().at(0).value<QModelIndex>(), model.index(1, UpdateStepsModel::StatusColumn));
    QCOMPARE(changes.first().at(1).value<QModelIndex>(), model.index(1, UpdateStepsModel::StatusColumn));
    QCOMPARE(model.index(1, UpdateStepsModel::StatusColumn).data().toString(), QStringLiteral("busying 40%"));
}

QTEST_GUILESS_MAIN(tst_UpdateStepsModel)
#include "tst_updatestepsmodel.moc"
