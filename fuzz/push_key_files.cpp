// The push gateway's private files read from disk: the first byte picks the
// file, the rest is its bytes, written 0600 into a scratch directory (a
// first byte with bit 1 set writes it 0644, which both readers refuse).
//
//   bit 0 clear  the capability key ring
//   bit 0 set    the FCM service account
//   bit 2 set    the APNs signing key (whatever bit 0 says)
//
// Invariants: the key ring read from its file is what its text gives (the
// same error, or a ring with the same active key); a file others may read
// is refused before its text is looked at; a service account that loads
// names its project; the APNs key read from its file is what its text
// gives, under the key and team names it was asked for.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "push/push_gateway_config.h"
#include "push/push_jwt.h"

namespace {

using fuzz_support::require;
namespace gc = kel::push_gateway_config;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 32768) return 0;
  const auto& s = fuzz_support::Scratch::get();
  const std::string path = s.file("keys");
  const std::string_view text = fuzz_support::text(data + 1, size - 1);
  // Made anew each time: writing over the last input's file would keep its mode.
  (void)::unlink(path.c_str());
  fuzz_support::writeFile(path, text);
  const bool shared = (data[0] & 2) != 0;
  if (shared) require(::chmod(path.c_str(), 0644) == 0, "chmod");
  if ((data[0] & 4) != 0) {
    auto key = gc::loadApnsKey(path, "KEY0123456", "TEAM012345");
    if (shared) {
      require(!key, "a shared APNs key is refused");
      return 0;
    }
    auto parsed = gc::parseApnsKey(text);
    require(key.has_value() == (parsed.has_value() && text.size() <= 16384), "the APNs key's file and its text agree");
    if (key) {
      require(key->secret == *parsed, "the APNs key is the one its text holds");
      require(key->id == "KEY0123456" && key->team_id == "TEAM012345", "the APNs key keeps its names");
    }
    return 0;
  }
  if ((data[0] & 1) == 0) {
    auto loaded = gc::loadKeyRing(path);
    if (shared) {
      require(!loaded && loaded.error() == kel::Error::CapabilityKeysNotPrivate, "a shared key ring is refused");
      return 0;
    }
    auto parsed = gc::parseKeyRing(text);
    require(loaded.has_value() == parsed.has_value(), "the file and its text agree");
    if (!loaded) {
      require(text.size() > 16384 || loaded.error() == parsed.error(), "the file and its text fail alike");
    } else {
      require(loaded->capability_active.name.view() == parsed->capability_active.name.view(),
              "the file and its text name one active key");
    }
    return 0;
  }
  auto account = kel::push_jwt::FcmServiceAccount::loadFile(path);
  if (shared) {
    require(!account, "a shared service account is refused");
    return 0;
  }
  if (account) require(!(*account)->projectId().empty(), "a service account names its project");
  return 0;
}
