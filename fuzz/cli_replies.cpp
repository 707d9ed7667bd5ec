// What the verbs read from other processes on their own roads: the first byte
// picks the reader, the rest is what the other side wrote.
//   0  the send body: the first NUL-split word is standard input, the rest
//      are the words after `kel send`, parsed by the command grammar
//   1  the attention hooks' failure log: the backing, NUL, the log
//   2  a /proc stat line: the process's own name, set to the input, is the
//      part of the line another program chooses
//   3  the state a spawned backing resurrects from: the backing, NUL, the
//      epoch stamp, NUL, the daemon's state document
//   4  a session host's screen: the next byte picks the output form, the rest
//      is the host's whole reply on its snapshot endpoint
// Invariants: a send body is within its limit and a key body holds only key
// identifiers, or the verb ends with its "kel: " line (the target's exit
// cleanup turns that end into a return); a submit failure found is dated, a
// log without a whole line has none, and a second read agrees; the stat line
// names this process's session whatever its name; a restart cause comes only
// with a predecessor; a screen read answers with a document within the
// request's bytes or a named error.
#include <limits.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/attach_verb.h"
#include "cli/command.h"
#include "cli/history_verb.h"
#include "cli/new_verb.h"
#include "cli/send_verb.h"
#include "fuzz_support.h"
#include "session_host/cfg.h"
#include "session_host/snapshot.h"
#include "session_host/snapshot_ownership.h"
#include "session_host/snapshot_storage.h"
#include "state/epoch.h"
#include "state/session_state.h"

namespace {

using fuzz_support::require;
using fuzz_support::Scratch;
using kel::Error;

// Thrown by the exit cleanup the fatal family runs after its line, so a
// refusal ends this input rather than the process.
struct Ended {};
void endInput() { throw Ended{}; }

std::vector<std::string_view> splitWords(std::string_view in) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (words.size() < kel::command::kMaxWords) {
    auto nul = in.find('\0', start);
    words.push_back(in.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return words;
}

// Splits off the bytes before the first NUL.
std::string_view takeWord(std::string_view& in) {
  auto nul = in.find('\0');
  std::string_view w = in.substr(0, nul);
  in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  return w;
}

void sendBody(std::string_view in) {
  auto words = splitWords(in);
  const std::string stdin_path = Scratch::get().file("stdin");
  fuzz_support::writeFile(stdin_path, words[0]);
  const int fd = ::open(stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
  require(fd >= 0 && ::dup2(fd, STDIN_FILENO) == STDIN_FILENO, "standard input from the scratch file");
  ::close(fd);
  std::vector<std::string_view> argv{"send"};
  argv.insert(argv.end(), words.begin() + 1, words.end());
  kel::command::ParseDiagnostics diag;
  auto cmd = kel::command::parseCommand(kel::command::Words(argv), diag);
  if (!cmd || cmd->tag() != kel::command::Tag::send) return;
  const auto& args = cmd->as<kel::command::SendArgs>();
  if (args.show_help) return;
  kel::command::setFatalCleanup(&endInput);
  try {
    const std::string body = kel::send_verb::readSendBody(args);
    if (!args.keys.empty()) {
      require(!body.empty() && body.size() <= args.keys.size() / 2, "one identifier a key token");
      for (char c : body) require(c >= 1 && c <= 50, "a key body holds key identifiers");
    } else {
      require(body.size() + (args.enter ? 1 : 0) <= kel::send_verb::kSendBodyMax, "a body within its limit");
      require(!body.empty() || args.enter, "an empty body only with --enter");
    }
  } catch (const Ended&) {
  }
  kel::command::setFatalCleanup(nullptr);
}

void submitFailure(std::string_view in) {
  const std::string_view backing = takeWord(in);
  const std::string& home = Scratch::get().path();
  fuzz_support::writeFile(home + "/attention-hook-failures.log", in);
  const auto a = kel::send_verb::readSubmitFailure(home, backing);
  if (!a.found) require(a.time == 0, "no failure, no time");
  if (in.find('\n') == std::string_view::npos) require(!a.found, "a line still being written is no record");
  const auto b = kel::send_verb::readSubmitFailure(home, backing);
  require(a.found == b.found && a.time == b.time, "reading the log twice agrees");
}

void statLine(std::string_view in) {
  char name[16] = {};
  std::memcpy(name, in.data(), std::min(in.size(), sizeof name - 1));
  require(::prctl(PR_SET_NAME, name) == 0, "the process's name");
  const auto st = kel::send_verb::readStat(static_cast<std::int32_t>(::getpid()));
  require(st.has_value(), "this process's stat line parses whatever its name");
  require(st->session == ::getsid(0), "the stat line names this process's session");
}

void resurrection(std::string_view in) {
  const std::string_view backing = takeWord(in);
  const std::string_view stamp = takeWord(in);
  // A home of its own, its files written over those of the last input.
  static const std::string home = [] {
    std::string h = Scratch::get().file("resurrection-home");
    require(::mkdir(h.c_str(), 0700) == 0 && ::mkdir((h + "/dod").c_str(), 0700) == 0, "resurrection home");
    return h;
  }();
  fuzz_support::writeFile(kel::epoch::stampPath(home), stamp);
  fuzz_support::writeFile(home + "/" + std::string(kel::session_state::kDaemonDocName), in);
  const auto r = kel::attach_verb::readResurrection(
      home, kel::name_refusal::dropPath(kel::session_state::readDaemonState(home)), backing);
  if (!r.predecessor) require(r.cause == kel::host_loop::RestartCause::unknown, "a cause only with a predecessor");
}

// A session host's snapshot endpoint, installed as the host installs it,
// that answers the next connection with the input's bytes and closes every
// later one unanswered.
class ScreenHost {
 public:
  static ScreenHost& get() {
    static ScreenHost h;
    return h;
  }
  const std::string& home() const { return home_; }
  const std::string& socketDir() const { return socket_dir_; }
  void arm(std::string_view reply) {
    std::lock_guard lock(m_);
    reply_ = std::string(reply);
    armed_ = true;
  }

 private:
  ScreenHost() {
    home_ = Scratch::get().file("screen-home");
    require(::mkdir(home_.c_str(), 0700) == 0, "screen home");
    auto cfg = kel::cfg::initCfg(home_);
    require(cfg.has_value(), "the home's configuration");
    socket_dir_ = cfg->socket_dir;
    auto root = kel::snapshot_storage::provision(home_, socket_dir_, "/nonexistent-ns/kel-fuzz");
    require(root.has_value(), "snapshot storage");
    auto canonical = kel::snapshot_storage::canonicalWithLinks(socket_dir_, kel::snapshot_storage::kMaxLinks);
    require(canonical.has_value(), "the socket directory");
    auto storage = kel::snapshot_ownership::Storage::open(*root, *canonical);
    require(storage.has_value(), "the storage opens");
    char real[PATH_MAX];
    require(::realpath(root->c_str(), real) != nullptr, "the storage's path");
    auto endpoint = kel::snapshot::endpointPath(real, "s1.g1");
    require(endpoint.has_value(), "the endpoint's path");
    auto installed = kel::snapshot_ownership::EndpointClaim::install(*storage, *endpoint, "s1.g1", 1);
    require(installed.has_value(), "the endpoint installs");
    claim_ = std::move(installed->claim);
    listener_ = installed->listener;
    std::thread([this] { serve(); }).detach();
  }

  void serve() {
    for (;;) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string reply;
      {
        std::lock_guard lock(m_);
        if (armed_) reply.swap(reply_);
        armed_ = false;
      }
      if (!reply.empty()) {
        char req[kel::snapshot::kRequestSize];
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 1000) > 0) (void)::recv(c, req, sizeof req, MSG_DONTWAIT);
        std::size_t at = 0;
        while (at < reply.size()) {
          const ssize_t n = ::send(c, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
          if (n <= 0) break;
          at += static_cast<std::size_t>(n);
        }
      }
      ::close(c);
    }
  }

  std::string home_;
  std::string socket_dir_;
  kel::snapshot_ownership::EndpointClaim claim_;
  int listener_ = -1;
  std::mutex m_;
  std::string reply_;
  bool armed_ = false;
};

void screen(std::string_view in) {
  if (in.empty()) return;
  namespace hs = kel::history_screen;
  const hs::Output forms[] = {hs::Output::plain, hs::Output::json_v2, hs::Output::json_v3, hs::Output::styled_v3};
  const auto pick = static_cast<std::uint8_t>(in[0]);
  const hs::Request request{pick & 0x80 ? hs::kMinMaxBytes : hs::kMaxMaxBytes, forms[pick % 4]};
  in.remove_prefix(1);
  ScreenHost& host = ScreenHost::get();
  host.arm(in);
  auto doc = kel::history_verb::readScreen(host.home(), host.socketDir(), "s1.g1", request);
  if (doc) require(doc->size() <= request.max_bytes, "a screen within the request's bytes");
  else require(doc.error() != Error::InvalidBacking, "the backing is valid");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in = fuzz_support::text(data, size);
  const auto pick = static_cast<std::uint8_t>(in[0]);
  in.remove_prefix(1);
  switch (pick % 5) {
    case 0: sendBody(in); break;
    case 1: submitFailure(in); break;
    case 2: statLine(in); break;
    case 3: resurrection(in); break;
    default: screen(in); break;
  }
  return 0;
}
