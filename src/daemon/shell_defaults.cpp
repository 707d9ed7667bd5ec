#include "daemon/shell_defaults.h"

namespace kel::shell_defaults {

bool isCanonicalLoginShellWrapper(std::string_view command) {
  return command.size() >= 27 && command.starts_with("bash -c ") && command.ends_with("exec ${SHELL:-/bin/bash} -l");
}

}  // namespace kel::shell_defaults
