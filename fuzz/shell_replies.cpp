// The client's readers of the daemon's shell replies, on bytes a daemon (or
// whatever listens on its socket) sends back: resolve in both forms, create,
// the resurrect provenance and the other shell_list readers, the label reply
// and the kill batch's name lists. The first byte picks the reader, the rest is the reply; with its bit
// 0x40 set the reply is also the home's shell-prefix stamp file, read as the
// daemon reads it at start. Invariants:
// a reply any reader accepts is one JSON document without a repeated member;
// a refusal's text fits its holder; what a reader returns, written back as
// the daemon writes it, reads back to the same values; names listed under a
// prefix are a subsequence of the whole list; a stamp file past the read
// cap is unreadable.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/daemon_state.h"
#include "daemon/shell_labels.h"
#include "daemon/shell_rpc.h"
#include "fuzz_support.h"
#include "session_host/release_authority.h"
#include "state/shell_identity.h"

namespace {

using fuzz_support::require;
namespace rpc = kel::shell_rpc;

// Appends one string member to the object still open at the end of out. The last character decides
// the comma: none right after '{', one otherwise, so out must not be empty. From "{" two calls
// give {"handle":"s1","backing_id":"s1.g2" with the closing brace left to the caller.
void member(std::string& out, std::string_view name, std::string_view value) {
  if (out.back() != '{') out += ',';
  fuzz_support::appendJsonString(out, name);
  out += ':';
  fuzz_support::appendJsonString(out, value);
}

// An absent value writes nothing, while a present but empty one writes an empty string, so the
// comparisons after a reread can tell the two apart.
void optionalMember(std::string& out, std::string_view name, const std::optional<std::string>& value) {
  if (value) member(out, name, *value);
}

std::string_view stateName(rpc::ShellResolution::State s) {
  switch (s) {
    case rpc::ShellResolution::State::live: return "live";
    case rpc::ShellResolution::State::cold: return "cold";
    case rpc::ShellResolution::State::reserved: return "reserved";
  }
  // Reached only for a value outside the cases above.
  return "?";
}

// Optional fields compare by presence first: two absent values are equal, an absent one and an
// empty string are not.
bool sameResolution(const rpc::ShellResolution& a, const rpc::ShellResolution& b) {
  return a.handle == b.handle && a.backing_id == b.backing_id && a.generation == b.generation &&
         a.resurrected_from == b.resurrected_from && a.spawn_cwd == b.spawn_cwd && a.state == b.state;
}

// Handle, backing id and state are written for every resolution, so the generation can bring its
// own comma. A live s1.g2 gives
// {"handle":"s1","backing_id":"s1.g2","state":"live","generation":2}.
std::string encodeResolution(const rpc::ShellResolution& r) {
  std::string out = "{";
  member(out, "handle", r.handle);
  member(out, "backing_id", r.backing_id);
  member(out, "state", stateName(r.state));
  if (r.generation) out += ",\"generation\":" + std::to_string(*r.generation);
  optionalMember(out, "resurrected_from", r.resurrected_from);
  optionalMember(out, "spawn_cwd", r.spawn_cwd);
  return out + "}";
}

bool resolve(std::string_view reply) {
  rpc::RefusalToken holder;
  auto r = rpc::parseShellResolveReply(reply, &holder);
  // Checked before the early return, so the bound holds for refused replies as well as accepted
  // ones.
  require(holder.len <= holder.capacity(), "refusal fits its holder");
  if (!r) return false;
  require(!holder.present(), "an accepted resolution carries no refusal");
  const std::string again = encodeResolution(*r);
  auto back = rpc::parseShellResolveReply(again, nullptr);
  require(back.has_value() && sameResolution(*back, *r), "a resolution reads back as written");
  return true;
}

// Accepts a reply that yields a resolution, a refusal or neither; only both at once breaks the
// rule. The resolution, if there is one, is written by encodeResolution and read back through the
// resolve reader, not this one.
bool disposition(std::string_view reply) {
  rpc::RefusalToken holder;
  auto r = rpc::parseShellDispositionReply(reply, &holder);
  require(holder.len <= holder.capacity(), "refusal fits its holder");
  if (!r) return false;
  require(!(r->legacy && r->legacy_refusal), "a disposition holds a resolution or its refusal, not both");
  if (r->legacy) {
    const std::string again = encodeResolution(*r->legacy);
    auto back = rpc::parseShellResolveReply(again, nullptr);
    require(back.has_value() && sameResolution(*back, *r->legacy), "a disposition's resolution reads back");
  }
  return true;
}

bool create(std::string_view reply) {
  auto id = rpc::parseShellCreateIdentity(reply);
  if (!id) return false;
  require(kel::shell_identity::validateSemanticIdentity(id->handle, id->backing_id).has_value(),
          "an identity's handle is its backing id's");
  // The token is held by pointer and may be null, so its text is reached only behind this test.
  if (id->release_token) {
    require(kel::release_authority::checkToken(id->release_token->token()).has_value(), "a valid release token");
  }
  // The text built below has no birth member, so an identity carrying one could not read back
  // whole; it still counts as accepted.
  if (id->birth) return true;  // the birth envelope has its own checks
  std::string out = "{";
  member(out, "handle", id->handle);
  member(out, "backing_id", id->backing_id);
  if (id->release_token) member(out, "release_token", id->release_token->token());
  optionalMember(out, "creation_epoch", id->creation_epoch);
  optionalMember(out, "cwd", id->cwd);
  // Written only when true: a false value has to come back from the member's absence.
  if (id->adopted) out += ",\"adopted\":true";
  out += "}";
  auto back = rpc::parseShellCreateIdentity(out);
  require(back.has_value(), "an identity reads back as written");
  // Order matters in the token part: presence is compared first, so once id has a token, back is
  // known to have one too before it is dereferenced.
  require(back->handle == id->handle && back->backing_id == id->backing_id && back->creation_epoch == id->creation_epoch &&
              back->cwd == id->cwd && back->adopted == id->adopted &&
              (back->release_token == nullptr) == (id->release_token == nullptr) &&
              (!id->release_token || back->release_token->token() == id->release_token->token()),
          "an identity reads back to the same values");
  return true;
}

// Writes the pairs as an object keyed by successor, for example
// {"shell_identity":{"s1.g2":{"resurrected_from":"s1.g1"}}}, and compares by index, so the reader
// must keep the document's order.
bool provenance(std::string_view reply) {
  auto p = rpc::parseShellResurrectProvenance(reply);
  if (!p) return false;
  std::string out = "{\"shell_identity\":{";
  for (std::size_t i = 0; i < p->size(); ++i) {
    if (i) out += ',';
    fuzz_support::appendJsonString(out, (*p)[i].successor);
    out += ":{";
    member(out, "resurrected_from", (*p)[i].predecessor);
    out += '}';
  }
  out += "}}";
  auto back = rpc::parseShellResurrectProvenance(out);
  // Equal sizes are required first because the loop below indexes both lists with one counter.
  require(back.has_value() && back->size() == p->size(), "provenance reads back as written");
  for (std::size_t i = 0; i < p->size(); ++i) {
    require((*back)[i].successor == (*p)[i].successor && (*back)[i].predecessor == (*p)[i].predecessor,
            "provenance reads back in its order");
  }
  return true;
}

bool names(std::string_view reply, std::string_view prefix) {
  auto whole = rpc::parseShellListNames(reply, "");
  auto some = rpc::parseShellListNames(reply, prefix);
  // With a non-empty prefix both reads must agree on accepting the reply: a prefix may filter
  // names but not turn a refusal into a success or the reverse.
  require(whole.has_value() == some.has_value() || prefix.empty(), "a prefix changes only which names");
  if (!whole || !some) return whole.has_value();
  // One cursor walks the whole list and never goes back. With whole p1, s1, s2 and some s1, s2 it
  // stops at 1, then at 2, and ends at 3.
  std::size_t at = 0;
  for (const auto& n : *some) {
    while (at < whole->size() && (*whole)[at] != n) ++at;
    require(at < whole->size(), "names under a prefix are among all names, in order");
    // Stepping past the match makes a name listed twice under the prefix need two places in the
    // whole list.
    ++at;
  }
  (void)rpc::parseShellProbeOutcome(reply, prefix);
  return true;
}

bool reservations(std::string_view reply) {
  (void)rpc::parseShellCreateReservations(reply);
  auto r = rpc::parseShellListReservations(reply);
  // Only the list reader decides acceptance; the results of the other readers called here do not
  // change it.
  const bool accepted = r.has_value();
  if (r) {
    std::string out = "{\"shell_reservations\":{";
    for (std::size_t i = 0; i < r->size(); ++i) {
      if (i) out += ',';
      fuzz_support::appendJsonString(out, (*r)[i].backing_id);
      out += ":{";
      // Both members may be absent, which leaves {} as the entry's value.
      optionalMember(out, "cwd", (*r)[i].cwd);
      optionalMember(out, "shell_prefix", (*r)[i].shell_prefix);
      out += '}';
    }
    out += "}}";
    auto back = rpc::parseShellListReservations(out);
    require(back.has_value() && back->size() == r->size(), "reservations read back as written");
    for (std::size_t i = 0; i < r->size(); ++i) {
      require((*back)[i].backing_id == (*r)[i].backing_id && (*back)[i].cwd == (*r)[i].cwd &&
                  (*back)[i].shell_prefix == (*r)[i].shell_prefix,
              "reservations read back to the same values");
    }
  }
  (void)rpc::parseShellAdvertisedPrefixes(reply);
  if (auto refusal = rpc::readShellListRefusal(reply)) {
    require(refusal->len <= rpc::RefusalToken::kInline, "a list refusal is cut to its holder");
  }
  return accepted;
}

bool label(std::string_view reply, std::string_view backing) {
  rpc::RefusalToken holder;
  auto r = rpc::parseShellLabelReply(reply, backing, &holder);
  require(holder.len <= holder.capacity(), "refusal fits its holder");
  // Success has two forms: with a label text, which must decode, and without one, where there is
  // nothing to check. Both return true.
  if (r && *r) require(kel::shell_labels::decodeWire(**r).has_value(), "accepted labels are a valid wire text");
  return r.has_value();
}

bool kill(std::string_view reply) {
  auto tree = rpc::readReply(reply);
  if (!tree) return false;
  static const std::vector<std::string> asked = {"s1", "s2", "s3", "s4.g2"};
  auto killed = rpc::decodeKillBatchNames(tree->root(), "killed", asked, {});
  // The document itself was read, so the reply counts as accepted even when its name list is
  // refused.
  if (!killed) return true;
  // The killed names go in as the last argument, and the loop below holds the reader to keeping
  // them out of the failed list.
  auto failed = rpc::decodeKillBatchNames(tree->root(), "failed", asked, *killed);
  if (!failed) return true;
  for (const auto& n : *failed) {
    require(std::find(killed->begin(), killed->end(), n) == killed->end(), "a failed name was not also killed");
  }
  std::string out = "{\"killed\":[";
  for (std::size_t i = 0; i < killed->size(); ++i) {
    if (i) out += ',';
    fuzz_support::appendJsonString(out, (*killed)[i]);
  }
  out += "]}";
  auto again = rpc::readReply(out);
  require(again.has_value(), "a name list is written as one document");
  auto back = rpc::decodeKillBatchNames(again->root(), "killed", asked, {});
  require(back.has_value() && *back == *killed, "a kill name list reads back as written");
  if (const auto* cause = tree->root().find("cause"); cause && rpc::isKillCauseName(cause->text)) {
    const auto c = cause->text;
    // The emptiness test comes before c[0] is read, and the cast keeps a byte above 127 from
    // reaching isalpha as a negative value, which is undefined.
    require(!c.empty() && c.size() <= 64 && std::isalpha(static_cast<unsigned char>(c[0])), "a cause name's shape");
  }
  return true;
}

void prefixStamp(std::string_view bytes) {
  namespace ds = kel::daemon_state;
  const auto& home = fuzz_support::Scratch::get();
  fuzz_support::writeFile(home.file(ds::kPrefixStampName), bytes);
  auto record = ds::readPrefixStampRecord(home.path());
  require(record.has_value(), "a stamp file that is there reads");
  require(record->tag != ds::PrefixStampRecord::Tag::absent, "a stamp file that is there is not absent");
  // A file of exactly 4096 bytes may still be read; from 4097 on the tag must be unreadable.
  if (bytes.size() > 4096) require(record->tag == ds::PrefixStampRecord::Tag::unreadable, "a stamp past the cap");
  if (record->tag != ds::PrefixStampRecord::Tag::recorded) return;
  const auto& stamp = record->stamp;
  std::string again = "{\"version\":" + std::to_string(stamp.version) + ",\"stamped_at\":";
  fuzz_support::appendJsonString(again, stamp.stamped_at);
  again += ",\"slots_stamped\":" + std::to_string(stamp.slots_stamped) + "}\n";
  if (again.size() > 4096) return;  // escapes may write a stamp longer than it came
  // Replaces the first stamp in the same file, so the second read sees only the rewritten text.
  // The reference stamp stays good because record is not reassigned.
  fuzz_support::writeFile(home.file(ds::kPrefixStampName), again);
  auto reread = ds::readPrefixStampRecord(home.path());
  require(reread && reread->tag == ds::PrefixStampRecord::Tag::recorded && reread->stamp.version == stamp.version &&
              reread->stamp.stamped_at == stamp.stamped_at && reread->stamp.slots_stamped == stamp.slots_stamped,
          "a stamp reads back from its writing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no reader to pick, and size - 1 would wrap around.
  if (size == 0) return 0;
  const std::string_view reply = fuzz_support::text(data + 1, size - 1);
  bool accepted = false;
  // The remainder is the byte's low three bits, so 0x40 and 0x80 leave the choice of reader alone.
  // 0x44 runs names with prefix "p" and the stamp check; 0xC4 does the same with prefix "s".
  switch (data[0] % 8) {
    case 0: accepted = resolve(reply); break;
    case 1: accepted = disposition(reply); break;
    case 2: accepted = create(reply); break;
    case 3: accepted = provenance(reply); break;
    case 4: accepted = names(reply, data[0] & 0x80 ? "s" : "p"); break;
    case 5: accepted = reservations(reply); break;
    case 6: accepted = label(reply, "s1.g2"); break;
    case 7: accepted = kill(reply); break;
  }
  // Each reader returns whether it accepted the reply, so this one check holds them all to the
  // strict reading of readReply.
  if (accepted) require(rpc::readReply(reply).has_value(), "an accepted reply is one document without a repeated member");
  // Runs whether or not the reply was accepted, so bytes refused as a reply are tried as a stamp
  // too.
  if (data[0] & 0x40) prefixStamp(reply);
  return 0;
}
