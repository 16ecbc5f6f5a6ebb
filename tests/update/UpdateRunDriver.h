#pragma once

#include "ui/ShowUpdateDialog.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QApplication>
#include <QCoreApplication>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

// Runs an update window the way the program does (inside the application's
// event loop, so that the relaunch code can be seen), answering every
// message box with its Yes button and pressing a button of the window once
// the test says so.
struct UpdateRunResult
{
    static constexpr int NoExitRequested = -12345;

    int exitCode = NoExitRequested;
    QStringList boxes;  // "title|text" of every message box, in order
    QStringList boxDetails;  // their informative texts
    QStringList boxButtons;  // the text of their Yes buttons
    QList<QStringList> rows;  // Action, File, Status
    ShowUpdateDialog::RunState state = ShowUpdateDialog::RunState::Idle;
    QString title;
    QStringList headers;
    int progressMinimum = 0;
    int progressMaximum = 0;
    int progressValue = 0;
    QString transferLine;
    QString resultLine;  // the last line, on how the run ended
    QList<int> selectedRows;
    int currentRow = -1;
    bool currentRowVisible = false;  // inside the table's viewport
    QString okText;
    QString closeText;
    bool okIsDefault = false;
    QStringList accessibleNames;  // of the table, the transfer line, the bar, the last line
    int fileColumnWidth = 0;
    int viewWidth = 0;
    bool gridShown = true;
    bool rowNumbersShown = true;

    QStringList actions() const
    {
        QStringList texts;
        for (const QStringList &row : rows)
            texts.append(row.value(0));
        return texts;
    }
};

class UpdateRunDriver
{
public:
    // Escape: reject() called; ReturnKey, EscapeKey: the keys pressed on
    // the widget that has the keyboard focus.
    enum class Press { Ok, Close, Escape, ReturnKey, EscapeKey };
    using Condition = std::function<bool(ShowUpdateDialog *)>;

    // By default the window's OK is pressed once the run has come to an end.
    static bool runOver(ShowUpdateDialog *dialog)
    {
        using State = ShowUpdateDialog::RunState;
        const State state = dialog->runState();
        return state != State::TestingServer && state != State::Running;
    }

    // The rows of the window's table so far.
    static QList<QStringList> rowsOf(ShowUpdateDialog *dialog)
    {
        QList<QStringList> rows;
        const QAbstractItemModel *model = dialog->showfiles->model();
        for (int row = 0; model && row < model->rowCount(); ++row) {
            QStringList cells;
            for (int column = 0; column < model->columnCount(); ++column)
                cells.append(model->index(row, column).data().toString());
            rows.append(cells);
        }
        return rows;
    }

    // The release key the window is given, as the program gives it the built-in one.
    QByteArray releaseKey;
    // Called with the window as soon as it is made, before it is shown.
    std::function<void(ShowUpdateDialog *)> opened;

    UpdateRunResult run(const Condition &pressWhen = runOver, Press press = Press::Ok)
    {
        UpdateRunResult result;
        bool pressed = false;
        QTimer driver;
        driver.setInterval(5);
        QObject::connect(&driver, &QTimer::timeout, [&] {
            QWidget *modal = QApplication::activeModalWidget();
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                if (box->isVisible() && box->standardButtons() == QMessageBox::Yes) {
                    result.boxes.append(box->windowTitle() + QLatin1Char('|') + box->text());
                    result.boxDetails.append(box->informativeText());
                    result.boxButtons.append(box->button(QMessageBox::Yes)->text());
                    box->button(QMessageBox::Yes)->click();
                } else if (box->isVisible()) {
                    result.boxes.append(QStringLiteral("unexpected buttons|") + box->text());
                    box->done(QMessageBox::Cancel);
                }
                return;
            }
            auto *dialog = qobject_cast<ShowUpdateDialog *>(modal);
            if (!dialog || pressed || !dialog->isVisible() || !pressWhen(dialog))
                return;
            pressed = true;
            capture(dialog, &result);
            switch (press) {
            case Press::Ok:
                dialog->buttonBox->button(QDialogButtonBox::Ok)->click();
                break;
            case Press::Close:
                dialog->buttonBox->button(QDialogButtonBox::Close)->click();
                break;
            case Press::Escape:
                dialog->reject();
                break;
            case Press::ReturnKey:
            case Press::EscapeKey: {
                QWidget *focus = dialog->focusWidget() ? dialog->focusWidget() : dialog;
                QTest::keyClick(focus, press == Press::ReturnKey ? Qt::Key_Return : Qt::Key_Escape);
                break;
            }
            }
        });
        driver.start();

        QTimer start;
        start.setSingleShot(true);
        QTimer fallback;  // ends the application loop when nothing asked for an exit
        fallback.setSingleShot(true);
        QObject::connect(&fallback, &QTimer::timeout,
                         [] { QCoreApplication::exit(UpdateRunResult::NoExitRequested); });
        QObject::connect(&start, &QTimer::timeout, [&] {
            {
                ShowUpdateDialog dialog(nullptr, releaseKey);
                if (opened)
                    opened(&dialog);
                dialog.exec();
                if (!pressed)
                    capture(&dialog, &result);
                result.state = dialog.runState();
            }
            fallback.start(0);
        });
        start.start(0);
        result.exitCode = QCoreApplication::exec();
        return result;
    }

private:
    static void capture(ShowUpdateDialog *dialog, UpdateRunResult *result)
    {
        result->rows = rowsOf(dialog);
        result->title = dialog->windowTitle();
        const QAbstractItemModel *model = dialog->showfiles->model();
        result->headers.clear();
        for (int column = 0; model && column < model->columnCount(); ++column)
            result->headers.append(model->headerData(column, Qt::Horizontal).toString());
        result->progressMinimum = dialog->progressBar->minimum();
        result->progressMaximum = dialog->progressBar->maximum();
        result->progressValue = dialog->progressBar->value();
        result->transferLine = dialog->transferLabel->text();
        result->resultLine = dialog->resultLabel->text();
        result->selectedRows.clear();
        for (const QModelIndex &index : dialog->showfiles->selectionModel()->selectedRows())
            result->selectedRows.append(index.row());
        const QModelIndex current = dialog->showfiles->currentIndex();
        result->currentRow = current.isValid() ? current.row() : -1;
        result->currentRowVisible = current.isValid()
            && dialog->showfiles->viewport()->rect().contains(dialog->showfiles->visualRect(current));
        result->okText = dialog->buttonBox->button(QDialogButtonBox::Ok)->text();
        result->closeText = dialog->buttonBox->button(QDialogButtonBox::Close)->text();
        result->okIsDefault = dialog->buttonBox->button(QDialogButtonBox::Ok)->isDefault();
        result->accessibleNames = QStringList{dialog->showfiles->accessibleName(),
                                              dialog->transferLabel->accessibleName(),
                                              dialog->progressBar->accessibleName(),
                                              dialog->resultLabel->accessibleName()};
        result->fileColumnWidth = dialog->showfiles->columnWidth(1);
        result->viewWidth = dialog->showfiles->width();
        result->gridShown = dialog->showfiles->showGrid();
        result->rowNumbersShown = !dialog->showfiles->verticalHeader()->isHidden();
    }
};
