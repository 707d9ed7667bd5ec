// The app-control documents a daemon or a command-line client reads from a
// peer: the app's registration, its channel envelopes, a client's forwarded
// request and list query, the app's mint reply, and on the client side the
// replies the `app` verb checks (any class) with the capture manifest and
// chunks, and the receipt a desktop app leaves in a launcher generation.
// The request reader's bytes are also read as the channel's stream of frames
// (4-byte big-endian length, method byte, payload) off a socket, as the
// broker and the client read them, and by a registered app's channel in a
// real broker. The first byte chooses the reader.
// Invariants: a frame read off the channel fits the reader's storage and
// names a method of the channel; a registration or envelope that reads is refused nothing when
// read again; a parsed id is 36 lower-case bytes; a mint note keeps at most
// 48 bytes; an accepted capture chunk holds at most 196608 bytes and a
// manifest at most 8 MiB.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/app_broker.h"
#include "app/app_control.h"
#include "app/app_control_transport.h"
#include "app/app_home.h"
#include "app/app_mint.h"
#include "cli/app_verb.h"
#include "base/posix_compat.h"
#include "fuzz_support.h"
#include "socket_client.h"
#include "rpc/rpc_client.h"

namespace {

namespace ac = kel::app_control;
using fuzz_support::require;

const std::string kHash(64, 'a');
constexpr std::string_view kHome = "/h";
constexpr std::string_view kId = "6f1e2d3c-4b5a-4978-8a9b-0c1d2e3f4a5b";

void registration(std::string_view in) {
  auto r = ac::parseRegistration(in, kHash, kHome, 7);
  if (!r) return;
  require(r->pid == 7 && r->home == kHome && !r->actions.empty(), "a registration of this peer and home");
  require(ac::parseRegistration(in, kHash, kHome, 7).has_value(), "reading is repeatable");
}

void envelope(std::string_view in) {
  auto id = *ac::Id::parse(kId);
  auto e = ac::parseEnvelope(in, id, 3);
  if (!e) return;
  require(e->request_id <= ac::kCounterMax, "request id below 2^63");
  auto again = ac::parseEnvelope(ac::encodeEnvelope(3, e->request_id, id, e->kind, e->body), id, 3);
  require(again && again->body == e->body, "an envelope written anew reads the same");
}

void request(std::string_view in) {
  auto r = ac::parseRequest(in);
  if (r) require(r->app.text().size() == 36 && !r->body.empty(), "a request names its app");
  (void)ac::parseListQuery(in);
}

// The frames of a peer that wrote the bytes and closed, each payload read
// as a forwarded request.
void channel(std::string_view in) {
  if (in.size() > 65536) return;
  int sv[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "channel socket pair");
  require(::write(sv[0], in.data(), in.size()) == static_cast<ssize_t>(in.size()), "channel written");
  ::close(sv[0]);
  std::vector<char> storage(4096);
  kel::app_control_transport::FrameReader reader(storage, kel::rpc_client::knownMethodByte);
  const std::int64_t deadline = kel::posix_compat::monotonicMs() + 1000;
  for (int frames = 0; frames < 64; ++frames) {
    auto f = reader.read(sv[1], deadline, deadline);
    if (!f) break;
    require(f->payload.size() <= storage.size() && kel::rpc_client::knownMethodByte(f->method), "a channel frame");
    request(std::string_view(f->payload.data(), f->payload.size()));
  }
  ::close(sv[1]);
}

// The same frames as a registered app sends them to the daemon's broker: a
// broker over a fresh home (its socket listening where the registration
// says the app's home is) takes this process's registration on a socket
// pair, and its channel's reader reads what the app wrote until the app
// closes.
void served(std::string_view in) {
  if (in.size() > 65536) return;
  auto& scratch = fuzz_support::Scratch::get();
  scratch.clear();
  char real[PATH_MAX];
  require(::realpath(scratch.path().c_str(), real) != nullptr, "scratch home");
  const std::string home = real;
  const std::string sock = home + "/kel.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  require(listener >= 0 && sock.size() < sizeof addr.sun_path, "home socket");
  std::memcpy(addr.sun_path, sock.data(), sock.size());
  const mode_t old = ::umask(0177);
  const bool bound = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::umask(old);
  require(bound && ::listen(listener, 4) == 0, "home socket listens");
  {
    auto broker = kel::app_broker::Broker::init(home, kHash, &kel::rpc_client::knownMethodByte);
    require(broker.has_value(), "a broker over the home");
    const std::string reg = "{\"app\":\"" + std::string(kId) + "\",\"build_hash\":\"" + kHash +
                            "\",\"bundle_id\":\"dev.kel.app\",\"display_name\":\"Kel\",\"home\":\"" + home +
                            "\",\"actions\":[\"inspect\"],\"schema\":1,\"pid\":" + std::to_string(::getpid()) + "}";
    int sv[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "app socket pair");
    auto channel = (*broker)->registerApp(sv[0], reg);
    if (!channel) ::close(sv[0]);
    require(channel.has_value(), "this process's registration is taken");
    (*channel)->activate();
    // The reader may end the channel before it has read all of the frames,
    // which shuts the app's writes off: a short send is the broker's answer.
    auto app = fuzz_support::SocketClient::adopt(sv[1]);
    (void)app.send(in);
    app.shutWrite();
    // The reader ends at the app's close or at a frame it refuses, and the
    // channel it retires shuts the broker's end: the app sees the end of its
    // stream only once the reader is done, so every frame is read however
    // loaded the machine is (the broker's end would otherwise stop a reader
    // that has not started yet).
    (void)app.readToEnd(1 << 20, fuzz_support::monotonicMs() + 10000, "the broker's reader ends at the app's close");
  }
  ::close(listener);
}

void mintReply(std::string_view in) {
  auto r = kel::app_mint::parseReply(in);
  if (r) require(r->schema == 1, "schema 1");
  kel::app_mint::RefusalNote note;
  note.set(in, 1);
  require(note.len <= kel::app_mint::RefusalNote::kMax, "a note keeps 48 bytes");
  (void)kel::app_mint::refusalTag(in);
}

void receipt(std::string_view in) {
  auto r = kel::app_home::Receipt::parse(in);
  if (r) require(in.size() <= kel::app_home::Receipt::kMaxBytes, "a receipt within its size");
}

void verbReply(std::string_view in, std::uint8_t which) {
  kel::app_verb::Endpoint e{std::string(kHome), std::nullopt, *ac::Id::parse(kId), {}};
  auto cls = static_cast<kel::app_verb::ResponseClass>(which % 6);
  (void)kel::app_verb::validateResponse(e, cls, in);
  if (auto id = kel::app_verb::operationId(e.app, in)) require(id->size() == 36, "an operation id of 36 bytes");
  if (auto m = kel::app_verb::parseCaptureManifest(e, kId, in)) require(m->total_bytes <= 8388608, "at most 8 MiB");
  if (auto c = kel::app_verb::parseCaptureChunk(kHome, kId, which, in)) require(c->data.size() <= 196608, "a chunk");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t which = data[0];
  const std::string_view in = fuzz_support::text(data + 1, size - 1);
  switch (which % 5) {
    case 0:
      registration(in);
      receipt(in);
      break;
    case 1: envelope(in); break;
    case 2:
      request(in);
      channel(in);
      served(in);
      break;
    case 3: mintReply(in); break;
    default: verbReply(in, static_cast<std::uint8_t>(which / 5)); break;
  }
  return 0;
}
