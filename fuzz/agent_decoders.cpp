// The agent folder's readers of records another process wrote: the birth
// answer the agent binding reads back from the daemon, the retained agent
// record kept in the shell's state directory, and a session host's agent
// answer, the host signing policy file of the account's home, and the request filter of
// restricted agent routes over a peer's requests and replies, and a session
// host's login-session answer. The first byte chooses the reader. Invariants: what decodes encodes to text that
// decodes and encodes to the same text again; an accepted agent answer is
// self-consistent (its counts within their bounds); an enabled policy names
// a valid socket path; a frame the filter passes is within its limit; a
// login-session answer keeps at most 64 bytes of a name, and the answer a
// host writes for it reads back the same.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/agent_binding.h"
#include "agent/agent_retained.h"
#include "agent/agent_state.h"
#include "agent/host_agent_protocol.h"
#include "agent/host_signing_policy.h"
#include "agent/login_session.h"
#include "fuzz_support.h"

namespace {

using fuzz_support::require;

void birth(std::string_view in) {
  auto b = kel::agent_binding::decodeBirth(in);
  if (!b) return;
  const std::string e = kel::agent_binding::encodeBirth(*b);
  auto again = kel::agent_binding::decodeBirth(e);
  require(again.has_value(), "an encoded birth decodes");
  require(again->standing == b->standing && again->agent_refused == b->agent_refused,
          "a birth keeps its standing and its agent refusal");
  // A branch of its own, so that a seed whose birth forwarded the agent is
  // a feature the fuzzer keeps.
  if (b->agent_forwarded) {
    require(again->agent_forwarded, "a birth keeps its forwarded agent");
  } else {
    require(!again->agent_forwarded, "a birth forwards no agent it did not");
  }
  require(kel::agent_binding::encodeBirth(*again) == e, "a birth encodes to a fixed point");
}

void retained(std::string_view in) {
  auto r = kel::agent_retained::parse(in);
  if (!r) return;
  require(in.size() <= kel::agent_retained::kRecordMax, "a record within its bound");
  const std::string e = kel::agent_retained::encode(*r);
  auto again = kel::agent_retained::parse(e);
  require(again.has_value(), "an encoded record parses");
  require(again->backing == r->backing && again->boot_epoch == r->boot_epoch && again->pin == r->pin,
          "a record re-encodes to itself");
}

void answer(std::string_view in) {
  auto r = kel::agent_state::parseDaemonAnswer(kel::agent_state::kTag, in);
  require(r.has_value(), "only memory can fail");
  if (!*r) return;
  const auto& a = **r;
  require(a.version == 3 && in.size() <= kel::agent_state::kAnswerMax, "a version 3 answer within its bound");
  require(a.capability.declarers <= a.capability.clients, "declarers within clients");
  require(a.capability.pending_declarations <= a.capability.declarers, "pending within declarers");
}

// The account's policy file as a session host loads it: the input is the
// file's bytes, read from a scratch account home.
void policy(std::string_view in) {
  const auto& scratch = fuzz_support::Scratch::get();
  static const std::string account = [&] {
    std::error_code ec;
    std::filesystem::create_directories(scratch.file("account/.config/kel"), ec);
    return scratch.file("account");
  }();
  fuzz_support::writeFile(account + "/" + std::string(kel::host_signing_policy::kRelativePath), in);
  const auto s = kel::host_signing_policy::loadFrom(account, "/srv/home", false);
  if (auto socket = s.socket()) require(kel::host_signing_policy::validPath(*socket), "an enabled socket is valid");
  require(s.status != kel::host_signing_policy::Snapshot::Status::enabled || in.size() <= 16384, "within its bound");
}

void filter(std::string_view in) {
  namespace hap = kel::host_agent_protocol;
  if (in.empty()) return;
  const auto kind = static_cast<hap::Request>(static_cast<std::uint8_t>(in[0]) % 3);
  const std::string_view payload = in.substr(1);
  if (auto r = hap::request(payload)) require(payload.size() <= hap::kFrameMax, "a passed request within its limit");
  if (auto r = hap::response(kind, payload)) require(!payload.empty(), "a passed reply is not empty");
  if (auto n = hap::frameSize(payload); n && *n) require(**n <= payload.size() && **n <= hap::kFrameMax + 4, "a frame within the bytes");
}

void login(std::string_view in) {
  auto r = kel::login_session::parseAnswer(34, in);
  require(r.has_value(), "only memory can fail");
  if (!*r) return;
  const auto& who = (*r)->responsible;
  require(who.name.size() <= kel::responsible::kNameMax, "a name within its bound");
  require(who.state == kel::responsible::State::known || who.name.empty(), "only a known process is named");
  if (who.state != kel::responsible::State::known || who.pid < 1) return;
  auto written = kel::login_session::encodeAnswer(who);
  if (!written) return;  // a name of escapes that no longer fits
  auto again = kel::login_session::parseAnswer(34, *written);
  require(again.has_value() && again->has_value(), "a written answer reads back");
  require((*again)->responsible.pid == who.pid && (*again)->responsible.state == who.state,
          "a written answer names the same process");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in = fuzz_support::text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: birth(in); break;
    case 1: retained(in); break;
    case 2: answer(in); break;
    case 3: policy(in); break;
    case 5: login(in); break;
    default: filter(in); break;
  }
  return 0;
}
