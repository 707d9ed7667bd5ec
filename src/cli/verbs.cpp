/*
 * Appends a newline to a copy of the text and hands both over in one call.
 */
#include "cli/verbs.h"

#include <unistd.h>

#include <string>

#include "cli/io_bridge.h"

namespace kel::verbs {

// Empty text still yields a bare newline.
void writeStdoutLine(std::string_view text) {
  io_bridge::writeAll(STDOUT_FILENO, std::string(text) + "\n");
}

void writeStderrLine(std::string_view text) {
  io_bridge::writeAll(STDERR_FILENO, std::string(text) + "\n");
}

}  // namespace kel::verbs
