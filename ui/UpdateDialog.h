#pragma once

#include "ui_UpdateDialog.h"

#include <QDialog>

class QUrl;

// The update prompt: the server's change log for the user's language, with
// Update, Next Time and Ignore.
class UpdateDialog : public QDialog, public Ui::UpdateDialog
{
    Q_OBJECT

public:
    // `releaseKey` goes to the update window (see ShowUpdateDialog).
    explicit UpdateDialog(QWidget *parent = nullptr, const QByteArray &releaseKey = QByteArray());

    // The change-log page for the system language on the update server.
    static QUrl changelogUrl();

private slots:
    void nexttimeBtn_clicked();
    void ingoreBtn_clicked();
    void updateBtn_clicked();

private:
    void disableChoices();

    QByteArray releaseKey;
};
