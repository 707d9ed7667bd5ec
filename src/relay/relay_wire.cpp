#include "relay/relay_wire.h"

#include <fmt/format.h>
#include <cstring>

#include "base/strict_json.h"

namespace kel::relay_wire {

namespace {

constexpr std::string_view kRefusalNames[] = {"queue_full",      "end_fence_in_body", "unknown_flags",
                                              "screen_unavailable", "screen_mismatch", "provenance_unavailable"};

using relay_provenance::MarkPolicy;
using relay_provenance::UnmarkedReason;

ParentRequest invalid() {
  ParentRequest r;
  r.kind = ParentRequest::Kind::invalid;
  return r;
}

}  // namespace

std::string_view refusalName(Refusal r) { return kRefusalNames[static_cast<std::size_t>(r) % 6]; }

Result<Metadata> Metadata::parse(std::string_view bytes) {
  const auto bad = std::unexpected(Error::InvalidMetadata);
  if (!strict_json::bounded(bytes, 4)) return bad;
  auto tree = strict_json::parseTree(bytes);
  if (!tree) return std::unexpected(tree.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidMetadata);
  const auto& root = tree->root();
  if (root.kind != strict_json::Value::Kind::Object || root.count != 2) return bad;
  const auto* mark = root.find("mark");
  const auto* sender = root.find("sender");
  if (!mark || !sender || mark->kind != strict_json::Value::Kind::String) return bad;
  Metadata m;
  if (mark->text == "auto") {
    m.mark = MarkPolicy::auto_;
  } else if (mark->text == "never") {
    m.mark = MarkPolicy::never;
  } else {
    return bad;
  }
  auto s = relay_provenance::parseSender(*sender);
  if (!s) return bad;
  m.sender = std::move(*s);
  return m;
}

Result<std::string> encodeMetadata(MarkPolicy mark, const relay_provenance::Sender& sender) {
  std::string out = R"({"mark":")";
  out += relay_provenance::markPolicyName(mark);
  out += R"(","sender":)";
  relay_provenance::writeSenderEnvelope(out, sender);
  out += "}";
  if (out.size() > kMetadataMax) return std::unexpected(Error::InvalidArgument);
  return out;
}

Result<ParentRequest> decodeRequest(std::string_view p) {
  ParentRequest r;
  if (p.empty()) return r;
  const auto flags = static_cast<std::uint8_t>(p[0]);
  if ((flags & kFlagRelay) == 0) return r;
  if ((flags & 0xF2) != 0) return invalid();
  if (p.size() == 1) {
    if (flags != kFlagRelay) return invalid();
    r.kind = ParentRequest::Kind::probe;
    return r;
  }
  std::size_t at = 1;
  if ((flags & kFlagScreen) != 0) {
    if (p.size() < 1 + ipc::kScreenHashSize) return invalid();
    r.request.screen.kind = ipc::ScreenExpectation::Kind::assert_hash;
    std::memcpy(r.request.screen.hash.data(), p.data() + 1, ipc::kScreenHashSize);
    at += ipc::kScreenHashSize;
  }
  if (p.size() - at < 2) return invalid();
  const std::size_t m = static_cast<std::uint8_t>(p[at]) | static_cast<std::size_t>(static_cast<std::uint8_t>(p[at + 1])) << 8;
  at += 2;
  if (m == 0 || m > kMetadataMax || p.size() - at < m) return invalid();
  auto meta = Metadata::parse(p.substr(at, m));
  if (!meta) {
    if (meta.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return invalid();
  }
  at += m;
  r.request.submit = (flags & kFlagSubmit) != 0;
  r.request.keys = false;
  r.request.body = p.substr(at);
  if (!r.request.submit && r.request.body.empty()) return invalid();
  r.kind = ParentRequest::Kind::delivery;
  r.metadata = std::move(*meta);
  return r;
}

Result<std::string> encodeRequest(std::string_view body, bool submit,
                                  const std::optional<std::array<std::uint8_t, ipc::kScreenHashSize>>& screen_hash,
                                  std::string_view metadata) {
  if (metadata.empty() || metadata.size() > kMetadataMax) return std::unexpected(Error::InvalidArgument);
  std::uint8_t flags = kFlagRelay | (submit ? kFlagSubmit : 0) | (screen_hash ? kFlagScreen : 0);
  std::string out(1, static_cast<char>(flags));
  if (screen_hash) out.append(reinterpret_cast<const char*>(screen_hash->data()), screen_hash->size());
  out.push_back(static_cast<char>(metadata.size() & 0xFF));
  out.push_back(static_cast<char>(metadata.size() >> 8));
  out.append(metadata);
  out.append(body);
  return out;
}

Reply Reply::queued(const relay_provenance::DeliveryId& id, ReplyMark mark) {
  Reply r;
  r.kind = Kind::queued;
  r.delivery_id = id;
  r.mark = mark;
  return r;
}

Reply Reply::refused(Refusal refusal) {
  Reply r;
  r.kind = Kind::refused;
  r.refusal = refusal;
  return r;
}

std::string Reply::encode() const {
  switch (kind) {
    case Kind::capable:
      return fmt::format(R"({{"schema":"{}","result":"capable"}})", kSchema);
    case Kind::queued: {
      std::string out = R"({"schema":")";
      out += kSchema;
      out += R"(","result":"queued","delivery_id":")";
      out += relay_provenance::hex(delivery_id);
      if (mark.marked) {
        out += R"(","mark":"marked"})";
      } else {
        out += R"(","mark":"unmarked","unmarked_reason":")";
        out += relay_provenance::unmarkedReasonName(mark.reason);
        out += "\"}";
      }
      return out;
    }
    case Kind::refused:
      return std::string(refusalName(refusal));
  }
  return {};
}

Result<Reply> Reply::decode(std::string_view payload) {
  const auto bad = std::unexpected(Error::Malformed);
  for (std::size_t i = 0; i < std::size(kRefusalNames); ++i)
    if (payload == kRefusalNames[i]) return refused(static_cast<Refusal>(i));
  if (payload.size() > kReplyMax || !strict_json::bounded(payload, 2)) return bad;
  auto tree = strict_json::parseTree(payload);
  if (!tree) return bad;
  const auto& root = tree->root();
  if (root.kind != strict_json::Value::Kind::Object) return bad;
  const auto* schema = root.find("schema");
  const auto* result = root.find("result");
  if (!schema || !result || schema->kind != strict_json::Value::Kind::String ||
      result->kind != strict_json::Value::Kind::String || schema->text != kSchema)
    return bad;
  Reply r;
  if (result->text == "capable") {
    if (payload != r.encode()) return bad;
    return r;
  }
  if (result->text != "queued") return bad;
  const auto* id = root.find("delivery_id");
  const auto* mark = root.find("mark");
  if (!id || !mark || id->kind != strict_json::Value::Kind::String || mark->kind != strict_json::Value::Kind::String)
    return bad;
  auto parsed = relay_provenance::parseLowerHex(id->text);
  if (!parsed) return bad;
  ReplyMark m;
  if (mark->text == "marked") {
    if (root.count != 4) return bad;
    m.marked = true;
  } else if (mark->text == "unmarked") {
    const auto* reason = root.find("unmarked_reason");
    if (root.count != 5 || !reason || reason->kind != strict_json::Value::Kind::String) return bad;
    auto rr = relay_provenance::unmarkedReasonFromName(reason->text);
    if (!rr || *rr == UnmarkedReason::legacy_request) return bad;
    m.reason = *rr;
  } else {
    return bad;
  }
  r = queued(*parsed, m);
  if (r.encode() != payload) return bad;
  return r;
}

namespace {

Result<Reply> exchange(int fd, const ipc::Deadline& deadline, std::string_view payload) {
  std::string frame;
  KEL_TRY_VOID(ipc::appendMessage(frame, ipc::Tag::SendPaste, payload));
  KEL_TRY_VOID(ipc::writeWithin(fd, frame, deadline));
  return readReplyWithin(fd, deadline);
}

}  // namespace

Result<Reply> readReplyWithin(int fd, const ipc::Deadline& deadline) {
  std::array<char, kReplyMax> buf{};
  auto got = KEL_TRY(ipc::readFrameWithin(fd, ipc::Tag::SendResult, buf, deadline));
  // The reply views `buf`; decode copies what it keeps.
  return Reply::decode(std::string_view(got.data(), got.size()));
}

Result<bool> probeWithin(int fd, const ipc::Deadline& deadline) {
  auto r = exchange(fd, deadline, kProbe);
  if (!r) {
    if (r.error() == Error::Malformed) return false;
    return std::unexpected(r.error());
  }
  return r->kind == Reply::Kind::capable;
}

Result<Reply> deliverWithin(int fd, const ipc::Deadline& deadline, std::string_view body, bool submit,
                            const std::optional<std::array<std::uint8_t, ipc::kScreenHashSize>>& screen_hash,
                            std::string_view metadata) {
  auto payload = KEL_TRY(encodeRequest(body, submit, screen_hash, metadata));
  if (payload.size() > ipc::kSendPasteMax) return std::unexpected(Error::InvalidArgument);
  return exchange(fd, deadline, payload);
}

bool OwnRequest::admits(const ReplyMark& reply) const {
  std::optional<UnmarkedReason> expected;
  if (mark == MarkPolicy::never || screen_bound) {
    expected = UnmarkedReason::human_answer;
  } else if (body.empty()) {
    expected = UnmarkedReason::empty_body;
  } else if (body.front() == '/') {
    expected = UnmarkedReason::command_prefix;
  }
  if (expected) return !reply.marked && reply.reason == *expected;
  if (reply.marked) return true;
  switch (reply.reason) {
    case UnmarkedReason::foreground_other:
    case UnmarkedReason::foreground_unsampled:
    case UnmarkedReason::not_bracketed_paste:
    case UnmarkedReason::marker_overflow:
      return true;
    default:
      return false;
  }
}

}  // namespace kel::relay_wire
