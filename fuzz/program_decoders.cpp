// Decoders of the program folder: the program-status control frames a
// client and the host exchange (discover, challenge, dismiss, receipt), the
// publisher's receipt body from the daemon, the resume store file read back
// from the shell's state directory, and the shell's resume token as its
// environment and its reports carry it; in the daemon, the publish and
// sync bodies, a refusal's scope, a checkpoint file (whose bytes are also
// a program's status report to its terminal) and a session host's answer
// to the sender probe; a publish that decodes is also served by a broker. The first byte
// chooses the reader; every input is also read as an owner's /proc stat.
// Invariants: a control frame that decodes re-encodes to a frame that
// decodes to the same context and tail; a token that parses is 22 to 64
// token characters and parses again from its own text; the store read
// returns the file's bytes exactly; a snapshot or request that decodes
// encodes to JSON that decodes to the same snapshot; a checkpoint that
// decodes re-encodes to a document that decodes to the same value.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/posix_compat.h"
#include "fuzz_support.h"
#include "program/program_resume.h"
#include "program/program_resume_owner.h"
#include "program/program_resume_store.h"
#include "program/program_status.h"
#include "program/program_status_broker.h"
#include "program/program_status_control.h"
#include "program/program_status_publisher.h"
#include "program/program_status_probe.h"
#include "program/program_status_store.h"
#include "program/program_status_wire.h"
#include "base/strict_json.h"
#include "session_host/ipc.h"
#include "support/program_probe_answer.h"

namespace {

namespace control = kel::program_status_control;
namespace resume = kel::program_resume;
using fuzz_support::require;

void controlFrame(std::string_view p) {
  if (p.empty()) return;
  const auto phase = static_cast<control::Phase>(static_cast<unsigned char>(p[0]) % 4);
  auto f = control::decode(p.substr(1), phase);
  if (!f) return;
  auto e = control::encode(phase, f->context, f->tail);
  if (!e) return;  // a context the writer refuses to write
  auto again = control::decode(*e, phase);
  require(again && again->context.key == f->context.key && again->context.instance == f->context.instance &&
              again->context.nonce == f->context.nonce && again->context.challenge == f->context.challenge &&
              again->tail == f->tail,
          "a control frame re-encodes to itself");
  require(control::match(again->context, f->context).has_value(), "a context matches itself");
}

void receipt(std::string_view p) {
  auto r = kel::program_status_publisher::decodeReply(p);
  if (!r) return;
  require(r->broker_instance.size() == 32, "a receipt names a 32-digit broker instance");
  require(r->applied_seq >= r->committed_seq, "nothing committed before it was applied");
}

void store(std::string_view p) {
  auto& scratch = fuzz_support::Scratch::get();
  scratch.clear();
  const int dir = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  require(dir >= 0, "scratch directory");
  const bool write = !p.empty() && (p[0] & 1);
  if (write) fuzz_support::writeFile(scratch.file(kel::program_resume_store::kFileName), p.substr(1));
  static std::array<char, 8192> buf;
  auto r = kel::program_resume_store::read(dir, buf);
  if (r && *r) require(**r == p.substr(1), "the store reads the file's bytes");
  if (r && !*r) require(!write, "a written file is not absent");
  ::close(dir);
}

void token(std::string_view p) {
  if (auto t = resume::Token::parse(p)) {
    require(t->len >= 22 && t->len <= 64, "token length");
    for (char c : t->view()) require(resume::Token::isTokenChar(c), "token characters");
    auto again = resume::Token::parse(t->view());
    require(again && again->view() == t->view(), "a token parses from its own text");
    (void)t->verifiesBody(p);
  }
  (void)resume::Token::parseChildEnv(p);
  std::array<char, 4096> out{};
  if (auto n = resume::decodeText(p, out)) require(*n <= out.size(), "decoded text within its buffer");
}

// The surface's session host at "<home>/dod/<key>": it answers each probe
// of the broker as the live host of `instance`, from this process, so the
// publisher the broker is told of (this process) is the one it finds.
std::string answerAsTheHost(std::string_view request, const std::string& key, const std::string& instance) {
  if (request.size() < 24) return {};
  return kel::test::programProbeFrame(kel::program_status_probe::kAnswerTag,
                                      kel::test::programProbeAnswer(request, key, instance));
}

// A decoded publish handed to a broker in a fresh home, as the daemon's RPC
// worker hands it over on the publisher's connection: the broker proves the
// sender through the surface's socket, admits the snapshot to the surface's
// owner and answers with a receipt. The request's deadline is a reading of
// the publisher's clock, so it is taken anew from this one.
void publishToBroker(kel::program_status_wire::Request r) {
  namespace broker = kel::program_status_broker;
  auto& scratch = fuzz_support::Scratch::get();
  scratch.clear();
  const std::string dod = scratch.file("dod");
  const std::string socket_path = dod + "/" + r.key;
  if (socket_path.size() >= sizeof(sockaddr_un{}.sun_path) || r.key.find('/') != std::string::npos) return;
  require(::mkdir(dod.c_str(), 0700) == 0, "dod directory");
  kel::test::ProgramProbeHost host(
      socket_path, [key = r.key, instance = r.instance](std::string_view q) { return answerAsTheHost(q, key, instance); });
  require(host.bound(), "probe socket");
  broker::Config config;
  config.home = scratch.path();
  const std::string key = r.key;
  config.verdict = [key](std::string_view k) {
    return k == key ? broker::Verdict::materialized : broker::Verdict::indeterminate;
  };
  config.pool_size = 1;
  auto b = broker::Broker::create(std::move(config));
  require(b.has_value(), "a broker in a fresh home");
  require((*b)->load().has_value() && (*b)->start().has_value(), "the broker starts");
  const std::int64_t now = kel::posix_compat::monotonicMs();
  r.reply_deadline_ms = now + 800;
  int sv[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
  auto reservation = (*b)->reserve(sv[0], r, now, ::getpid(), 13);
  if (!reservation) {
    ::close(sv[0]);
    ::close(sv[1]);
    require(kel::program_status_wire::receipt((*b)->instance(), (*b)->mark(r.key, r.instance, r.seq), reservation.error())
                .has_value(),
            "a refusal is a receipt");
    return;
  }
  reservation->activate();
  std::string got;
  char buf[2048];
  const std::int64_t until = now + 5000;
  while (kel::posix_compat::monotonicMs() < until) {
    pollfd p{sv[1], POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::read(sv[1], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(sv[1]);
  // A receipt, when one came in time, echoes the publish's method.
  if (got.size() >= 5) require(static_cast<unsigned char>(got[4]) == 13, "a receipt echoes its method");
}

void request(std::string_view p) {
  if (p.empty()) return;
  const bool publish = p[0] & 1;
  (void)kel::program_status_wire::refusalScope(p.substr(1), publish);
  auto r = kel::program_status_wire::decodeText(p.substr(1), publish);
  if (!r) return;
  if (publish) publishToBroker(*r);
  require(r->update.has_value() == publish, "a publish carries its snapshot");
  if (!r->update) return;
  const std::string again = r->update->json();
  auto tree = kel::strict_json::parseTree(again);
  require(tree.has_value(), "a snapshot writes valid JSON");
  auto back = kel::program_status::decodeSnapshot(tree->root());
  require(back && *back == *r->update, "a snapshot decodes to itself");
}

// The answer read off the probe's socket first, as a prober reads it: its
// frame (an 8-byte header of the answer tag and a 32-bit little-endian
// length, then the payload) is what
// the socket gives back.
void probeFrame(std::string_view p) {
  namespace probe = kel::program_status_probe;
  int sv[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
  std::string frame(8, '\0');
  frame[0] = static_cast<char>(probe::kAnswerTag);
  for (std::size_t i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>(p.size() >> (8 * i));
  frame += p;
  (void)!::write(sv[0], frame.data(), frame.size());
  ::close(sv[0]);
  std::optional<pid_t> sender;
  auto got = probe::receive(sv[1], probe::kPayloadMax, kel::ipc::Deadline::after(1'000'000'000), &sender);
  ::close(sv[1]);
  require(got.has_value() == (p.size() <= probe::kPayloadMax), "an answer within its bound is read whole");
  if (got) require(*got == p, "the answer read is the one sent");
}

void probeAnswer(std::string_view p) {
  if (p.size() < 4096) probeFrame(p);
  kel::program_status_probe::Nonce nonce{};
  for (std::size_t i = 0; i < nonce.size() && i < p.size(); ++i) nonce[i] = static_cast<std::uint8_t>(p[i]);
  auto m = kel::program_status_probe::decodeAnswer(p, nonce, "s1.g1");
  if (!m) return;
  require(m->instance.size() == 32, "an answer names a 32-digit instance");
  require(!m->last_output_ms || *m->last_output_ms >= 0, "no activity below -1 passes");
}

// A status report a program writes to its terminal, applied to a fresh
// table: at most one record, whose id is valid and whose texts keep their
// bounds.
void report(std::string_view body) {
  namespace ps = kel::program_status;
  ps::Table table("0123456789abcdef0123456789abcdef");
  table.apply(body, 1'700'000'000'000, std::nullopt);
  require(table.count() <= 1, "one report writes at most one record");
  if (table.count() == 0) return;
  const ps::Record& r = table.record(0);
  require(ps::validId(r.id), "a record's id is valid");
  require(!r.title || r.title->size() <= ps::kTitleMax, "a title within its bound");
  require(!r.msg || r.msg->size() <= ps::kMsgMax, "a message within its bound");
}

// A checkpoint file as the broker's start-time scan reads one: its size and
// depth bounded before the tree is built.
kel::Result<kel::program_status_store::FileValue> checkpointValue(std::string_view text,
                                                                  std::optional<std::string_view> key) {
  if (text.size() > kel::program_status_store::kFileMax || !kel::strict_json::bounded(text, 8))
    return std::unexpected(kel::Error::InvalidProgramStore);
  auto tree = kel::strict_json::parseTree(text);
  if (!tree) return std::unexpected(tree.error());
  return kel::program_status_store::decodeFileValue(tree->root(), key);
}

void checkpoint(std::string_view p) {
  report(p);
  auto f = checkpointValue(p, std::nullopt);
  if (!f) return;
  auto doc = kel::program_status_store::encodeFile(f->surface_key, f->program);
  if (!doc) return;
  auto back = checkpointValue(*doc, f->surface_key);
  require(back && back->program == f->program, "a checkpoint decodes to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view p = fuzz_support::text(data + 1, size - 1);
  // Every input is also an owner's /proc stat text, whose command name its
  // program chooses.
  (void)kel::program_resume_owner::parseProcStat(p);
  switch (data[0] % 7) {
    case 0: controlFrame(p); break;
    case 1: receipt(p); break;
    case 2: store(p); break;
    case 3: token(p); break;
    case 4: request(p); break;
    case 5: checkpoint(p); break;
    default: probeAnswer(p); break;
  }
  return 0;
}
