#include "resources/Resources.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QPixmapCache>
#include <QProcess>
#include <QTest>
#include <QTranslator>
#include <QtEndian>

#include <cstdio>

namespace {

const char PrintLanguageCode[] = "--print-language-code";

struct Catalogues
{
    QTranslator en;
    QTranslator jp;
    QTranslator zhCn;
};

// The language code this program sees under the given locale environment.
QString languageCodeUnder(const QString &locale)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("LANGUAGE"));
    env.remove(QStringLiteral("LC_MESSAGES"));
    env.insert(QStringLiteral("LC_ALL"), locale);
    env.insert(QStringLiteral("LANG"), locale);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(PrintLanguageCode)});
    if (!child.waitForFinished(-1) || child.exitCode() != 0)
        return QStringLiteral("<child failed>");
    return QString::fromUtf8(child.readAllStandardOutput()).trimmed();
}

} // namespace

class tst_Resources : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void catalogueRows_data();
    void catalogueRows();
    void catalogueForCode_data();
    void catalogueForCode();
    void qtCatalogueForCode_data();
    void qtCatalogueForCode();
    void languageCodeOfSystemLocale_data();
    void languageCodeOfSystemLocale();

    void iconFileHoldsFourImages();
    void loadIconGivesEverySize();
    void loadIconUsesTheCache();
    void loadIconOfMissingName();

private:
    Catalogues m_catalogues;
};

void tst_Resources::initTestCase()
{
    QVERIFY(m_catalogues.en.load(QStringLiteral(":/ts/updater_en.qm")));
    QVERIFY(m_catalogues.jp.load(QStringLiteral(":/ts/updater_jp.qm")));
    QVERIFY(m_catalogues.zhCn.load(QStringLiteral(":/ts/updater_zh_cn.qm")));
}

void tst_Resources::catalogueRows_data()
{
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("zhCn");
    QTest::addColumn<QString>("jp");

    const struct
    {
        const char *context;
        const char *source;
        const char *zhCn;
        const char *jp;
    } rows[] = {
        {"MainWindow", "Information", "消息", "情報"},
        {"MainWindow", "Kolu's Version is already the latest.", "Kolu已经是最新版本.",
         "Koluは既に最新バージョンです。"},
        {"ShowUpdateDialog", "Action", "动作", "アクション"},
        {"ShowUpdateDialog", "File", "文件", "ファイル"},
        {"ShowUpdateDialog", "Information", "消息", "情報"},
        {"ShowUpdateDialog", "Server errors, can not update", "服务器异常,暂时不能升级.",
         "サーバエラー、更新することはできません。"},
        {"ShowUpdateDialog", "Kolu's Version is already the latest.", "Kolu已经是最新版本.",
         "Koluは既に最新バージョンです。"},
        {"ShowUpdateDialog", "Status", "状态", "ステータス"},
        {"ShowUpdateDialog", "Update", "升级", "更新"},
        {"ShowUpdateDialog", "User Is Not Existed.", "用户不存在.", "ユーザが存在していされていません。"},
        {"ShowUpdateDialog", "busying", "正在执行...", "実行しています..."},
        {"ShowUpdateDialog", "delete", "删除", "削除"},
        {"ShowUpdateDialog", "done", "完成", "完成"},
        {"ShowUpdateDialog", "download", "下载", "ダウンロード"},
        {"ShowUpdateDialog", "downloading", "正在下载..", "ダウンロードしています..."},
        {"ShowUpdateDialog", "update Kolu...", "正在更新Kolu", "Koluを更新.."},
        {"ShowUpdateDialog", "failed", "失败", "失敗"},
        {"ShowUpdateDialog", "Some files could not be updated. The installed version is unchanged.",
         "部分文件更新失败,当前版本未改变.",
         "一部のファイルを更新できませんでした。インストールされているバージョンは変更されていません。"},
        {"UpdateDialog", "Ignore", "忽略", "無視"},
        {"UpdateDialog", "Next Time", "下次", "ネクスト·タイム"},
        {"UpdateDialog", "Kolu", "Kolu", "Kolu"},
        {"UpdateDialog", "Update", "升级", "更新"},
        // The update window's last line, its causes and names, and the prompt's.
        {"ShowUpdateDialog", "Update steps",
         "更新步骤",
         "更新の手順"},
        {"ShowUpdateDialog", "Transfer",
         "传输进度",
         "転送状況"},
        {"ShowUpdateDialog", "Items processed",
         "已处理项目",
         "処理済みの項目"},
        {"ShowUpdateDialog", "Result",
         "结果",
         "結果"},
        {"ShowUpdateDialog", "%1 of %2 MiB",
         "%1 / %2 MiB",
         "%1 / %2 MiB"},
        {"ShowUpdateDialog", "Kolu %1 is now installed. OK starts Kolu.",
         "Kolu %1 已安装完成。点击“确定”启动 Kolu。",
         "Kolu %1 のインストールが完了しました。OK を押すと Kolu が起動します。"},
        {"ShowUpdateDialog", "There was nothing to download or delete. Kolu %1 is installed. OK starts Kolu.",
         "没有需要下载或删除的文件。Kolu %1 已安装。点击“确定”启动 Kolu。",
         "ダウンロードや削除の必要なファイルはありませんでした。Kolu %1 はインストール済みです。OK を押すと Kolu が起動します。"},
        {"ShowUpdateDialog", "The update failed. %1 The installed version is unchanged. Details are in the log: %2",
         "更新失败。%1 当前安装的版本未改变。详细信息见日志：%2",
         "更新に失敗しました。%1 インストールされているバージョンは変更されていません。詳細はログにあります：%2"},
        {"ShowUpdateDialog", "Details are in the log: %1",
         "详细信息见日志：%1",
         "詳細はログにあります：%1"},
        {"ShowUpdateDialog", "The update was stopped. The installed version is unchanged.",
         "更新已停止，当前安装的版本未改变。",
         "更新は中止されました。インストールされているバージョンは変更されていません。"},
        {"ShowUpdateDialog", "The update server's answer could not be used.",
         "无法使用更新服务器的应答。",
         "更新サーバの応答を使用できませんでした。"},
        {"ShowUpdateDialog", "The download server could not be used.",
         "无法使用下载服务器。",
         "ダウンロードサーバを使用できませんでした。"},
        {"ShowUpdateDialog", "%1 did not arrive whole from the server.",
         "%1 未能从服务器完整下载。",
         "%1 をサーバから完全に受信できませんでした。"},
        {"ShowUpdateDialog", "A file did not arrive whole from the server.",
         "有文件未能从服务器完整下载。",
         "ファイルをサーバから完全に受信できませんでした。"},
        {"ShowUpdateDialog", "%1 arrived but did not match the release.",
         "%1 已下载，但与发布的版本不符。",
         "%1 は受信しましたが、リリースと一致しませんでした。"},
        {"ShowUpdateDialog", "A file arrived but did not match the release.",
         "有文件已下载，但与发布的版本不符。",
         "受信したファイルがリリースと一致しませんでした。"},
        {"ShowUpdateDialog", "%1 could not be written to the disk.",
         "%1 无法写入磁盘。",
         "%1 をディスクに書き込めませんでした。"},
        {"ShowUpdateDialog", "The disk did not take the update's files.",
         "磁盘无法写入更新的文件。",
         "更新のファイルをディスクに書き込めませんでした。"},
        {"ShowUpdateDialog", "%1 is in use by another program.",
         "%1 正被其他程序使用。",
         "%1 は他のプログラムが使用中です。"},
        {"ShowUpdateDialog", "Waiting for Kolu to close...",
         "正在等待 Kolu 关闭...",
         "Kolu の終了を待っています..."},
        {"ShowUpdateDialog", "Waiting for %1, in use...",
         "%1 正在使用中，正在等待...",
         "%1 が使用中のため待っています..."},
        {"ShowUpdateDialog", "The release could not be verified.",
         "无法验证发布的版本。",
         "リリースを検証できませんでした。"},
        {"ShowUpdateDialog", "The update was stopped.",
         "更新已停止。",
         "更新は中止されました。"},
        {"PutBackNotice", "Kolu %1 could not start, so Kolu %2 was put back.",
         "Kolu %1 无法启动，因此已恢复 Kolu %2。",
         "Kolu %1 を起動できなかったため、Kolu %2 に戻しました。"},
        {"PutBackNotice", "Information", "消息", "情報"},
        {"PutBackNotice", "Details are in the log: %1",
         "详细信息见日志：%1",
         "詳細はログにあります：%1"},
        {"UpdateDialog", "Change log",
         "更新日志",
         "変更履歴"},
        // Kept untranslated: the source text shows.
        {"UpdateDialog", "about:blank", "", ""},
    };
    for (const auto &row : rows) {
        QTest::addRow("%s: %s", row.context, row.source)
            << QString::fromUtf8(row.context) << QString::fromUtf8(row.source)
            << QString::fromUtf8(row.zhCn) << QString::fromUtf8(row.jp);
    }
}

// Each message under its own context only: the same source text in another
// context must not borrow it.
void tst_Resources::catalogueRows()
{
    QFETCH(QString, context);
    QFETCH(QString, source);
    QFETCH(QString, zhCn);
    QFETCH(QString, jp);

    const QByteArray ctx = context.toUtf8();
    const QByteArray src = source.toUtf8();
    QCOMPARE(m_catalogues.zhCn.translate(ctx, src), zhCn);
    QCOMPARE(m_catalogues.jp.translate(ctx, src), jp);
    QCOMPARE(m_catalogues.en.translate(ctx, src), QString());
    QCOMPARE(m_catalogues.zhCn.translate("NoSuchContext", src), QString());
}

void tst_Resources::catalogueForCode_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("loads");
    QTest::addColumn<QString>("nextTime");

    QTest::newRow("zh") << "zh" << ":/ts/updater_zh_cn.qm" << true << "下次";
    QTest::newRow("from zh_TW") << QLocale(QStringLiteral("zh_TW")).name().left(2)
                                << ":/ts/updater_zh_cn.qm" << true << "下次";
    QTest::newRow("ja") << "ja" << ":/ts/updater_jp.qm" << true << "ネクスト·タイム";
    QTest::newRow("en") << "en" << ":/ts/updater_en.qm" << true << "";
    QTest::newRow("de") << "de" << ":/ts/updater_de.qm" << false << "";
    QTest::newRow("ZH is not zh") << "ZH" << ":/ts/updater_ZH.qm" << false << "";
}

void tst_Resources::catalogueForCode()
{
    QFETCH(QString, code);
    QFETCH(QString, path);
    QFETCH(bool, loads);
    QFETCH(QString, nextTime);

    QCOMPARE(catalogPath(code), path);
    QTranslator translator;
    QCOMPARE(translator.load(catalogPath(code)), loads);
    QCOMPARE(translator.translate("UpdateDialog", "Next Time"), nextTime);
}

void tst_Resources::qtCatalogueForCode_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("fileName");  // empty: no catalogue
    QTest::addColumn<QString>("close");     // the standard Close button

    QTest::newRow("zh") << "zh" << "qtbase_zh_CN.qm" << "关闭";
    QTest::newRow("from zh_TW") << QLocale(QStringLiteral("zh_TW")).name().left(2) << "qtbase_zh_CN.qm" << "关闭";
    QTest::newRow("ja") << "ja" << "qtbase_ja.qm" << "閉じる";
    QTest::newRow("jp, our catalogue's name") << "jp" << "qtbase_ja.qm" << "閉じる";
    QTest::newRow("no such language") << "xx" << "" << "";
    QTest::newRow("empty") << "" << "" << "";
}

// Qt's catalogue for the standard buttons, from Qt's translations folder.
void tst_Resources::qtCatalogueForCode()
{
    QFETCH(QString, code);
    QFETCH(QString, fileName);
    QFETCH(QString, close);

    const QString path = qtCatalogPath(code);
    QCOMPARE(QFileInfo(path).fileName(), fileName);
    if (fileName.isEmpty())
        return;
    QTranslator translator;
    QVERIFY(translator.load(path));
    QCOMPARE(translator.translate("QPlatformTheme", "Close"), close);
}

void tst_Resources::languageCodeOfSystemLocale_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("code");

    QTest::newRow("zh_CN") << "zh_CN.UTF-8" << "zh";
    QTest::newRow("zh_TW") << "zh_TW.UTF-8" << "zh";
    QTest::newRow("ja_JP") << "ja_JP.UTF-8" << "ja";
    QTest::newRow("en_US") << "en_US.UTF-8" << "en";
    QTest::newRow("de_DE") << "de_DE.UTF-8" << "de";
}

void tst_Resources::languageCodeOfSystemLocale()
{
    QFETCH(QString, locale);
    QFETCH(QString, code);

    QCOMPARE(languageCodeUnder(locale), code);
}

// The file itself, as the Windows shell reads it: four entries, each square,
// each 32 bits per pixel.
void tst_Resources::iconFileHoldsFourImages()
{
    QFile file(QStringLiteral(":/icon/updater.ico"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();
    QVERIFY(data.size() > 6);
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    QCOMPARE(qFromLittleEndian<quint16>(bytes + 2), quint16(1));   // an icon, not a cursor
    QCOMPARE(qFromLittleEndian<quint16>(bytes + 4), quint16(4));

    QList<int> sizes;
    for (int i = 0; i < 4; ++i) {
        const uchar *entry = bytes + 6 + 16 * i;
        QCOMPARE(int(entry[0]), int(entry[1]));
        QCOMPARE(qFromLittleEndian<quint16>(entry + 6), quint16(32));
        sizes << entry[0];
    }
    QCOMPARE(sizes, QList<int>({16, 24, 32, 48}));

    QImageReader reader(QStringLiteral(":/icon/updater.ico"));
    QCOMPARE(reader.imageCount(), 4);
    for (int i = 0; i < 4; ++i) {
        QVERIFY(reader.jumpToImage(i));
        const QImage image = reader.read();
        QCOMPARE(image.size(), QSize(sizes.at(i), sizes.at(i)));
        QVERIFY(image.hasAlphaChannel());
        // Drawn, not blank: a transparent corner and an opaque centre.
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(image.pixel(image.width() / 2, image.height() / 3)), 255);
    }
}

void tst_Resources::loadIconGivesEverySize()
{
    QPixmapCache::clear();
    const QIcon icon = loadIcon(QStringLiteral("updater.ico"));
    QVERIFY(!icon.isNull());
    QCOMPARE(icon.availableSizes(),
             QList<QSize>({QSize(16, 16), QSize(24, 24), QSize(32, 32), QSize(48, 48)}));
}

// A second call takes the cached image, found under the bare name.
void tst_Resources::loadIconUsesTheCache()
{
    QPixmapCache::clear();
    loadIcon(QStringLiteral("updater.ico"));
    QPixmap cached;
    QVERIFY(QPixmapCache::find(QStringLiteral("updater.ico"), &cached));
    QCOMPARE(cached.size(), QSize(16, 16));

    QPixmap marker(16, 16);
    marker.fill(Qt::red);
    QPixmapCache::insert(QStringLiteral("updater.ico"), marker);
    const QIcon icon = loadIcon(QStringLiteral("updater.ico"));
    QCOMPARE(icon.pixmap(QSize(16, 16)).toImage().pixel(8, 8), QColor(Qt::red).rgb());
    QCOMPARE(icon.availableSizes().size(), 4);
}

void tst_Resources::loadIconOfMissingName()
{
    QVERIFY(loadIcon(QStringLiteral("missing.ico")).isNull());
    QVERIFY(loadIcon(QString()).isNull());
}

int main(int argc, char *argv[])
{
    if (argc == 2 && qstrcmp(argv[1], PrintLanguageCode) == 0) {
        std::printf("%s\n", qPrintable(systemLanguageCode()));
        return 0;
    }
    QGuiApplication app(argc, argv);
    tst_Resources test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_resources.moc"
