// Small readers of text from other processes and hosts, one arm each: the
// host registry document (<home>/config.json), the wrapped command vector a
// remote exec hands over, the shell_kill reply, the agent hooks' failure log
// line, the shell list a sender is found in and the relayed sender word, the
// bounded reader of peers' small JSON documents, and what a remote `keld
// version --verbose` printed, which is also read as the executables' digest
// cache a home keeps. The attention request's bytes are also read as
// a strict document and as the presence lease's number. The first byte
// chooses the reader.
// Invariants: what a reader accepts keeps the bounds its format names
// (hosts, field sizes, a relayed word's length); a parsed kill refusal is
// copied out whole; a digest the cache finds is 64 lower-case hexadecimal
// characters of its file.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "attention/attention_doctor.h"
#include "attention/attention.h"
#include "attention/attention_submit.h"
#include "attention/presence_lease.h"
#include "base/build_hash.h"
#include "base/json_limits.h"
#include "base/strict_json.h"
#include "base/version_verbose.h"
#include "cli/kill_verb.h"
#include "fuzz_support.h"
#include "relay/relay_sender.h"
#include "ssh/exec_command.h"
#include "ssh/host_config.h"

namespace {

using fuzz_support::require;

void hostConfig(std::string_view in) {
  auto c = kel::host_config::decode(in, kel::host_config::ReadDiagnostics::quiet);
  if (!c) return;
  require(c->hosts.size() <= kel::host_config::kMaxHosts, "at most the registry's hosts");
  for (const auto& h : c->hosts) (void)c->find(h.source_id);
}

std::vector<std::string_view> words(std::string_view in) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t z = in.find('\0');
    out.push_back(in.substr(0, z));
    if (z == std::string_view::npos) break;
    in.remove_prefix(z + 1);
  }
  return out;
}

void execCommand(std::string_view in) {
  const auto argv = words(in);
  auto intent = kel::exec_command::decode(argv);
  if (intent) require(!intent->argv.empty(), "an intent has a command");
}

void killReply(std::string_view in) {
  std::string refusal;
  auto r = kel::kill_verb::parseKillReply(in, refusal);
  if (r) require(refusal.empty(), "no refusal text for a kill that went through");
}

void hookLine(std::string_view in) {
  auto r = kel::attention_doctor::parseHookFailureRecord(in);
  if (!r) return;
  require(r->surface_key.size() >= 1 && r->surface_key.size() <= 128, "a surface key of 1 to 128 bytes");
  require(r->exit_code >= 1 && r->exit_code <= 255, "an exit code of 1 to 255");
  require(r->timestamp_unix >= 0, "a timestamp not before the epoch");
}

void relay(std::string_view in) {
  if (auto s = kel::relay_sender::Shells::parse(in)) {
    require(s->pids.size() == s->backings.size(), "a pid per backing");
    require(s->labels.empty() || s->labels.size() == s->backings.size(), "labels for every backing or none");
  }
  if (auto b = kel::relay_sender::decodeWordBytes(in)) require(in.size() <= kel::relay_sender::kWordMax, "word length");
}

void peerJson(std::string_view in) {
  // Small limits, so the fuzzer meets every one of them.
  const kel::json_limits::Limits limits{512, 128, 12, 3};
  auto t = kel::json_limits::parseObject(in, limits);
  if (t) require(in.size() <= limits.bytes_max, "a document within its size");
}

void attentionRequest(std::string_view in) {
  // The strict document reader the attention requests and the presence
  // lease's requests start from, and the lease's number reader.
  if (kel::attention::parseDocument(in)) {
    require(kel::strict_json::parseTree(in).has_value(), "a strict document is JSON");
  }
  if (auto n = kel::presence_lease::parseStrictUnsigned(in)) {
    std::uint64_t v = 0;
    for (char c : in) {
      require(c >= '0' && c <= '9', "a number of digits only");
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    require(v == *n, "a number reads as its digits");
  }
  auto r = kel::attention::parseRequest(in, 0);
  if (!r) return;
  require(in.size() <= kel::attention::kPayloadMax, "a request within its size");
  std::visit([](const auto& u) { require(!u.surface_key.empty() && u.surface_key.size() <= 256, "a surface key of 1 to 256 bytes"); }, *r);
  if (const auto* l = std::get_if<kel::attention::LifecycleUpdate>(&*r)) {
    require(!l->reason || l->reason->size() <= 256, "a reason of at most 256 bytes");
    require(!l->native_session || (!l->native_session->empty() && l->native_session->size() <= 256),
            "a native session of 1 to 256 bytes");
  }
}

// The stamp is the first line's five numbers, so a line that checks is found.
void digestCache(std::string_view in) {
  const auto& home = fuzz_support::Scratch::get();
  const kel::build_hash::DigestCache cache(home.path());
  fuzz_support::writeFile(cache.path(), in);
  std::uint64_t v[5] = {};
  std::string_view rest = in;
  for (auto& x : v) {
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), x);
    if (ec != std::errc()) break;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  }
  kel::build_hash::FileStamp stamp;
  stamp.identity = {v[0], v[1]};
  stamp.size = v[2];
  stamp.modified_ns = static_cast<std::int64_t>(v[3]);
  stamp.changed_ns = static_cast<std::int64_t>(v[4]);
  stamp.complete = true;
  if (auto d = cache.find(stamp)) {
    const std::string_view digest = kel::build_hash::text(*d);
    require(digest.find_first_not_of("0123456789abcdef") == std::string_view::npos, "a digest in lower-case hex");
    require(in.find(digest) != std::string_view::npos, "a digest of the file");
  }
}

void versionVerbose(std::string_view in) {
  auto v = kel::version_verbose::parse(in);
  if (v) require(in.starts_with("kel v"), "a version reply starts with its name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in = fuzz_support::text(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: hostConfig(in); break;
    case 1: execCommand(in); break;
    case 2: killReply(in); break;
    case 3: hookLine(in); break;
    case 4: relay(in); break;
    case 5: peerJson(in); break;
    case 7: attentionRequest(in); break;
    default:
      versionVerbose(in);
      digestCache(in);
      break;
  }
  return 0;
}
