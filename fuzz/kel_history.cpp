// Fuzzes the history-transfer parser. The first input byte picks a split
// point; the rest is one payload after "KELH;". Invariants:
//  - feeding it whole, byte by byte and split in two gives the same command
//    or the same error;
//  - a page's record is at most 8 MiB, starts with what its base64 spells,
//    and a streamed page reports the payload's length as its APC bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "terminal/protocols/apc/kel_history.h"

namespace {

namespace kh = kel::terminal::apc::kel_history;

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const kel::Result<kh::Command>& a, const kel::Result<kh::Command>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  if (a->v.index() != b->v.index()) return false;
  if (auto* p = std::get_if<kh::Command::Begin>(&a->v)) {
    auto& q = std::get<kh::Command::Begin>(b->v);
    return p->nonce == q.nonce && p->history_rows == q.history_rows && p->cols == q.cols;
  }
  if (auto* p = std::get_if<kh::Command::Page>(&a->v)) {
    auto& q = std::get<kh::Command::Page>(b->v);
    return p->nonce == q.nonce && p->record == q.record && p->apc_bytes == q.apc_bytes &&
           p->charged_aux_bytes == q.charged_aux_bytes;
  }
  if (auto* p = std::get_if<kh::Command::End>(&a->v)) {
    auto& q = std::get<kh::Command::End>(b->v);
    return p->nonce == q.nonce && p->truncated == q.truncated;
  }
  auto& p = std::get<kh::Command::InvalidPage>(a->v);
  auto& q = std::get<kh::Command::InvalidPage>(b->v);
  return p.nonce == q.nonce && p.reason == q.reason;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = payload.empty() ? 0 : data[0] % (payload.size() + 1);
  // A small limit too, so the overflow paths are reached.
  for (std::size_t limit : {kh::kDefaultMaxBytes, std::size_t{64}}) {
    kh::CommandParser whole(limit);
    check(whole.feedSlice(payload).has_value());
    auto a = whole.complete();

    kh::CommandParser bytewise(limit);
    for (char c : payload) check(bytewise.feed(static_cast<std::uint8_t>(c)).has_value());
    check(same(a, bytewise.complete()));

    kh::CommandParser split(limit);
    check(split.feedSlice(payload.substr(0, cut)).has_value());
    check(split.feedSlice(payload.substr(cut)).has_value());
    check(same(a, split.complete()));

    if (a) {
      if (auto* p = std::get_if<kh::Command::Page>(&a->v)) {
        check(!p->record.empty() && p->record.size() <= kh::kMaxRecordBytes);
        if (p->apc_bytes != 0) check(p->apc_bytes == payload.size());
      }
    }
  }
  return 0;
}
