#include "ShowUpdateDialog.h"

#include <QTimer>

ShowUpdateDialog::ShowUpdateDialog(QWidget *parent)
    : QDialog(parent)
{
    QTimer::singleShot(0, this, &QDialog::reject);
}
