#pragma once

#include <QByteArray>
#include <QMainWindow>

class QCloseEvent;
class ReqUtil;

// The updater's hidden main window: it asks the update server for the newest
// version once the event loop runs and either reports that the installed
// version is the latest (ending the run with the relaunch code) or runs the
// update prompt.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~MainWindow() override;

    // The public key that releases must be signed with; see UpdateRun::setReleaseKey().
    void setReleaseKey(const QByteArray &key) { releaseKey = key; }

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void sendVersionQuery();
    void doConfirmReply();

private:
    ReqUtil *versionRequest = nullptr;
    QByteArray releaseKey;
};
