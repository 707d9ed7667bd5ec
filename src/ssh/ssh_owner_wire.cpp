#include "ssh/ssh_owner_wire.h"

#include <array>

#include "rpc/shell_escape.h"

namespace kel::ssh_owner_wire {

FailureText FailureText::connectionError(std::string_view home, Error err) {
  FailureText f;
  f.ssh_error = ssh_failure::Failure::local(err);
  if (err == Error::OwnerUnsupported) {
    f.text = "OwnerUnsupported: the local daemon lacks SSH owner support. Upgrade it with kel daemon --ensure";
    std::array<char, 8192> buf;
    if (auto word = shell_escape::shellWord(home, buf)) f.text += " --home " + std::string(*word);
  } else {
    f.text = std::string(errorName(err));
  }
  if (f.text.size() > ssh::kFailureTextMax) f.text.resize(ssh::kFailureTextMax);
  return f;
}

}  // namespace kel::ssh_owner_wire
