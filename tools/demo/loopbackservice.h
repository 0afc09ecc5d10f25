#pragma once

#include <QString>

// What a program that starts a server on 127.0.0.1 for tests or the demo
// needs: the server's program, a port nobody listens on, and whether the
// server answers there yet.
namespace LoopbackService {

// The program's path, also from sbin, which an ordinary user's PATH often
// lacks; empty when it is not installed.
QString findProgram(const QString& name);
// A port free at the moment of asking; 0 when none could be had.
int freePort();
// Whether something accepts connections on the port within half a second.
bool answers(int port);

} // namespace LoopbackService
