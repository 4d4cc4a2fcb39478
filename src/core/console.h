// Whether the process has somewhere to write its standard error: a program started from a
// terminal or with its output taken has; one started by the desktop on Windows has none,
// and then keeps its log in a file (core/log.h).
#pragma once

namespace dosarin {

bool hasStandardError();

}  // namespace dosarin
