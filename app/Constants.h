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
// its data comes: Kolu's start waits on the version query.
constexpr int ServerRequestDeadlineMs = 15000;

} // namespace Kolu
