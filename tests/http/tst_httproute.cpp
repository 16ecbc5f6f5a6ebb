#include "http/HttpExchange.h"
#include "http/HttpRoute.h"

#include <QTest>

// The one check of which URLs the updater fetches, follows or hands to the
// browser.
class tst_HttpRoute : public QObject
{
    Q_OBJECT

private slots:
    void isWebUrl_data();
    void isWebUrl();
    void redirectTarget_data();
    void redirectTarget();
};

void tst_HttpRoute::isWebUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("web");

    QTest::newRow("http") << "http://kolu.example/news" << true;
    QTest::newRow("https with a port") << "https://kolu.example:8443/" << true;
    QTest::newRow("scheme in capitals") << "HTTPS://kolu.example/news" << true;
    QTest::newRow("local file") << "file:///etc/passwd" << false;
    QTest::newRow("ftp") << "ftp://kolu.example/app.bin" << false;
    QTest::newRow("a program's own handler") << "kolu://run/update" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("http without a host") << "http:/news" << false;
    QTest::newRow("http with an empty host") << "http:///news" << false;
    QTest::newRow("invalid host") << "http://kolu example/" << false;
    QTest::newRow("relative") << "/news" << false;
    QTest::newRow("empty") << "" << false;
}

void tst_HttpRoute::isWebUrl()
{
    QFETCH(QString, url);
    QFETCH(bool, web);
    QCOMPARE(HttpRoute::isWebUrl(QUrl(url)), web);
}

void tst_HttpRoute::redirectTarget_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QString>("target");  // empty: refused

    QTest::newRow("absolute path") << "http://kolu.example/files/app.bin" << QByteArray("/mirror/app.bin")
                                   << "http://kolu.example/mirror/app.bin";
    QTest::newRow("relative path") << "https://kolu.example/files/app.bin" << QByteArray("../mirror/app.bin")
                                   << "https://kolu.example/mirror/app.bin";
    QTest::newRow("another host, same scheme") << "https://kolu.example/app.bin"
                                               << QByteArray("//cdn.kolu.example/app.bin")
                                               << "https://cdn.kolu.example/app.bin";
    QTest::newRow("http to https") << "http://kolu.example/app.bin" << QByteArray("https://kolu.example/app.bin")
                                   << "https://kolu.example/app.bin";
    QTest::newRow("https to https in capitals") << "https://kolu.example/app.bin"
                                               << QByteArray("HTTPS://cdn.kolu.example/app.bin")
                                               << "https://cdn.kolu.example/app.bin";
    QTest::newRow("https to http") << "https://kolu.example/app.bin" << QByteArray("http://kolu.example/app.bin")
                                   << "";
    QTest::newRow("https, scheme in capitals, to http") << "HTTPS://kolu.example/app.bin"
                                                        << QByteArray("http://kolu.example/app.bin") << "";
    QTest::newRow("to ftp") << "http://kolu.example/app.bin" << QByteArray("ftp://kolu.example/app.bin") << "";
    QTest::newRow("to a local file") << "http://kolu.example/app.bin" << QByteArray("file:///tmp/app.bin") << "";
    QTest::newRow("to http without a host") << "http://kolu.example/app.bin" << QByteArray("http:///app.bin")
                                            << "";
}

void tst_HttpRoute::redirectTarget()
{
    QFETCH(QString, from);
    QFETCH(QByteArray, location);
    QFETCH(QString, target);

    HttpResponseHead head;
    head.status = 302;
    head.headers.insert("location", location);
    QCOMPARE(HttpRoute::redirectTarget(QUrl(from), head), target.isEmpty() ? QUrl() : QUrl(target));
}

QTEST_GUILESS_MAIN(tst_HttpRoute)
#include "tst_httproute.moc"
