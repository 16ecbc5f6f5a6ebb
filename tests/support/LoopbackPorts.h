#pragma once

#include <QtGlobal>

// Ports on 127.0.0.1 for tests that start their own servers.
namespace LoopbackPorts {

// A port that nobody listens on right now (0 when none could be had).
quint16 unused();

// Whether something accepts connections on `port` within `timeoutMs`.
bool answers(quint16 port, int timeoutMs = 200);

} // namespace LoopbackPorts
