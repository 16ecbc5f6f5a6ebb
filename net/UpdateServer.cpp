#include "net/UpdateServer.h"

#include "BuildConfig.h"

namespace {

const char OverrideVariable[] = "KOLU_UPDATE_SERVER";

} // namespace

namespace UpdateServer {

QString baseUrl()
{
    QString url = qEnvironmentVariable(OverrideVariable);
    if (url.isEmpty())
        url = QStringLiteral(KOLU_UPDATE_SERVER_URL);
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

QString pageUrl(const QString &path)
{
    return baseUrl() + path;
}

} // namespace UpdateServer
