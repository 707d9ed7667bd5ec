// A test driver for the presentation client, run inside a shell of a home
// (so that its controlling terminal is the shell's and DOD_SESSION names
// the shell): it captures the pane it runs in, opens the home daemon of
// KEL_HOME, begins one operation and, when an app claimed it, presents a
// target shell and waits for the outcome. What the tests check is appended
// to OUT as key=value lines, each written whole as soon as it is known; the
// texts a user would read follow a "text=" line.
//
//   presentation_driver OUT [present HOST BACKING]
//
// Exit 0 when it ran to the end; 2 for bad arguments.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/presentation_cli.h"
#include "base/env_vars.h"
#include "rpc/presentation_link.h"

namespace presentation_driver {

namespace pc = kel::presentation_cli;
namespace pw = kel::presentation_wire;

class Out {
 public:
  explicit Out(const char* path) : fd_(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
  ~Out() {
    if (fd_ >= 0) ::close(fd_);
  }
  void line(const std::string& text) {
    const std::string whole = text + "\n";
    std::size_t done = 0;
    while (fd_ >= 0 && done < whole.size()) {
      const ssize_t n = ::write(fd_, whole.data() + done, whole.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
};

}  // namespace
using namespace presentation_driver;

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty() || (args.size() != 1 && (args.size() != 4 || args[1] != "present"))) return 2;
  Out out(argv[1]);
  auto source = pc::Source::capture(kel::env_vars::get(kel::env_vars::Var::DOD_SESSION));
  if (!source) {
    out.line("source=none");
    return 0;
  }
  out.line("source=" + source->backing + " rdev=" + std::to_string(source->tty_rdev));
  const std::string socket =
      std::string(kel::env_vars::get(kel::env_vars::Var::KEL_HOME).value_or(std::string_view())) + "/kel.sock";
  auto opened = pc::Daemon::open(kel::presentation_link::connector(), socket);
  if (auto* why = std::get_if<pc::Ineligible>(&opened)) {
    out.line("admission=" + pc::noticeToken(*why));
    return 0;
  }
  const pc::Daemon& daemon = std::get<pc::Daemon>(opened);
  pw::Prepare prepare{source->tty_rdev, pw::Route{}, source->backing};
  auto admission = pc::Operation::begin(daemon, prepare);
  if (auto* why = std::get_if<pc::Ineligible>(&admission)) {
    out.line("admission=" + pc::noticeToken(*why));
    return 0;
  }
  pc::Operation& op = std::get<pc::Operation>(admission);
  out.line("admission=claimed operation=" + std::string(op.id()));
  if (args.size() == 1) return 0;

  const pc::TargetName name{std::string(args[2]), std::string(args[3]), true};
  const pc::Outcome outcome = op.present(name, daemon.instance);
  std::string text;
  switch (outcome.kind) {
    case pc::Outcome::Kind::applied:
      out.line("outcome=applied window=" + outcome.placement.window + " tab=" + outcome.placement.tab +
               " reused=" + (outcome.placement.reused ? "true" : "false"));
      pc::writeApplied(text, name, outcome.placement);
      break;
    case pc::Outcome::Kind::failed:
      out.line("outcome=failed reason=" + std::string(pw::reasonName(outcome.reason)));
      pc::writeFailed(text, name, outcome.reason, pc::TargetState::running);
      break;
    case pc::Outcome::Kind::unknown:
      out.line("outcome=unknown");
      pc::writeUnknown(text, name);
      break;
  }
  out.line("text=\n" + text);
  return 0;
}
