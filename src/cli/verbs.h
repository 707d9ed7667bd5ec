// Line printers shared by the verb arms: one text line to standard output or
// standard error, written and flushed at once; output errors are ignored.
#pragma once

#include <string_view>

namespace kel::verbs {

void writeStdoutLine(std::string_view text);
void writeStderrLine(std::string_view text);

}  // namespace kel::verbs
