// Whether the process has somewhere to write its standard error: a program started from a
// terminal or with its output taken has; one started by the desktop on Windows has none,
// and then keeps its log in a file (core/log.h).
#pragma once

namespace dosarin {

bool hasStandardError();

// Browser mode is the console mode. On Windows, where the program is a windowed one and
// starts with no console, it takes the console it was started from (a command prompt's), or
// opens one of its own, so that its lines show and Ctrl-C reaches it; standard handles it
// was given (its output taken by another program) stay as they are. Elsewhere it does
// nothing.
void useConsole();

}  // namespace dosarin
