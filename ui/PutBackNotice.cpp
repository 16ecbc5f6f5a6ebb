#include "ui/PutBackNotice.h"

#include "core/LogHandler.h"

#include <QDebug>
#include <QDir>
#include <QMessageBox>

QString PutBackNotice::text(const QString &failedVersion, const QString &previousVersion)
{
    return tr("Kolu %1 could not start, so Kolu %2 was put back.").arg(failedVersion, previousVersion);
}

void PutBackNotice::show(const QString &failedVersion, const QString &previousVersion, const QString &failure)
{
    const QString log = QDir::toNativeSeparators(logFilePath());
    const QString message = text(failedVersion, previousVersion);
    qInfo().noquote() << "ending::" << message;
    QMessageBox box(QMessageBox::Warning, tr("Information"), message, QMessageBox::Yes);
    box.setInformativeText(failure + QLatin1Char('\n') + tr("Details are in the log: %1").arg(log));
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::Yes);
    box.exec();
}
