#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The updater's copy of the settings it shares with Kolu. Construction reads
// every key of the store into typed members, destruction (or sync()) writes
// them all back (except "lastDatabase", which only Kolu writes). One instance
// per process, reached through instance() and released through deleteInstance().
class Preferences : public QObject
{
    Q_OBJECT

public:
    static Preferences *instance();
    static void deleteInstance();

    ~Preferences() override;

    QString userEmail() const;
    QString version() const;
    void setVersion(const QString &version);

    // Writes every key back now and puts the store on the disk, so that it
    // holds across a crash or a power cut; false when it could not be written.
    bool sync();
    // Records `version` as the installed one and puts the store on the disk
    // at once (sync()): what an update, or the recovery of one, hands over.
    static bool recordVersion(const QString &version);

signals:
    void prefsChanged();

private:
    Preferences();
    Q_DISABLE_COPY(Preferences)

    template <typename Visitor>
    void visitSavedKeys(Visitor &&visit);
    void fillBuiltInLists();

    static Preferences *s_instance;

    // Members in the order Kolu declares them; "lastDatabase" is read only.
    bool m_isFullScreen = false;
    bool m_isShowClassTree = false;
    bool m_isShowToolBar = false;
    bool m_isShowDocUnderSub = false;
    bool m_isShowDocUnderSubTag = false;

    QStringList m_selToolbarItemList;
    QStringList m_waitToolbarItemList;
    QStringList m_defaultToolbarItemList;
    QStringList m_defaultWaitToolbarItemList;

    QString m_notesSelDocUid;
    QString m_notesSelNoteUid;

    QString m_tableSelMode;
    bool m_tableShowNotesOnTips = false;
    QStringList m_tableSelField;

    QString m_dataMainPath;
    QString m_dataIndexPath;
    QString m_dataBackPath;
    QString m_dataExportPath;

    QString m_userEmail;
    QString m_userName;
    QString m_displayName;
    QString m_score;
    QString m_dtExpired;
    QString m_userType;
    QString m_storeLimit;
    QString m_storeUsed;
    QString m_trafficLimit;
    QString m_trafficUsed;
    QString m_lastSelTags;
    QString m_lastSelDirs;
    QString m_lastOpenDocs;
    QString m_lastOpenNotes;
    QString m_lastOpenUrls;
    QString m_version;

    bool m_checkQtVersion = false;

    int m_recentlyUsedCount = 0;
    bool m_openLastDB = false;
    bool m_openLastSqlFile = false;

    QString m_lastDatabase;

    int m_languageIndex = 0;
    int m_styleIndex = 0;
    QFont m_applicationFont;
    bool m_cropColumns = false;

    QFont m_editorFont;
    int m_editorFontSize = 0;
    bool m_useActiveHighlight = false;
    QColor m_activeHighlightColor;
    bool m_useTextWidthMark = false;
    int m_textWidthMark = 0;
    bool m_useCodeCompletion = false;
    int m_completionLength = 0;
    bool m_useShortcuts = false;
    QVariantMap m_shortcuts;

    QColor m_syDefaultColor;
    QColor m_syKeywordColor;
    QColor m_syNumberColor;
    QColor m_syStringColor;
    QColor m_syCommentColor;

    int m_exportFormat = 0;
    int m_exportDestination = 0;
    bool m_exportHeaders = false;
    QString m_exportEncoding;
    int m_exportEol = 0;

    bool m_extensionsAllowLoading = false;
    QStringList m_extensionsList;

    QString m_dateTimeFormat;

    // Built-in file-name filters; never stored.
    QStringList m_allFileFilters;
    QStringList m_officeFileFilters;
    QStringList m_docFileFilters;
    QStringList m_xlsFileFilters;
    QStringList m_pptFileFilters;
    QStringList m_pdfFileFilters;
    QStringList m_htmlFileFilters;
    QStringList m_imageFileFilters;
    QStringList m_flashFileFilters;
    QStringList m_codeFileFilters;
    QStringList m_textFileFilters;
    QStringList m_videoFileFilters;
};
