// A session host's admission of one SendPaste payload, as a peer writes it
// to the host's socket: the plain form or the relay form (a sender's
// metadata and a text to record and deliver). The admission runs against a
// real host record and terminal of a scratch home with no pseudo-terminal
// (nothing is sampled, so nothing is marked); a delivery opens, locks and
// sweeps the home's real relay store and publishes its record there. Each
// input starts from an empty input queue and an empty store.
//
// Invariants: OutOfMemory is the only failure; an answer is the canonical
// relay reply (it decodes back to itself) or a result word; a refused or
// unanswered text leaves the input queue as it was, a queued one leaves it
// bounded by the largest payload's framing; and a queued delivery's record
// is in the store.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "relay/relay_admission.h"
#include "relay/relay_wire.h"
#include "session_host/cfg.h"
#include "session_host/host_record.h"
#include "session_host/ipc.h"
#include "terminal/model/terminal.h"

namespace {

using fuzz_support::require;

struct Host {
  std::string home;
  kel::cfg::Cfg cfg;
  std::unique_ptr<kel::host_record::Record> record;
  std::unique_ptr<kel::terminal::Terminal> term;
  std::unique_ptr<kel::host_record::SendPasteView> view;

  Host() {
    home = fuzz_support::Scratch::get().path();
    auto c = kel::cfg::initCfg(home);
    require(c.has_value(), "host configuration");
    cfg = std::move(*c);
    record = std::make_unique<kel::host_record::Record>(cfg, "s1.g1");
    kel::terminal::Terminal::Options o;
    o.cols = 80;
    o.rows = 24;
    auto t = kel::terminal::Terminal::init(o);
    require(t.has_value(), "terminal");
    term = std::move(*t);
    view = std::make_unique<kel::host_record::SendPasteView>(*record, *term);
  }
};

Host& host() {
  static Host h;
  return h;
}

std::size_t records(const std::string& home) {
  std::error_code ec;
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(home + "/relay-v1/records", ec)) {
    (void)e;
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kel::ipc::kSendPasteMax) return 0;
  Host& h = host();
  std::error_code ec;
  std::filesystem::remove_all(h.home + "/relay-v1", ec);
  h.record->pty_write_buf.clear();

  auto r = kel::relay_admission::handle(*h.view, fuzz_support::text(data, size));
  if (!r) {
    require(r.error() == kel::Error::OutOfMemory, "OutOfMemory is the only failure");
    return 0;
  }
  const std::string& queued = h.record->pty_write_buf;
  if (!*r) {
    require(queued.empty(), "an unanswered text queues nothing");
    return 0;
  }
  const std::string& answer = **r;
  if (auto word = kel::ipc::sendPasteResultFromName(answer)) {
    if (*word != kel::ipc::SendPasteResult::queued) require(queued.empty(), "a refused text queues nothing");
  } else {
    auto reply = kel::relay_wire::Reply::decode(answer);
    require(reply.has_value(), "an answer is a result word or the canonical relay reply");
    require(reply->encode() == answer, "the relay reply is canonical");
    if (reply->kind != kel::relay_wire::Reply::Kind::queued) {
      require(queued.empty(), "a refused delivery queues nothing");
    } else {
      require(records(h.home) >= 1, "a queued delivery's record is published");
    }
  }
  // A body's bytes framed in a bracketed paste with its marker lines and a
  // submit: a few hundred bytes more than the payload at the most, even with
  // every byte a key token expanded to an escape sequence.
  require(queued.size() <= 8 * size + 512, "the queued input is bounded by the payload");
  return 0;
}
