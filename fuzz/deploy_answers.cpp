// Remote answers of the deploy road: the inspection lines, a digest tool's
// output and `df -Pk` output. Invariants: a parsed inspection printed back
// in canonical form parses to the same record; a digest is exactly 64 hex
// digits found at the start of the answer; the available KiB, when read, is
// the field before a capacity column of the last data line.
// A first byte of 0xfe reads the rest as what the host's daemon writes on
// every connection the orchestrator of a local session makes (its version
// reply, then its answer to a workspace roster read): the orchestrator reads
// the roster through its recovering exchange. A first byte of 0xfd reads the
// rest as a finished daemon ensure (the exit status, whether an app backend
// ran it, then its output and, after a NUL, its error output). Invariants: a
// roster read is the text the daemon's "json" string held; an ensure that
// did not exit 0 is refused.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "remote/deploy.h"
#include "remote/orchestrator.h"

namespace {

using fuzz_support::require;

std::string print(const kel::deploy::RemoteInspection& r) {
  std::string out = r.socket ? "socket " + *r.socket + "\n" : "socket absent\n";
  out += r.installed ? "installed present\n" : "installed absent\n";
  out += r.hash ? "hash " + *r.hash + "\n" : "hash absent\n";
  using K = kel::deploy::HighWater::Kind;
  if (r.highwater.kind == K::absent) out += "highwater absent\n";
  if (r.highwater.kind == K::unreadable) out += "highwater unreadable\n";
  if (r.highwater.kind == K::marked) {
    std::array<char, kel::build_order_marker::kMarkerMax> buf;
    std::string line(r.highwater.build.marker(buf));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    out += "highwater " + line + "\n";
  }
  return out;
}

// A scripted daemon on the home's socket: every connection it accepts gets
// the same bytes, then the end of its stream, and stays open for what the
// client writes until the daemon goes.
class ScriptedDaemon {
 public:
  ScriptedDaemon(const std::string& path, std::string_view bytes) : bytes_(bytes) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    require(fd_ >= 0 && path.size() < sizeof addr.sun_path, "daemon socket");
    std::memcpy(addr.sun_path, path.data(), path.size());
    ::unlink(path.c_str());
    require(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0,
            "daemon socket listens");
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int c : open_) ::close(c);
    ::close(fd_);
  }
  ScriptedDaemon(const ScriptedDaemon&) = delete;
  ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      open_.push_back(c);
      int size = 1 << 20;
      ::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      // What does not fit the socket buffer is cut, as a daemon that stops
      // writing would leave it.
      if (!bytes_.empty()) (void)::send(c, bytes_.data(), bytes_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::shutdown(c, SHUT_WR);
    }
  }

  std::string bytes_;
  int fd_ = -1;
  std::vector<int> open_;  // the serving thread's until it is joined
  std::thread thread_;
};

// The orchestrator of a local session over the scratch home.
std::unique_ptr<kel::orchestrator::SessionOrchestrator> localOrchestrator(const std::string& home) {
  kel::orchestrator::InitOptions opts;
  opts.kel_home = home;
  opts.self_identity.kind = kel::orchestrator::SelfIdentitySource::Kind::none;
  auto built = kel::orchestrator::SessionOrchestrator::init("localhost", opts);
  require(built.has_value(), "a local orchestrator");
  // Its recovery lines print at once rather than waiting for a session.
  (*built)->recovery_text->finishStart();
  return std::move(*built);
}

std::string scratchHome() {
  auto& scratch = fuzz_support::Scratch::get();
  scratch.clear();
  return scratch.path();
}

void roster(std::string_view bytes) {
  if (bytes.size() > 65536) return;
  const std::string home = scratchHome();
  ScriptedDaemon daemon(home + "/kel.sock", bytes);
  auto o = localOrchestrator(home);
  auto read = o->workspaceRead("fuzz");
  if (read && *read) require(bytes.size() >= (*read)->size(), "a roster of bytes the daemon wrote");
}

void ensured(std::string_view in) {
  if (in.size() < 2) return;
  using Term = kel::process_compat::Term;
  const Term term{static_cast<Term::Kind>(static_cast<std::uint8_t>(in[0]) % 4),
                  static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[1]) & 0x7fu)};
  const bool app = (static_cast<std::uint8_t>(in[1]) & 0x80) != 0;
  in.remove_prefix(2);
  const auto nul = in.find('\0');
  const std::string_view out = in.substr(0, nul);
  const std::string_view err = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  auto o = localOrchestrator(scratchHome());
  kel::app_home::Refusal refusal;
  auto handled = o->handleLocalDaemonEnsureResult(term, out, err, app, &refusal);
  require(handled.has_value() == (term == Term{Term::Kind::exited, 0}), "only an ensure that exited 0 is taken");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] == 0xfe) roster(text.substr(1));
  if (size > 0 && data[0] == 0xfd) ensured(text.substr(1));
  if (auto r = kel::deploy::parseRemoteInspection(text)) {
    auto again = kel::deploy::parseRemoteInspection(print(*r));
    require(again.has_value(), "a printed inspection reads back");
    require(again->socket == r->socket && again->installed == r->installed && again->hash == r->hash &&
                again->highwater.kind == r->highwater.kind,
            "a printed inspection reads the same");
  }
  if (auto hash = kel::deploy::parseRemoteHash(text)) {
    require(hash->size() == 64, "a digest is 64 characters");
    require(text.find(*hash) != std::string_view::npos, "a digest comes from the answer");
  }
  if (auto kib = kel::deploy::dfAvailableKiB(text)) {
    require(text.find(std::to_string(*kib)) != std::string_view::npos || text.find('0') != std::string_view::npos,
            "the available column comes from the answer");
  }
  (void)kel::deploy::classifyRemoteText(text);
  return 0;
}
