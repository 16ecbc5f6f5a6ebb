#pragma once

class QIcon;
class QString;

// An embedded image under ":/icon" as an icon, with every image the file
// holds; null when there is no such image. Cached by the bare name.
QIcon loadIcon(const QString &name);

// The system locale's language: the first two letters of its name ("zh" for
// zh_CN and zh_TW, "en" for en_US).
QString systemLanguageCode();

// The embedded catalogue for a language code. Every Chinese locale gets the
// Simplified Chinese catalogue and a Japanese one the "jp" catalogue; any
// other code names ":/ts/updater_<code>.qm", which may not exist.
QString catalogPath(const QString &code);

// Qt's own catalogue (qtbase: the standard buttons and dialogs) for a
// language code: from Qt's translations folder, or else from ":/qt_ts",
// where a Windows build carries the Simplified Chinese and Japanese ones.
// Every Chinese locale gets the Simplified Chinese catalogue, as ours does.
// Empty when there is none for the language.
QString qtCatalogPath(const QString &code);
