#pragma once

#include <QDialog>

// The window of the update run. (Placeholder until the update run lands: it
// closes itself as soon as it is shown.)
class ShowUpdateDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ShowUpdateDialog(QWidget *parent = nullptr);
};
