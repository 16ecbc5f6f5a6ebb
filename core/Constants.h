#pragma once

#include <QLatin1StringView>

namespace Kolu {

// The exit code that ends the updater and starts the main application again.
constexpr int RelaunchCode = 773;

// Name of the single-instance segment shared by every copy of the updater.
constexpr QLatin1StringView InstanceKey("7yd2_2d");

// The main application, started from the current working directory.
constexpr QLatin1StringView MainApplication("Kolu.exe");

constexpr QLatin1StringView WindowIconName("updater.ico");

// How long a request may go without receiving any data before it is given up
// as failed: the update server's requests and the downloads alike.
constexpr int TransferTimeoutMs = 30000;

// How long a request to the update server may take in all, however slowly
// its data comes: the manifest request, which the user asked for.
constexpr int ServerRequestDeadlineMs = 15000;

// How long the version query may take in all, from the moment it is sent,
// whatever the server does (a name that takes long to resolve, a connection
// or a TLS handshake that is never answered, an answer that trickles):
// Kolu's start waits on it. After it Kolu starts as when the server cannot
// be reached; nothing is recorded, so an update not offered now is offered
// at the next start.
constexpr int VersionQueryDeadlineMs = 5000;

// How long a release that an update has installed is watched once Kolu
// starts: a Kolu that ends before with any exit code but 0, or by a crash,
// has the previous release put back (see Probation).
constexpr int ProbationSeconds = 20;

} // namespace Kolu
