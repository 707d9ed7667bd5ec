/*
 * Asks a daemon for its login session and converts the answer between JSON and an Answer.
 * queryDaemon sends the question and gives the reply to parseAnswer; encodeAnswer writes a reply
 * that parseAnswer can read. An unusable reply is an empty optional, not an error, so callers must
 * tell the two apart. Errors are kept for running out of memory, a crowded host, a timeout and an
 * encoded answer that is too long.
 */
#include "agent/login_session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <utility>
#include <limits>

#include <fmt/core.h>

#include "base/out_of_memory.h"
#include "base/strict_json.h"
#include "session_host/ipc.h"

namespace kel::login_session {
namespace {

void appendName(std::string& out, std::string_view name) {
  strict_json::writeString(out, name, strict_json::string_policy::kAscii);
}

using strict_json::Value;
using Kind = Value::Kind;

// Takes a null pointer so that the result of find can be passed straight in; a missing member and
// a bad one both give nothing.
template <class T>
std::optional<T> integer(const Value* v) {
  if (!v || v->kind != Kind::Number || v->text.empty()) return std::nullopt;
  // Integers only: no fraction or exponent.
  if (v->text.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  T n{};
  // The range is that of T: an errno of 70000 does not fit 16 bits and is refused, not wrapped.
  auto [p, ec] = std::from_chars(v->text.data(), v->text.data() + v->text.size(), n);
  if (ec != std::errc() || p != v->text.data() + v->text.size()) return std::nullopt;
  return n;
}

}  // namespace

Result<std::optional<Answer>> parseAnswer(std::uint8_t tag, std::string_view payload) {
  const std::optional<Answer> none;
  if (tag != static_cast<std::uint8_t>(ipc::Tag::LoginSession) || payload.empty() || payload.size() > kAnswerMax)
    return none;
  if (!strict_json::validUtf8(payload) || !strict_json::bounded(payload, 4)) return none;
  auto tree = strict_json::parseTree(payload);
  if (!tree) {
    // Lack of memory says nothing about the reply, so it must not pass for a malformed one.
    if (tree.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
    return none;
  }
  const Value& root = tree->root();
  if (root.kind != Kind::Object) return none;
  const Value* state = root.find("state");
  if (!state || state->kind != Kind::String) return none;
  Answer a;
  if (state->text == "observed") {
    auto asid = integer<std::int32_t>(root.find("asid"));
    auto flags = integer<std::uint64_t>(root.find("flags"));
    if (!asid || !flags) return none;
    a.session = Session{Session::Kind::observed, *flags, *asid, 0};
  } else if (state->text == "unsupported") {
    a.session = Session{Session::Kind::unsupported, 0, 0, 0};
  } else if (state->text == "unavailable") {
    auto e = integer<std::uint16_t>(root.find("errno"));
    if (!e) return none;
    a.session = Session{Session::Kind::unavailable, 0, 0, *e};
  } else {
    return none;
  }
  // The member is optional, and without it the defaults stay. Once present it must be well formed,
  // or the whole answer is dropped, session included.
  if (const Value* r = root.find("responsible")) {
    if (r->kind != Kind::Object) return none;
    const Value* rs = r->find("state");
    const Value* name = r->find("name");
    auto pid = integer<std::int32_t>(r->find("pid"));
    if (!rs || rs->kind != Kind::String || !name || name->kind != Kind::String || !pid) return none;
    // The pid is kept whatever the state says, the name only for "known"; another state string
    // leaves the default state in place.
    a.responsible.pid = *pid;
    if (rs->text == "known") {
      a.responsible.state = responsible::State::known;
      a.responsible.name = std::string(name->text.substr(0, responsible::kNameMax));
    }
  }
  return std::optional<Answer>(std::move(a));
}

Result<std::optional<Answer>> queryDaemon(std::string_view socket_path, std::uint32_t timeout_ms) {
  const std::optional<Answer> none;
  // Milliseconds become nanoseconds, widened to 64 bits first: 5,000 ms is 5,000,000,000 ns, more
  // than 32 bits hold.
  const auto d = ipc::Deadline::after(std::uint64_t{timeout_ms} * 1'000'000);
  std::string frame;
  if (!ipc::appendMessage(frame, ipc::Tag::LoginSession, {})) return none;
  // A host of another uid is never asked.
  std::array<char, kAnswerMax> buf{};
  auto answer = ipc::askAfterInfo(socket_path, frame, buf, d);
  if (!answer) {
    // A crowded host said why it refused, and a slow one let the question's
    // time run out: the caller words either, not "no answer".
    if (answer.error() == Error::HostCrowded || answer.error() == Error::Timeout) return fail(answer.error());
    return none;
  }
  // buf is still alive here, and the Answer copies the name into its own string, so nothing
  // returned refers to it.
  return parseAnswer(answer->tag, answer->payload);
}

Result<std::string> encodeAnswer(const responsible::Responsible& r) {
  std::string out;
  if (!out_of_memory::attempt([&] {
    // In a format string doubled braces print one, so this opens the outer object and the
    // responsible object and stops before the name's value.
    out = fmt::format(R"({{"state":"unsupported","responsible":{{"state":"{}","pid":{},"name":)",
                      r.state == responsible::State::known ? "known" : "unknown", r.pid);
    // An unknown process still gets an empty name, because parseAnswer refuses a responsible
    // object without one.
    appendName(out, r.state == responsible::State::known ? std::string_view(r.name).substr(0, responsible::kNameMax)
                                                         : std::string_view());
    // A plain string, not a format: both braces are written, closing the responsible object and
    // then the outer one.
    out += "}}";
  })) {
    return fail(Error::OutOfMemory);
  }
  // Measured on the finished text, since escaping can make the name longer than its limit;
  // parseAnswer would ignore anything above kAnswerMax.
  if (out.size() > kAnswerMax) return fail(Error::NoSpaceLeft);
  return out;
}

}  // namespace kel::login_session
