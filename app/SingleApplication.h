#pragma once

#include <QApplication>
#include <QSharedMemory>

// The application object, which also finds out whether another copy of the
// updater runs: the first copy creates a shared-memory segment named by the
// key and polls it as a one-slot mailbox; later copies find it and are told.
class SingleApplication : public QApplication
{
    Q_OBJECT

public:
    SingleApplication(int &argc, char **argv, const QString &key);
    ~SingleApplication() override;

    bool alreadyRunning() const;

public slots:
    void checkForMessage();

signals:
    void messageAvailable(const QString &message);

private:
    bool running = false;
    QSharedMemory instanceSegment;
};
