#include "ui/UpdateDialog.h"

#include "BuildConfig.h"
#include "core/Constants.h"
#include "net/UpdateServer.h"
#include "resources/Resources.h"
#include "ui/ShowUpdateDialog.h"
#if KOLU_WEB_CHANGELOG
#include "ui/ChangelogPage.h"
#endif

#include <QCoreApplication>
#include <QUrl>

namespace {

const char ChangelogPrefix[] = "/bootstrap/changelog_";
const char ChangelogSuffix[] = ".html";

} // namespace

UpdateDialog::UpdateDialog(QWidget *parent, const QByteArray &releaseKey)
    : QDialog(parent)
    , releaseKey(releaseKey)
{
    setupUi(this);
    setWindowIcon(loadIcon(Kolu::WindowIconName));
    setWindowTitle(tr("Kolu"));
#if KOLU_WEB_CHANGELOG
    // The view owns the page; links leave it for the user's browser.
    changelog->setPage(new ChangelogPage(changelog));
#endif
    changelog->load(changelogUrl());
    changelog->setAccessibleName(tr("Change log"));
    // Return presses Update, also before the page has taken the focus;
    // Escape closes the prompt (reject()).
    updateBtn->setDefault(true);
    updateBtn->setFocus();

    connect(ignoreBtn, &QPushButton::clicked, this, &UpdateDialog::ingoreBtn_clicked);
    connect(nexttimeBtn, &QPushButton::clicked, this, &UpdateDialog::nexttimeBtn_clicked);
    connect(updateBtn, &QPushButton::clicked, this, &UpdateDialog::updateBtn_clicked);
}

QUrl UpdateDialog::changelogUrl()
{
    const QString path = QLatin1String(ChangelogPrefix) + systemLanguageCode()
                         + QLatin1String(ChangelogSuffix);
    return QUrl::fromUserInput(UpdateServer::pageUrl(path));
}

void UpdateDialog::nexttimeBtn_clicked()
{
    close();
    QCoreApplication::exit(Kolu::RelaunchCode);
}

// Like Next Time: nothing is stored, so a later check offers the same version.
void UpdateDialog::ingoreBtn_clicked()
{
    close();
    QCoreApplication::exit(Kolu::RelaunchCode);
}

void UpdateDialog::updateBtn_clicked()
{
    // The update window waits for the manifest before it shows; until then
    // the prompt still takes clicks, and a second Update would start a second
    // run on the same folder. The prompt closes once the window is done.
    disableChoices();
    ShowUpdateDialog dialog(this, releaseKey);
    dialog.exec();
    close();
}

void UpdateDialog::disableChoices()
{
    for (QPushButton *button : {updateBtn, nexttimeBtn, ignoreBtn})
        button->setEnabled(false);
}
