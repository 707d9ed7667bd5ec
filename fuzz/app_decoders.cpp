// Decoders of the app folder that read what another process sends: the
// native attach handshake's challenge request (tag 135), challenge (136) and
// offer or accept (130), and the pane-open timing text a client passes in.
// The first byte chooses the decoder. Invariants: each frame decodes only at
// its fixed size, and what decodes encodes to bytes that decode to the same
// value; a timing text that decodes encodes to a text that decodes equal.
#include <cstdint>
#include <span>
#include <string_view>

#include "app/native_ipc.h"
#include "app/pane_open.h"
#include "fuzz_support.h"

namespace {

namespace native_ipc = kel::native_ipc;
using fuzz_support::require;

void handshake(std::span<const std::uint8_t> p, int which) {
  if (which == 0) {
    if (native_ipc::decodeChallengeRequest(p)) {
      require(p.size() == native_ipc::kChallengeRequestSize, "challenge request size");
      const auto e = native_ipc::encodeChallengeRequest();
      require(native_ipc::decodeChallengeRequest(e).has_value(), "an encoded challenge request decodes");
    }
  } else if (which == 1) {
    auto c = native_ipc::decodeChallenge(p);
    if (!c) return;
    require(p.size() == native_ipc::kChallengeSize, "challenge size");
    const auto e = native_ipc::encodeChallenge(*c);
    auto again = native_ipc::decodeChallenge(e);
    require(again && *again == *c, "a challenge re-encodes to itself");
  } else {
    auto o = native_ipc::decodeOffer(p);
    if (!o) return;
    require(p.size() == native_ipc::kOfferSize, "offer size");
    const auto e = native_ipc::encodeOffer(*o);
    auto again = native_ipc::decodeOffer(e);
    require(again && again->challenge == o->challenge && again->features == o->features,
            "an offer re-encodes to itself");
  }
}

void timing(std::string_view text) {
  auto t = kel::pane_open::ClientTiming::decode(text);
  if (!t) return;
  const std::string e = t->encode();
  auto again = kel::pane_open::ClientTiming::decode(e);
  require(again && *again == *t, "a timing text re-encodes to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> p(data + 1, size - 1);
  const int which = data[0] % 4;
  if (which < 3) {
    handshake(p, which);
  } else {
    timing(fuzz_support::text(data + 1, size - 1));
  }
  return 0;
}
