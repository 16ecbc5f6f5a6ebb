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
