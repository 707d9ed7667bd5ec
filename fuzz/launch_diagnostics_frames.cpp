// Launch diagnostics frames and assignments from a peer. Invariants: a
// decoded message encodes and decodes back to itself, bytes fed
// one at a time decode as the whole, a failed decoder stays failed, and a
// parsed assignment names a slot below 32 and a reference that re-parses.
// An input whose first byte is 0xD7 is instead what an observer on the host
// writes: the client's transport arms it (the host's probes answer as a
// host that speaks the protocol), reads its frames up to the ready, then
// watches the rest on its reader thread until the client finishes. An
// input whose first byte is 0xD8 is instead slot 0's identity file on the
// host, left with its socket by an earlier observer: the observer verb reads
// the client's begin frame on standard input, claims a slot (slot 0 again
// only when the observer the file records is gone), says ready and, with
// standard input at its end, gives the slot back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/env_vars.h"
#include "fuzz_support.h"
#include "ssh/launch_diagnostics_launcher.h"
#include "ssh/launch_diagnostics_transport.h"
#include "ssh/launch_diagnostics_wire.h"

namespace wire = kel::launch_diagnostics_wire;
using fuzz_support::require;

namespace {

constexpr std::uint8_t kObserverMode = 0xD7;
constexpr std::uint8_t kLauncherMode = 0xD8;
constexpr std::string_view kAttempt = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kDigest = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The observer's stdout is the input, given by `cat` of a scratch file once
// the client's begin frame has been read, as an observer does; the probe and
// the re-probe are answered by the shell as the host would.
void observe(std::string_view stream) {
  static const fuzz_support::Scratch& scratch = fuzz_support::Scratch::get();
  const std::string path = scratch.file("observer");
  fuzz_support::writeFile(path, stream);
  namespace transport = kel::launch_diagnostics_transport;
  auto reference = wire::Reference::parse(kAttempt);
  require(reference.has_value(), "the attempt reference parses");
  std::array<char, wire::kFrameMax> storage{};
  auto begin = wire::encode(wire::Message{*reference, wire::Begin{wire::Verb::attach}}, storage);
  require(begin.has_value(), "the begin frame encodes");
  const std::string observer = "head -c " + std::to_string(begin->size()) + " >/dev/null && exec cat '" + path + "'";
  transport::Configuration config;
  config.remote_home = "~/.kel";
  config.watch_ms = 2000;
  config.argv_for = [&](std::string_view command) -> kel::Result<std::vector<std::string>> {
    if (command.find("_launch-diagnostics-v1") != std::string_view::npos) {
      return std::vector<std::string>{"/bin/sh", "-c", observer};
    }
    std::string answer = "printf '%s\\n' " + std::string(kDigest);
    if (command.find("version --verbose") != std::string_view::npos) answer += " 'launcher-diagnostics: 1'";
    return std::vector<std::string>{"/bin/sh", "-c", answer};
  };
  auto prepared = transport::prepare(config, wire::Verb::attach, *reference);
  // One attempt at a time: an observer not given back by an earlier input
  // leaves fewer than all slots, and a run of them none.
  require(prepared || prepared.error() != kel::Error::AttemptsExhausted, "every observer is given back");
  if (prepared && *prepared) {
    require((*prepared)->assignment.slot < wire::kSlots, "an armed slot below 32");
    (void)(*prepared)->owner->finish();
  }
}

// The observer verb of a home whose slot 0 holds a socket and `identity`.
void launch(std::string_view identity) {
  namespace launcher = kel::launch_diagnostics_launcher;
  static const fuzz_support::Scratch& scratch = fuzz_support::Scratch::get();
  static const std::string home = [] {
    const std::string dir = scratch.file("launcher-home");
    require(::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST, "the home is made");
    require(::setenv(kel::env_vars::name(kel::env_vars::Var::KEL_HOME).data(), dir.c_str(), 1) == 0, "KEL_HOME names it");
    require(::mkdir((dir + "/launch-diagnostics").c_str(), 0700) == 0 || errno == EEXIST, "the slots are made");
    return dir;
  }();
  const std::string slots = home + "/launch-diagnostics/";
  fuzz_support::writeFile(slots + "0.sock", "");
  fuzz_support::writeFile(slots + "0.identity", identity);
  auto reference = wire::Reference::parse(kAttempt);
  require(reference.has_value(), "the attempt reference parses");
  std::array<char, wire::kFrameMax> storage{};
  auto begin = wire::encode(wire::Message{*reference, wire::Begin{wire::Verb::attach}}, storage);
  require(begin.has_value(), "the begin frame encodes");
  const std::string in = scratch.file("launcher-in"), out = scratch.file("launcher-out");
  fuzz_support::writeFile(in, std::string_view(begin->data(), begin->size()));
  fuzz_support::writeFile(out, "");
  const int saved_in = ::dup(STDIN_FILENO), saved_out = ::dup(STDOUT_FILENO);
  const int in_fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC), out_fd = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
  require(saved_in >= 0 && saved_out >= 0 && in_fd >= 0 && out_fd >= 0, "the verb's standard streams open");
  require(::dup2(in_fd, STDIN_FILENO) == STDIN_FILENO && ::dup2(out_fd, STDOUT_FILENO) == STDOUT_FILENO,
          "the verb's standard streams are the scratch files");
  ::close(in_fd);
  ::close(out_fd);
  // Standard input at its end after the begin frame cancels the wait.
  const auto observed = launcher::observe();
  require(::dup2(saved_in, STDIN_FILENO) == STDIN_FILENO && ::dup2(saved_out, STDOUT_FILENO) == STDOUT_FILENO,
          "the standard streams are given back");
  ::close(saved_in);
  ::close(saved_out);
  require(!observed, "no launch reported");
  // Whatever slot it claimed it gave back: no socket or identity of its own.
  for (std::uint8_t n = 1; n < wire::kSlots; ++n) {
    struct stat st {};
    require(::lstat((slots + std::to_string(n) + ".sock").c_str(), &st) != 0, "a claimed slot's socket is removed");
  }
  ::unlink((slots + "0.sock").c_str());
  ::unlink((slots + "0.identity").c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::text(data, size);
  if (size > 0 && data[0] == kObserverMode) {
    observe(text.substr(1));
    return 0;
  }
  if (size > 0 && data[0] == kLauncherMode) {
    launch(text.substr(1));
    return 0;
  }
  wire::Decoder whole;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t consumed = 0;
    auto message = whole.feed(rest, consumed);
    require(consumed <= rest.size(), "consumed within the input");
    if (!message) {
      std::size_t again = 0;
      require(!whole.feed("x", again), "a failed decoder stays failed");
      break;
    }
    if (*message) {
      std::array<char, wire::kFrameMax> storage{};
      auto frame = wire::encode(**message, storage);
      require(frame.has_value(), "a decoded message encodes");
      wire::Decoder back;
      std::size_t c = 0;
      auto again = back.feed(std::string_view(frame->data(), frame->size()), c);
      require(again && *again && **again == **message && c == frame->size(), "an encoded message decodes back");
    }
    if (consumed == 0) break;
    rest.remove_prefix(consumed);
  }
  wire::Decoder bytewise;
  wire::Decoder once;
  std::size_t used = 0;
  auto one = once.feed(text, used);
  for (std::size_t i = 0; i < used; ++i) {
    std::size_t c = 0;
    auto r = bytewise.feed(text.substr(i, 1), c);
    if (i + 1 < used) require(r && !*r, "no message before the frame's last byte");
    if (i + 1 == used) require(r.has_value() == one.has_value() && (!r || *r == *one), "split invariance");
  }
  if (auto ref = kel::launch_diagnostics_launcher::parseAssignment(text)) {
    require(ref->slot < wire::kSlots, "slot below 32");
    require(wire::Reference::parse(ref->attempt.view()).has_value(), "reference re-parses");
  }
  return 0;
}
