/*
 * Turns a prepared ssh launch into a shell command line and back. Rendering validates the launch,
 * writes it as one JSON document, can bind the document's digest to an admission reservation, and
 * spells the document as base64url words after the program and verb; decoding joins the words,
 * rebuilds and validates the launch, and returns it with the digest of the bytes received. The
 * writing and reading helpers mirror each other, and the readers refuse unknown members, so a new
 * field has to be added on both sides and to the readers' name lists. The two functions handed out
 * by gateInterface start from a document, not from a launch object, and go through the same
 * reading and validation.
 */
#include "ssh/ssh_launch.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "base/decimal.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/observability.h"
#include "base/sha256.h"
#include "base/strict_json.h"
#include "simd/base64.h"
#include "ssh/transport_config.h"

namespace kel::ssh_launch {
namespace {

using strict_json::Value;
using VK = Value::Kind;

// ---- writing ----------------------------------------------------------------------

class Writer {
 public:
  // Open to direct appends, as document() does for the creator. That fits the comma handling as
  // long as one whole value is appended after its key.
  std::string out;
  void raw(std::string_view s) { out.append(s); }
  void key(std::string_view k) {
    if (!first_) out.push_back(',');
    first_ = false;
    log::writeJsonString(out, k);
    out.push_back(':');
  }
  void open() {
    out.push_back('{');
    first_ = true;
  }
  void close() {
    out.push_back('}');
    first_ = false;
  }
  void bytes(std::string_view b) { ssh_executable::appendJsonBytes(out, b); }
  template <std::size_t N>
  void fixed(const std::array<std::uint8_t, N>& a) {
    bytes(std::string_view(reinterpret_cast<const char*>(a.data()), N));
  }
  void optBytes(const std::optional<std::string>& b) {
    if (b) {
      bytes(*b);
    } else {
      raw("null");
    }
  }
  void boolean(bool b) { raw(b ? "true" : "false"); }

 private:
  // One flag serves all nesting levels: open() sets it for the new object's first key, and close()
  // clears it because the closed object was itself a value, so the next key outside needs a comma.
  // After {"a":{} the key "b" gives ,"b".
  bool first_ = true;
};

void writeLocator(Writer& w, const Locator& l) {
  w.open();
  w.key("endpoint");
  w.bytes(l.endpoint);
  w.key("id");
  w.fixed(l.id);
  w.close();
}

void writeProof(Writer& w, const Proof& p) {
  w.open();
  w.key("socket");
  w.bytes(p.socket);
  w.key("digest");
  w.fixed(p.digest);
  w.key("instance");
  if (p.instance) {
    w.fixed(*p.instance);
  } else {
    w.raw("null");
  }
  w.close();
}

// The order of the keys is part of the format: digest() covers the document's bytes, so moving a
// key gives the same launch another digest.
void writeOptions(Writer& w, const Options& o) {
  w.open();
  w.key("host");
  w.bytes(o.host);
  w.key("ssh_config");
  w.optBytes(o.ssh_config);
  w.key("forward_agent");
  w.boolean(o.forward_agent);
  w.key("allocate_pty");
  w.boolean(o.allocate_pty);
  w.key("refuse_pty");
  w.boolean(o.refuse_pty);
  w.key("clear_forwardings");
  w.boolean(o.clear_forwardings);
  w.key("key_only_auth");
  w.boolean(o.key_only_auth);
  w.key("connect_timeout");
  w.optBytes(o.connect_timeout);
  w.key("session_log_path");
  w.optBytes(o.session_log_path);
  w.key("mux_target");
  if (o.mux_target) {
    w.open();
    w.key("hostname");
    w.bytes(o.mux_target->hostname);
    w.key("port");
    w.raw(std::to_string(o.mux_target->port));
    w.key("user");
    w.bytes(o.mux_target->user);
    w.close();
  } else {
    w.raw("null");
  }
  w.close();
}

// Reads the bytes as one big-endian number: fourteen zero bytes, then 1 and 2, give 258. The stage
// reader undoes this.
unsigned __int128 referenceValue(const release_authority::Reference& r) {
  unsigned __int128 v = 0;
  for (auto b : r.bytes) v = (v << 8) | b;
  return v;
}

// ---- reading ----------------------------------------------------------------------

bool onlyMembers(const Value& v, std::initializer_list<std::string_view> names) {
  // Catches unknown names only. A missing member shows up as a null pointer from find(), and the
  // reader of that member decides whether it was required.
  if (v.kind != VK::Object) return false;
  for (std::size_t i = 0; i < v.count; ++i) {
    if (std::find(names.begin(), names.end(), v.members[i].name) == names.end()) return false;
  }
  return true;
}

// The one member of a variant object.
const strict_json::Member* variant(const Value* v) {
  if (!v || v->kind != VK::Object || v->count != 1) return nullptr;
  return &v->members[0];
}

// Accepts both forms of a byte field: "hi" and [104,105] read the same. On failure an array may
// leave its first bytes in `out`, so callers have to drop the result.
bool readBytes(const Value* v, std::string& out) {
  if (!v) return false;
  if (v->kind == VK::String) {
    out = std::string(v->text);
    return true;
  }
  if (v->kind != VK::Array) return false;
  out.clear();
  for (std::size_t i = 0; i < v->count; ++i) {
    std::uint8_t b = 0;
    if (v->items[i].kind != VK::Number || !strict_json::detail::integerFrom(v->items[i].text, b)) return false;
    // Any minus sign is refused, so -0 can't stand as a second spelling of 0.
    if (v->items[i].text.starts_with('-')) return false;
    out.push_back(static_cast<char>(b));
  }
  return true;
}

template <std::size_t N>
bool readFixed(const Value* v, std::array<std::uint8_t, N>& out) {
  // Reads into a temporary first: the length has to be exactly N, and `out` stays as it was on
  // failure.
  std::string b;
  if (!readBytes(v, b) || b.size() != N) return false;
  std::memcpy(out.data(), b.data(), N);
  return true;
}

// A missing member and an explicit null both mean no value; a member of the wrong kind is still an
// error.
bool readOptBytes(const Value* v, std::optional<std::string>& out) {
  if (!v || v->kind == VK::Null) {
    out.reset();
    return true;
  }
  std::string s;
  if (!readBytes(v, s)) return false;
  out = std::move(s);
  return true;
}

bool readBool(const Value* v, bool& out) {
  if (!v || v->kind != VK::Bool) return false;
  out = v->boolean;
  return true;
}

template <class T>
bool readInt(const Value* v, T& out) {
  // The range is that of T, and an unsigned T refuses a minus sign, -0 included.
  return v && v->kind == VK::Number && strict_json::detail::integerFrom(v->text, out) &&
         !(std::is_unsigned_v<T> && v->text.starts_with('-'));
}

bool readU128(std::string_view t, unsigned __int128& out) {
  // The largest value, 2^128 - 1, has 39 digits, so longer text can't fit.
  if (t.empty() || t.size() > 39) return false;
  // Leading zeros are refused, so each value has a single spelling.
  if (t.size() > 1 && t.front() == '0') return false;
  unsigned __int128 v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    unsigned __int128 next = v * 10 + static_cast<unsigned>(c - '0');
    // Unsigned arithmetic wraps at 2^128, and a wrapped result no longer divides back to v. This
    // catches the 39-digit numbers that are too large.
    if (next / 10 != v) return false;
    v = next;
  }
  out = v;
  return true;
}

bool readI128(const Value* v, __int128& out) {
  if (!v || v->kind != VK::Number) return false;
  std::string_view t = v->text;
  bool neg = t.starts_with('-');
  if (neg) t.remove_prefix(1);
  unsigned __int128 u = 0;
  if (!readU128(t, u)) return false;
  constexpr unsigned __int128 kMaxPos = (static_cast<unsigned __int128>(1) << 127) - 1;
  if (neg) {
    if (u > kMaxPos + 1) return false;
    // The magnitude of the lowest value, 2^127, doesn't fit a positive __int128, so it is built as
    // -(2^127 - 1) - 1 instead of by negation, which would overflow.
    out = u == kMaxPos + 1 ? static_cast<__int128>(-static_cast<__int128>(kMaxPos) - 1) : -static_cast<__int128>(u);
  } else {
    if (u > kMaxPos) return false;
    out = static_cast<__int128>(u);
  }
  return true;
}

bool readLocator(const Value* v, Locator& l) {
  return v && onlyMembers(*v, {"endpoint", "id"}) && readBytes(v->find("endpoint"), l.endpoint) &&
         readFixed(v->find("id"), l.id);
}

bool readProof(const Value* v, Proof& p) {
  if (!v || !onlyMembers(*v, {"socket", "digest", "instance"})) return false;
  if (!readBytes(v->find("socket"), p.socket) || !readFixed(v->find("digest"), p.digest)) return false;
  const Value* inst = v->find("instance");
  // A proof without an instance is well formed. It matters later: kindAtBegin doesn't let an
  // upload ride on such a proof.
  if (!inst || inst->kind == VK::Null) {
    p.instance.reset();
    return true;
  }
  Digest d{};
  if (!readFixed(inst, d)) return false;
  p.instance = d;
  return true;
}

// The host and the five flags have to be present; the other texts and mux_target may be missing or
// null. A mux_target that is given needs all three of its members.
bool readOptions(const Value* v, Options& o) {
  if (!v || !onlyMembers(*v, {"host", "ssh_config", "forward_agent", "allocate_pty", "refuse_pty",
                              "clear_forwardings", "key_only_auth", "connect_timeout", "session_log_path",
                              "mux_target"})) {
    return false;
  }
  if (!readBytes(v->find("host"), o.host) || !readOptBytes(v->find("ssh_config"), o.ssh_config) ||
      !readBool(v->find("forward_agent"), o.forward_agent) || !readBool(v->find("allocate_pty"), o.allocate_pty) ||
      !readBool(v->find("refuse_pty"), o.refuse_pty) ||
      !readBool(v->find("clear_forwardings"), o.clear_forwardings) ||
      !readBool(v->find("key_only_auth"), o.key_only_auth) ||
      !readOptBytes(v->find("connect_timeout"), o.connect_timeout) ||
      !readOptBytes(v->find("session_log_path"), o.session_log_path)) {
    return false;
  }
  const Value* m = v->find("mux_target");
  if (!m || m->kind == VK::Null) {
    o.mux_target.reset();
    return true;
  }
  if (!onlyMembers(*m, {"hostname", "port", "user"})) return false;
  ssh_command::MuxOnlyTarget t;
  if (!readBytes(m->find("hostname"), t.hostname) || !readInt(m->find("port"), t.port) ||
      !readBytes(m->find("user"), t.user)) {
    return false;
  }
  o.mux_target = std::move(t);
  return true;
}

// Checks shape and number ranges only; rules that tie members together belong to validate(). On
// false, `r` may be half filled, and fromBytes then discards it.
bool readRecord(const Value& root, PreparedSshLaunch& r) {
  if (!onlyMembers(root, {"version", "home", "creator", "agent", "role", "options", "remote", "stage", "view"})) {
    return false;
  }
  // A document without a version is read as version 1; one with a malformed version is refused
  // rather than defaulted.
  if (const Value* ver = root.find("version")) {
    if (!readInt(ver, r.version)) return false;
  } else {
    r.version = 1;
  }
  if (!readBytes(root.find("home"), r.home)) return false;

  const Value* creator = root.find("creator");
  if (!creator || !onlyMembers(*creator, {"token", "image"})) return false;
  const Value* token = creator->find("token");
  const Value* image = creator->find("image");
  if (!token || !onlyMembers(*token, {"epoch", "generation", "intent"}) || !image ||
      !onlyMembers(*image, {"path", "device", "inode", "ctime_ns"})) {
    return false;
  }
  auto& b = r.creator;
  if (!readInt(token->find("epoch"), b.token.epoch) || !readInt(token->find("generation"), b.token.generation) ||
      !readFixed(token->find("intent"), b.token.intent) || !readBytes(image->find("path"), b.image.path) ||
      !readInt(image->find("device"), b.image.device) || !readInt(image->find("inode"), b.image.inode) ||
      !readI128(image->find("ctime_ns"), b.image.ctime_ns)) {
    return false;
  }

  // The variant's single member name is the choice: {"inherit":{}} and {"remove":{}} must carry an
  // empty object, {"set":...} the socket path.
  const auto* agent = variant(root.find("agent"));
  if (!agent) return false;
  if (agent->name == "inherit" || agent->name == "remove") {
    if (agent->value.kind != VK::Object || agent->value.count != 0) return false;
    r.agent = agent->name == "inherit" ? ssh_command::AgentEnv::inherited() : ssh_command::AgentEnv::removed();
  } else if (agent->name == "set") {
    std::string p;
    if (!readBytes(&agent->value, p)) return false;
    r.agent = ssh_command::AgentEnv::setTo(std::move(p));
  } else {
    return false;
  }

  // The role decides what comes along: independent_pty has an offer, mux_only and control_request
  // a proof, riding_session and image_upload both. Nothing else is accepted beside them.
  const auto* role = variant(root.find("role"));
  if (!role) return false;
  if (role->name == "independent_pty") {
    r.role.kind = Role::Kind::independent_pty;
    if (!readLocator(&role->value, r.role.offer)) return false;
  } else if (role->name == "riding_session" || role->name == "image_upload") {
    r.role.kind = role->name == "riding_session" ? Role::Kind::riding_session : Role::Kind::image_upload;
    if (!onlyMembers(role->value, {"offer", "proof"}) || !readLocator(role->value.find("offer"), r.role.offer) ||
        !readProof(role->value.find("proof"), r.role.proof)) {
      return false;
    }
  } else if (role->name == "mux_only" || role->name == "control_request") {
    r.role.kind = role->name == "mux_only" ? Role::Kind::mux_only : Role::Kind::control_request;
    if (!readProof(&role->value, r.role.proof)) return false;
  } else {
    return false;
  }

  if (!readOptions(root.find("options"), r.options)) return false;

  const auto* remote = variant(root.find("remote"));
  if (!remote) return false;
  if (remote->name == "complete") {
    r.remote.kind = Remote::Kind::complete;
    if (!readBytes(&remote->value, r.remote.complete)) return false;
  } else if (remote->name == "release_slot") {
    r.remote.kind = Remote::Kind::release_slot;
    if (!onlyMembers(remote->value, {"prefix", "suffix"}) || !readBytes(remote->value.find("prefix"), r.remote.prefix) ||
        !readBytes(remote->value.find("suffix"), r.remote.suffix)) {
      return false;
    }
  } else {
    return false;
  }

  // Absent and null both mean no stage. Whether the remote form requires one is settled in
  // validate().
  const Value* stage = root.find("stage");
  if (stage && stage->kind != VK::Null) {
    if (!onlyMembers(*stage, {"reference", "target", "proof", "options", "remote_command"})) return false;
    Stage s;
    const Value* ref = stage->find("reference");
    unsigned __int128 u = 0;
    if (!ref || ref->kind != VK::Number || !readU128(ref->text, u)) return false;
    // Fills from the last byte backwards, lowest bits first: 258 puts 2 into byte 15 and 1 into
    // byte 14, the reverse of referenceValue.
    for (int i = 15; i >= 0; --i) {
      s.reference.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u & 0xFF);
      u >>= 8;
    }
    if (!readBytes(stage->find("target"), s.target) || !readProof(stage->find("proof"), s.proof) ||
        !readOptions(stage->find("options"), s.options) ||
        !readBytes(stage->find("remote_command"), s.remote_command)) {
      return false;
    }
    r.stage = std::move(s);
  }
  const Value* view = root.find("view");
  if (view && view->kind != VK::Null) {
    // Unlike the byte fields, a view has to be a JSON string; an array of numbers is refused.
    if (view->kind != VK::String) return false;
    r.view = std::string(view->text);
  }
  return true;
}

bool isViewId(std::string_view v) {
  // The fixed form, 32 lowercase hex digits, is what lets render() put the view on the command
  // line without quotes.
  return v.size() == 32 && hex::isLowerHex(v);
}

}  // namespace

// Written without padding in the URL alphabet, so the text consists of letters, digits, "-" and
// "_". Three document bytes become four characters, which the limits on the text have to allow
// for.
std::string encodeBase64Url(std::string_view bytes) {
  return simd::base64::encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                              simd::base64::Alphabet::url, false);
}

std::optional<std::string> decodeBase64Url(std::string_view text) {
  auto bytes = simd::base64::decodeUrlStrict(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

Digest digest(std::string_view document) {
  sha256::Hasher h;
  // The length is given because the tag includes its closing NUL, which a view built from the
  // literal alone would drop. The tag keeps this digest apart from a plain SHA-256 of the same
  // document.
  constexpr std::string_view kDomain("kel-prepared-ssh-launch-1\0", 26);
  h.update(kDomain.data(), kDomain.size());
  h.update(document.data(), document.size());
  return h.finish();
}

// Quotes a word for a POSIX shell, where nothing is special inside single quotes except the quote
// itself. That one is written by closing, adding a double-quoted quote and reopening: it's becomes
// 'it'"'"'s'. A space follows each word.
void appendWord(std::string& out, std::string_view word) {
  out.push_back('\'');
  for (char c : word) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out += "' ";
}

// The rules between members, applied both before rendering and after reading, so the two ends
// accept the same launches. All refusals give the same error.
Result<void> PreparedSshLaunch::validate() const {
  auto bad = [] { return fail(Error::InvalidPreparedSshLaunch); };
  if (version != 1) return bad();
  if (home.empty() || home.front() != '/') return bad();
  if (creator.image.path.empty() || creator.image.path.front() != '/' || creator.token.epoch == 0) return bad();
  if (transport_config::destinationFault(options.host)) return bad();
  if (options.allocate_pty && options.refuse_pty) return bad();
  // A stage and a release_slot remote come only together: either one without the other is refused.
  if (stage.has_value() != (remote.kind == Remote::Kind::release_slot)) return bad();
  // For a release_slot 32 is added to the two parts, so prefix and suffix together may reach
  // kRemoteMax - 32 at most.
  const std::size_t remote_size =
      remote.kind == Remote::Kind::complete ? remote.complete.size() : remote.prefix.size() + remote.suffix.size() + 32;
  if (remote_size > kRemoteMax) return bad();
  // Only roles that carry an offer are checked here; for the others locator() gives nothing and
  // the unused offer is ignored.
  if (auto l = locator()) {
    if (l->endpoint.empty() || l->endpoint.size() > agent_gate::kOfferEndpointMax || l->endpoint.front() != '/') {
      return bad();
    }
  }
  switch (role.kind) {
    case Role::Kind::independent_pty:
      if (!options.allocate_pty) return bad();
      break;
    // Adds no rule of its own: a riding session may come with or without a pty, a stage or a view.
    case Role::Kind::riding_session: break;
    case Role::Kind::image_upload:
      // An upload has to name its mux target and can't have a terminal, a stage or a view.
      if (options.allocate_pty || stage || view || !options.mux_target) return bad();
      break;
    case Role::Kind::mux_only:
    case Role::Kind::control_request:
      if (options.allocate_pty) return bad();
      break;
  }
  // A view the verb cannot be given on its command line never matches.
  if (view && !isViewId(*view)) return bad();
  return {};
}

// The offer of the roles that have one. For mux_only and control_request the result is empty,
// which is why render() can't bind such a launch to a reservation.
std::optional<Locator> PreparedSshLaunch::locator() const {
  switch (role.kind) {
    case Role::Kind::independent_pty:
    case Role::Kind::riding_session:
    case Role::Kind::image_upload: return role.offer;
    default: return std::nullopt;
  }
}

// Writes the launch without checking it, so callers validate first. Equal launches give equal
// bytes, which the digest depends on; for that reason a missing stage or view is written as null
// instead of being left out.
std::string PreparedSshLaunch::document() const {
  Writer w;
  w.open();
  w.key("version");
  w.raw(std::to_string(version));
  w.key("home");
  w.bytes(home);
  w.key("creator");
  ssh_executable::appendBindingJson(w.out, creator);
  w.key("agent");
  w.open();
  switch (agent.kind) {
    case ssh_command::AgentEnv::Kind::inherit:
      w.key("inherit");
      w.raw("{}");
      break;
    case ssh_command::AgentEnv::Kind::set:
      w.key("set");
      w.bytes(agent.path);
      break;
    case ssh_command::AgentEnv::Kind::remove:
      w.key("remove");
      w.raw("{}");
      break;
  }
  w.close();
  w.key("role");
  w.open();
  switch (role.kind) {
    case Role::Kind::independent_pty:
      w.key("independent_pty");
      writeLocator(w, role.offer);
      break;
    case Role::Kind::riding_session:
    case Role::Kind::image_upload:
      w.key(role.kind == Role::Kind::riding_session ? "riding_session" : "image_upload");
      w.open();
      w.key("offer");
      writeLocator(w, role.offer);
      w.key("proof");
      writeProof(w, role.proof);
      w.close();
      break;
    case Role::Kind::mux_only:
    case Role::Kind::control_request:
      w.key(role.kind == Role::Kind::mux_only ? "mux_only" : "control_request");
      writeProof(w, role.proof);
      break;
  }
  w.close();
  w.key("options");
  writeOptions(w, options);
  w.key("remote");
  w.open();
  if (remote.kind == Remote::Kind::complete) {
    w.key("complete");
    w.bytes(remote.complete);
  } else {
    w.key("release_slot");
    w.open();
    w.key("prefix");
    w.bytes(remote.prefix);
    w.key("suffix");
    w.bytes(remote.suffix);
    w.close();
  }
  w.close();
  w.key("stage");
  if (stage) {
    w.open();
    w.key("reference");
    w.raw(decimal::text(referenceValue(stage->reference)));
    w.key("target");
    w.bytes(stage->target);
    w.key("proof");
    writeProof(w, stage->proof);
    w.key("options");
    writeOptions(w, stage->options);
    w.key("remote_command");
    w.bytes(stage->remote_command);
    w.close();
  } else {
    w.raw("null");
  }
  w.key("view");
  w.optBytes(view);
  w.close();
  return std::move(w.out);
}

// Builds the command line: quoted program path, verb, the view if there is one, then the document
// in words. With a reservation, the offer's id and the document's digest are bound to it before
// any text is built.
Result<std::string> PreparedSshLaunch::render(std::string_view executable_path,
                                              agent_gate::AdmissionReservation* reservation) const {
  KEL_TRY_VOID(validate());
  if (executable_path.empty() || executable_path.front() != '/') return fail(Error::InvalidPreparedSshLaunch);
  // Written once and used for the digest, the binding and the words, so all three speak of the
  // same bytes.
  const std::string doc = document();
  if (doc.size() > kDocumentMax) return fail(Error::InvalidPreparedSshLaunch);
  const Digest manifest = digest(doc);
  if (reservation) {
    auto l = locator();
    if (!l) return fail(Error::InvalidPreparedSshLaunch);
    if (!reservation->bindLaunch({l->id, manifest}, doc)) return fail(Error::InvalidPreparedSshLaunch);
  }
  const std::string text = encodeBase64Url(doc);
  std::string line;
  appendWord(line, executable_path);
  line += kVerb;
  line += ' ';
  // The view appears twice, in the document and as an option, and decode() requires the two to
  // agree.
  if (view) {
    line += kViewOption;
    line += ' ';
    line += *view;
    line += ' ';
  }
  // Text of two and a half times kWordMax becomes three words, the last one half full; decode()
  // refuses longer words. The pop_back below removes the space after the final word.
  for (std::size_t i = 0; i < text.size(); i += kWordMax) appendWord(line, std::string_view(text).substr(i, kWordMax));
  line.pop_back();
  return line;
}

// Each call draws a new random id. The endpoint comes from the gate that holds the reservation, so
// offer and reservation meet at the same gate; without a reservation the shared gate serves.
Result<Locator> newLocator(const agent_gate::AdmissionReservation* reservation) {
  Locator l;
  io_ctx::randomBytes(l.id.data(), l.id.size());
  if (reservation) {
    l.endpoint = KEL_TRY(reservation->gate().offerEndpoint());
  } else {
    auto gate = KEL_TRY(agent_gate::shared());
    l.endpoint = KEL_TRY(gate->offerEndpoint());
  }
  return l;
}

// Size and structure limits come before the tree is built, so oversized input is refused early.
// The launch copies its texts out of the tree, which is gone when this returns.
Result<PreparedSshLaunch> fromBytes(std::string_view document) {
  if (document.size() > kDocumentMax) return fail(Error::InvalidPreparedSshLaunch);
  if (!strict_json::bounded(document, 8)) return fail(Error::InvalidPreparedSshLaunch);
  auto tree = strict_json::parseTree(document);
  if (!tree) return fail(Error::InvalidPreparedSshLaunch);
  PreparedSshLaunch r;
  if (!readRecord(tree->root(), r)) return fail(Error::InvalidPreparedSshLaunch);
  KEL_TRY_VOID(r.validate());
  return r;
}

// The limits on count, word length and total are checked before anything is joined. Where the text
// was split doesn't matter: other splits of the same text within the limits decode alike.
Result<Decoded> decode(std::span<const std::string_view> words, std::optional<std::string_view> view) {
  if (words.empty() || words.size() > kWordsMax) return fail(Error::InvalidPreparedSshLaunch);
  std::size_t total = 0;
  for (auto w : words) {
    if (w.empty() || w.size() > kWordMax) return fail(Error::InvalidPreparedSshLaunch);
    total += w.size();
  }
  if (total > kTextMax) return fail(Error::InvalidPreparedSshLaunch);
  std::string text;
  text.reserve(total);
  for (auto w : words) text.append(w);
  auto bytes = decodeBase64Url(text);
  if (!bytes) return fail(Error::InvalidPreparedSshLaunch);
  auto record = KEL_TRY(fromBytes(*bytes));
  // The view has to be given in both places with the same value, or in neither; a view on one side
  // only is refused.
  if (record.view.has_value() != view.has_value() || (view && *record.view != *view)) {
    return fail(Error::InvalidPreparedSshLaunch);
  }
  // Taken over the bytes received, not over a rewritten document: a valid document with other
  // spacing or member order would otherwise get a digest that isn't its own.
  return Decoded{std::move(record), digest(*bytes)};
}

// Decides how the gate treats a launch when it begins. Roles other than an upload are answered
// from the document alone, without using the deadline.
Result<admission_exchange::Kind> kindAtBegin(std::string_view description, std::int64_t deadline_ms) {
  auto launch = KEL_TRY(fromBytes(description));
  if (launch.role.kind != Role::Kind::image_upload) return admission_exchange::Kind::authenticating;
  // An upload may ride the master its proof names only while that very
  // master instance is there; otherwise it connects (and authenticates) on
  // its own.
  KEL_TRY_VOID(verifyUntil(launch, io_ctx::MonotonicMs(deadline_ms)));
  const Proof& proof = launch.role.proof;
  auto socket = KEL_TRY(ssh::ControlSocket::fromRideArguments(proof.socket, hex::lower(proof.digest.data(), proof.digest.size())));
  const auto seen = ssh::control_receipt::observe(socket.path, socket.digest);
  // All three have to hold: the socket's receipt is verified, the proof names an instance, and it
  // is the one seen now. A master restarted at the same path has another instance, so the upload
  // goes independent.
  if (seen.kind == ssh::control_receipt::Outcome::Kind::verified && proof.instance && seen.instance == *proof.instance) {
    return admission_exchange::Kind::upload_mux_only;
  }
  return admission_exchange::Kind::upload_independent;
}

Result<std::optional<std::string>> renderForExec(std::string_view description, std::string_view executable_path,
                                                 agent_gate::AdmissionReservation& reservation) {
  auto launch = KEL_TRY(fromBytes(description));
  if (launch.role.kind != Role::Kind::independent_pty && launch.role.kind != Role::Kind::riding_session) {
    // Success with no value: these roles have no command line to give, which callers have to tell
    // apart from an error.
    return std::optional<std::string>{};
  }
  // The document is written anew from the parsed launch, and it is this text whose digest is bound
  // to the reservation.
  return std::optional<std::string>(KEL_TRY(launch.render(executable_path, &reservation)));
}

// Plain function pointers without state: what either function needs has to come in through its
// arguments.
agent_gate::LaunchInterface gateInterface() { return {&kindAtBegin, &renderForExec}; }

}  // namespace kel::ssh_launch
