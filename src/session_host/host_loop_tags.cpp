// The extension tags an attaching client sends about itself: the SSH agent
// it offers the shell, its attach capabilities, its descriptive metadata,
// the presentation view it belongs to and a one-line notice for its first
// screen. None is answered; a bad one is logged and the client goes on.
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <cstring>

#include "base/hex.h"
#include "base/json_limits.h"
#include "base/log.h"
#include "session_host/host_loop_attach.h"
#include "session_host/host_loop_state.h"

namespace kel::host_loop {
namespace {

// Reads two bytes, low byte first, so 01 00 gives 1. The caller must have checked that at + 1 lies
// inside p. The casts to unsigned char keep a byte above 0x7f from sign-extending over the other
// one.
std::uint16_t u16At(std::string_view p, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[at]) | static_cast<unsigned char>(p[at + 1]) << 8);
}
std::uint32_t u32At(std::string_view p, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[at + k])) << (8 * k);
  return v;
}

bool lowerHex32(std::string_view s) { return s.size() == 32 && hex::isLowerHex(s); }

constexpr json_limits::Limits kBindLimits{512, 512, 8, 3};

}  // namespace

// The payload is exactly ten bytes, with the version at offset 0, the flags at 2 and the budget at
// 6. For example 01 00 03 00 00 00 00 00 01 00 sets both flags and a budget of 65536 bytes. Flag
// bits above the lowest two are ignored.
Result<AttachCaps> AttachCaps::decode(std::string_view payload) {
  if (payload.size() != 10) return fail(Error::InvalidLength);
  if (u16At(payload, 0) != 1) return fail(Error::UnknownVersion);
  const std::uint32_t flags = u32At(payload, 2);
  AttachCaps c;
  c.history_apc = (flags & 1u) != 0;
  c.operator_presence = (flags & 2u) != 0;
  c.history_budget_bytes = u32At(payload, 6);
  return c;
}

std::optional<AttachNotice> AttachNotice::of(std::string_view payload) {
  if (payload.empty() || payload.size() > kMax) return std::nullopt;
  // Where char is signed, a byte above 0x7f is negative and fails the first test; where it is
  // unsigned, it fails the second. One such byte or control character refuses the whole notice.
  for (char ch : payload)
    if (ch < 0x20 || ch > 0x7e) return std::nullopt;
  AttachNotice n;
  std::memcpy(n.bytes.data(), payload.data(), payload.size());
  n.len = static_cast<std::uint8_t>(payload.size());
  return n;
}

std::string attachNoticeOverlay(const AttachNotice& n, std::uint16_t rows, std::uint16_t cols) {
  if (cols < 2) return {};
  // Leaves the last column free so that the text can't wrap: a notice of 100 bytes on 80 columns
  // shows 79.
  const std::size_t shown = std::min<std::size_t>(n.len, cols - 1u);
  // Saves the cursor, clears the bottom row, writes the text there and restores the cursor. The
  // literals are split because a hex escape takes in every hex digit that follows, so "\x1b7"
  // would swallow the 7.
  return "\x1b" "7\x1b[" + std::to_string(rows) + ";1H\x1b[0m\x1b[2K" + std::string(n.text().substr(0, shown)) +
         "\x1b" "8";
}

void PresentationBinding::offer(std::string_view payload) {
  std::optional<std::string_view> view;
  auto tree = json_limits::parseObject(payload, kBindLimits);
  if (tree) {
    const strict_json::Value& root = tree->root();
    const strict_json::Value* version = root.find("version");
    const strict_json::Value* id = root.find("view_id");
    if (root.count == 2 && version && id && version->kind == strict_json::Value::Kind::Number &&
        version->text == "1" && id->kind == strict_json::Value::Kind::String && lowerHex32(id->text)) {
      view = id->text;
    }
  }
  // A malformed offer spoils even a binding already made. No case below leaves invalid, so a later
  // good offer can't restore it.
  if (!view) {
    kind = Kind::invalid;
    return;
  }
  switch (kind) {
    case Kind::unbound:
      kind = Kind::bound;
      std::memcpy(this->view.data(), view->data(), 32);
      break;
    case Kind::bound:
      // Repeating the bound id changes nothing; a different one spoils the binding instead of
      // replacing it.
      if (std::string_view(this->view.data(), 32) != *view) kind = Kind::invalid;
      break;
    case Kind::invalid:
      break;
  }
}

void Host::declareClientMetadata(std::size_t i, std::string_view payload) {
  client_metadata_registry::Connection& conn = meta[i].diagnostic;
  if (conn.declare(payload, turn_at.monotonic_ns)) {
    log::default_log.warn("client_metadata error={} tag=137", client_metadata_registry::errorTagName(*conn.error_tag));
  }
}

void Host::dispatchKelTag(std::size_t i, std::uint8_t tag, std::string_view payload, std::string_view prefix) {
  host_record::Client& c = *d.clients[i];
  // meta can be shorter than the client list, so the cases that use m must handle null. The index
  // into d.clients is not checked here: the caller must pass a valid i.
  ClientLoopMeta* m = i < meta.size() ? &meta[i] : nullptr;
  switch (static_cast<ipc::Tag>(tag)) {
    case ipc::Tag::AgentDeclaration: {
      if (!agent) return;
      if (auto r = agent->declare(c.socket_fd, payload); !r) {
        log::default_log.warn("agent declare failed fd={} err={}", c.socket_fd, errorName(r.error()));
      }
      return;
    }
    case ipc::Tag::AttachCaps: {
      if (!m) {
        log::default_log.warn("{}attach caps ignored fd={}: no client metadata", prefix, c.socket_fd);
        return;
      }
      auto caps = AttachCaps::decode(payload);
      if (!caps) {
        log::default_log.warn("{}attach caps ignored fd={} len={} err={}", prefix, c.socket_fd, payload.size(),
                              errorName(caps.error()));
        // Back to the defaults, so a bad declaration also withdraws an earlier good one.
        m->attach_caps = AttachCaps{};
        return;
      }
      m->attach_caps = *caps;
      return;
    }
    case ipc::Tag::MetadataDeclaration:
      if (m) declareClientMetadata(i, payload);
      return;
    case ipc::Tag::PresentationBind:
      if (!m) return;
      if (m->role == ClientRole::interactive) m->presentation_view.refuseLate();
      else m->presentation_view.offer(payload);
      return;
    case ipc::Tag::AttachNotice: {
      if (!m || m->role == ClientRole::interactive) return;
      // Assigned before the check, so a refused notice also clears one accepted earlier.
      m->attach_notice = AttachNotice::of(payload);
      if (!m->attach_notice) {
        log::default_log.warn("{}attach notice ignored fd={} len={} err={}", prefix, c.socket_fd, payload.size(),
                              errorName(Error::InvalidNotice));
      }
      return;
    }
    default:
      d.client_refusals.note(fmt::format("{}ignoring unknown IPC tag={}", prefix, tag), turn_at.monotonicMs());
      return;
  }
}

}  // namespace kel::host_loop
