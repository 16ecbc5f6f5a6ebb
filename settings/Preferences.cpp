#include "settings/Preferences.h"

#include "BuildConfig.h"
#include "fs/DurableFile.h"

#include <QApplication>
#include <QFileInfo>
#include <QSettings>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

// The store shared with Kolu: same organization and application name.
const QString OrganizationName = QStringLiteral(KOLU_SETTINGS_ORGANIZATION);
const QString ApplicationName = QStringLiteral("tolvane");
const QString LastDatabaseKey = QStringLiteral("lastDatabase");

const QStringList BuiltInToolbarItems = {
    QStringLiteral("view_tree.png"), QStringLiteral("view_fullscreen.png"),
    QStringLiteral("homepage.png"), QStringLiteral("invite.png"), QStringLiteral("forum.png")};

const QStringList BuiltInWaitingItems = {
    QStringLiteral("document-savetomobi.png"), QStringLiteral("document-import.png"),
    QStringLiteral("document-export.png"), QStringLiteral("plugin.png")};


void fromVariant(const QVariant &value, bool &member) { member = value.toBool(); }
void fromVariant(const QVariant &value, int &member) { member = value.toInt(); }
void fromVariant(const QVariant &value, QString &member) { member = value.toString(); }
void fromVariant(const QVariant &value, QStringList &member) { member = value.toStringList(); }
void fromVariant(const QVariant &value, QVariantMap &member) { member = value.toMap(); }
void fromVariant(const QVariant &value, QFont &member) { member = qvariant_cast<QFont>(value); }
void fromVariant(const QVariant &value, QColor &member) { member = qvariant_cast<QColor>(value); }

// Reads each key into its member, with the default given for it.
class Loader
{
public:
    explicit Loader(const QSettings &store) : m_store(store) {}

    template <typename T, typename Default>
    void operator()(const QString &key, T &member, const Default &defaultValue) const
    {
        fromVariant(m_store.value(key, QVariant::fromValue(T(defaultValue))), member);
    }

private:
    const QSettings &m_store;
};

// Writes each member under its key, wrapped in a variant of its own type.
class Saver
{
public:
    explicit Saver(QSettings &store) : m_store(store) {}

    template <typename T, typename Default>
    void operator()(const QString &key, T &member, const Default &) const
    {
        m_store.setValue(key, QVariant::fromValue(member));
    }

private:
    QSettings &m_store;
};

// QSettings replaces the store's file through a synced temporary file; the
// folder's entry for it must reach the disk too. On Windows the store is the
// registry, which is written out when asked to.
bool flushStore(const QSettings &store)
{
#ifdef Q_OS_WIN
    Q_UNUSED(store);
    return ::RegFlushKey(HKEY_CURRENT_USER) == ERROR_SUCCESS;
#else
    return DurableFile::syncFolder(QFileInfo(store.fileName()).absolutePath());
#endif
}

} // namespace

Preferences *Preferences::s_instance = nullptr;

Preferences *Preferences::instance()
{
    if (!s_instance)
        s_instance = new Preferences;
    return s_instance;
}

void Preferences::deleteInstance()
{
    delete s_instance;
    s_instance = nullptr;
}

// Every key written back, in the order Kolu's catalogue has them, with the
// default used when the store lacks it.
template <typename Visitor>
void Preferences::visitSavedKeys(Visitor &&visit)
{
    const QFont appFont = QApplication::font();
    const QString none;
    const QStringList noItems;

    visit(QStringLiteral("checkQtVersion"), m_checkQtVersion, true);
    visit(QStringLiteral("isFullScreen"), m_isFullScreen, true);
    visit(QStringLiteral("isShowClassTree"), m_isShowClassTree, true);
    visit(QStringLiteral("isShowToolBar"), m_isShowToolBar, true);
    visit(QStringLiteral("isShowDocUnderSub"), m_isShowDocUnderSub, true);
    visit(QStringLiteral("isShowDocUnderSubTag"), m_isShowDocUnderSubTag, true);
    visit(QStringLiteral("selToolbarItemList"), m_selToolbarItemList, noItems);
    visit(QStringLiteral("waitToolbarItemList"), m_waitToolbarItemList, noItems);
    visit(QStringLiteral("defaultToolbarItemList"), m_defaultToolbarItemList, noItems);
    visit(QStringLiteral("defaultWaitToolbarItemList"), m_defaultWaitToolbarItemList, noItems);

    visit(QStringLiteral("notes/selDocUid"), m_notesSelDocUid, none);
    visit(QStringLiteral("notes/selNoteUid"), m_notesSelNoteUid, none);
    visit(QStringLiteral("table/selMode"), m_tableSelMode, none);
    visit(QStringLiteral("table/showNotesOnTips"), m_tableShowNotesOnTips, true);
    visit(QStringLiteral("table/selField"), m_tableSelField, noItems);

    visit(QStringLiteral("prefs/languageComboBox"), m_languageIndex, 0);
    visit(QStringLiteral("prefs/styleComboBox"), m_styleIndex, 0);
    visit(QStringLiteral("prefs/applicationFont"), m_applicationFont, appFont);
    visit(QStringLiteral("prefs/recentlyUsedSpinBox"), m_recentlyUsedCount, 5);
    visit(QStringLiteral("prefs/openLastDB"), m_openLastDB, true);
    visit(QStringLiteral("prefs/openLastSqlFile"), m_openLastSqlFile, true);
    visit(QStringLiteral("prefs/cropColumnsCheckBox"), m_cropColumns, false);
    visit(QStringLiteral("prefs/data/mainpath"), m_dataMainPath, none);
    visit(QStringLiteral("prefs/data/indexpath"), m_dataIndexPath, none);
    visit(QStringLiteral("prefs/data/backpath"), m_dataBackPath, none);
    visit(QStringLiteral("prefs/data/exportpath"), m_dataExportPath, none);

    visit(QStringLiteral("userinfo/useremail"), m_userEmail, none);
    visit(QStringLiteral("userinfo/username"), m_userName, none);
    visit(QStringLiteral("userinfo/displayname"), m_displayName, none);
    visit(QStringLiteral("userinfo/score"), m_score, none);
    visit(QStringLiteral("userinfo/dtexpired"), m_dtExpired, none);
    visit(QStringLiteral("userinfo/type"), m_userType, none);
    visit(QStringLiteral("userinfo/storelimit"), m_storeLimit, none);
    visit(QStringLiteral("userinfo/storeused"), m_storeUsed, none);
    visit(QStringLiteral("userinfo/trafficlimit"), m_trafficLimit, none);
    visit(QStringLiteral("userinfo/trafficused"), m_trafficUsed, none);
    visit(QStringLiteral("userinfo/lastseltags"), m_lastSelTags, none);
    visit(QStringLiteral("userinfo/lastseldirs"), m_lastSelDirs, none);
    visit(QStringLiteral("userinfo/lastopendocs"), m_lastOpenDocs, none);
    visit(QStringLiteral("userinfo/lastopennotes"), m_lastOpenNotes, none);
    visit(QStringLiteral("userinfo/lastopenurls"), m_lastOpenUrls, none);
    visit(QStringLiteral("userinfo/version"), m_version, none);

    visit(QStringLiteral("prefs/sqleditor/font"), m_editorFont, appFont);
    visit(QStringLiteral("prefs/sqleditor/fontSize"), m_editorFontSize, appFont.pointSize());
    visit(QStringLiteral("prefs/sqleditor/useActiveHighlightCheckBox"), m_useActiveHighlight, true);
    visit(QStringLiteral("prefs/sqleditor/activeHighlightButton"), m_activeHighlightColor,
          QColor(225, 237, 255, 255));
    visit(QStringLiteral("prefs/sqleditor/useTextWidthMarkCheckBox"), m_useTextWidthMark, true);
    visit(QStringLiteral("prefs/sqleditor/textWidthMarkSpinBox"), m_textWidthMark, 60);
    visit(QStringLiteral("prefs/sqleditor/useCodeCompletion"), m_useCodeCompletion, false);
    visit(QStringLiteral("prefs/sqleditor/completionLengthBox"), m_completionLength, 3);
    visit(QStringLiteral("prefs/sqleditor/useShortcuts"), m_useShortcuts, false);
    visit(QStringLiteral("prefs/sqleditor/shortcuts"), m_shortcuts, QVariantMap());
    visit(QStringLiteral("prefs/qscintilla/syDefaultColor"), m_syDefaultColor, QColor());
    visit(QStringLiteral("prefs/qscintilla/syKeywordColor"), m_syKeywordColor, QColor());
    visit(QStringLiteral("prefs/qscintilla/syNumberColor"), m_syNumberColor, QColor());
    visit(QStringLiteral("prefs/qscintilla/syStringColor"), m_syStringColor, QColor());
    visit(QStringLiteral("prefs/qscintilla/syCommentColor"), m_syCommentColor, QColor());

    visit(QStringLiteral("data/dateTimeFormat"), m_dateTimeFormat, QStringLiteral("MM/dd/yyyy"));
    visit(QStringLiteral("dataExport/format"), m_exportFormat, 0);
    visit(QStringLiteral("dataExport/destination"), m_exportDestination, 0);
    visit(QStringLiteral("dataExport/headers"), m_exportHeaders, true);
    visit(QStringLiteral("dataExport/encoding"), m_exportEncoding, QStringLiteral("UTF-8"));
    visit(QStringLiteral("dataExport/eol"), m_exportEol, 0);
    visit(QStringLiteral("extensions/allowLoading"), m_extensionsAllowLoading, true);
    visit(QStringLiteral("extensions/list"), m_extensionsList, noItems);
}

Preferences::Preferences()
    : QObject(nullptr)
{
    const QSettings store(OrganizationName, ApplicationName);
    const Loader load(store);
    visitSavedKeys(load);
    load(LastDatabaseKey, m_lastDatabase, QString());
    fillBuiltInLists();
}

Preferences::~Preferences()
{
    sync();
}

bool Preferences::recordVersion(const QString &version)
{
    Preferences *preferences = instance();
    preferences->setVersion(version);
    return preferences->sync();
}

bool Preferences::sync()
{
    QSettings store(OrganizationName, ApplicationName);
    visitSavedKeys(Saver(store));
    store.sync();
    return store.status() == QSettings::NoError && flushStore(store);
}

QString Preferences::userEmail() const
{
    return m_userEmail;
}

QString Preferences::version() const
{
    return m_version;
}

void Preferences::setVersion(const QString &version)
{
    m_version = version;
}

void Preferences::fillBuiltInLists()
{
    m_docFileFilters = {QStringLiteral("*.doc"), QStringLiteral("*.docx")};
    m_xlsFileFilters = {QStringLiteral("*.xls"), QStringLiteral("*.xlsx")};
    m_pptFileFilters = {QStringLiteral("*.ppt"), QStringLiteral("*.pptx")};
    m_pdfFileFilters = {QStringLiteral("*.pdf")};
    m_htmlFileFilters = {QStringLiteral("*.html"), QStringLiteral("*.htm")};
    m_imageFileFilters = {QStringLiteral("*.jpeg"), QStringLiteral("*.jpg"), QStringLiteral("*.png"),
                          QStringLiteral("*.bmp"), QStringLiteral("*.gif")};
    m_flashFileFilters = {QStringLiteral("*.flv"), QStringLiteral("*.swf")};
    m_codeFileFilters = {QStringLiteral("*.cpp"), QStringLiteral("*.h"), QStringLiteral("*.hpp"),
                         QStringLiteral("*.c"), QStringLiteral("*.java"), QStringLiteral("*.js"),
                         QStringLiteral("*.cs"), QStringLiteral("*.vbs"), QStringLiteral("*.sql"),
                         QStringLiteral("*.rb"), QStringLiteral("*.py"), QStringLiteral("*.asp"),
                         QStringLiteral("*.aspx"), QStringLiteral("*.jsp"), QStringLiteral("*.php"),
                         QStringLiteral("*.xml")};
    m_textFileFilters = {QStringLiteral("*.txt"), QStringLiteral("*.ini"), QStringLiteral("*.bar"),
                         QStringLiteral("*.inf")};
    m_videoFileFilters = {QStringLiteral("*.rm"), QStringLiteral("*.rmvb"), QStringLiteral("*.avi"),
                          QStringLiteral("*.mpg"), QStringLiteral("*.mlv"), QStringLiteral("*.mpe"),
                          QStringLiteral("*.mpeg"), QStringLiteral("*.m2v")};
    m_officeFileFilters = m_docFileFilters + m_xlsFileFilters + m_pptFileFilters;
    m_officeFileFilters << QStringLiteral("*.msg");
    m_allFileFilters = m_docFileFilters + m_xlsFileFilters + m_pptFileFilters + m_pdfFileFilters
                       + m_htmlFileFilters + m_imageFileFilters + m_flashFileFilters
                       + m_codeFileFilters + m_textFileFilters + m_videoFileFilters;

    // Tool-bar lists read empty get the built-in items; lists with content stay.
    if (m_defaultToolbarItemList.isEmpty())
        m_defaultToolbarItemList = BuiltInToolbarItems;
    if (m_defaultWaitToolbarItemList.isEmpty())
        m_defaultWaitToolbarItemList = BuiltInWaitingItems;
    if (m_selToolbarItemList.isEmpty())
        m_selToolbarItemList = BuiltInToolbarItems;
    if (m_waitToolbarItemList.isEmpty())
        m_waitToolbarItemList = BuiltInWaitingItems;
}
