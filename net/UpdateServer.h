#pragma once

#include <QString>

namespace UpdateServer {

// The base URL of the update server, without a trailing "/": the value fixed
// at configure time, or KOLU_UPDATE_SERVER when that is set and not empty.
QString baseUrl();

// The base URL followed by `path` (which starts with "/").
QString pageUrl(const QString &path);

} // namespace UpdateServer
