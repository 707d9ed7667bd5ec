/*
 * Builds the socket paths under a home's directory and joins two paths into an ssh forwarding
 * argument. broker, route and listener all start from directory, which trims the home, so trailing
 * slashes do not change the result. Each measures the finished path and returns an error for one
 * that is too long, never a shortened path.
 */
#include "agent_gate/home_agent_paths.h"

#include <sodium.h>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/home_dirs.h"

namespace kel::home_agent_paths {

std::string_view trimmed(std::string_view home) {
  while (!home.empty() && home.back() == '/') home.remove_suffix(1);
  return home;
}

std::string directory(std::string_view home) { return home_dirs::kGate.at(trimmed(home)); }

Result<std::string> broker(const home_agent_wire::SourceId& source, const home_agent_wire::Target& target) {
  KEL_TRY_VOID(home_agent_wire::Target::validate(target));
  std::string path = directory(target.home) + "/h";
  hex::appendLower(path, source.data(), source.size());
  path += ".sock";
  if (path.size() >= kSocketPathLimit) return fail(Error::SocketPathTooLong);
  return path;
}

Result<std::string> route(std::string_view home) {
  std::string path = directory(home) + "/r.sock";
  if (path.size() > kSocketPathLimit) return fail(Error::NameTooLong);
  return path;
}

Result<std::string> listener(std::string_view home, std::uint8_t slot, const home_agent_wire::Digest& instance) {
  const std::string_view bare = trimmed(home);
  // Trimming turns "/" into an empty string, which is let through before validPath is asked.
  if (slot > kSlotMax || (!bare.empty() && !home_agent_wire::validPath(bare))) return fail(Error::InvalidMessage);
  // 32 bytes are 43 characters unpadded; libsodium writes the terminator.
  char encoded[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(encoded, sizeof encoded, instance.data(), instance.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  std::string path = fmt::format("{}/f{}-{}.sock", directory(home), slot, encoded);
  if (path.size() >= kSocketPathLimit) return fail(Error::SocketPathTooLong);
  return path;
}

Result<std::string> forwardSpec(std::string_view listener, std::string_view broker) {
  std::string spec;
  for (std::string_view path : {listener, broker}) {
    if (path.size() >= kSocketPathLimit) return fail(Error::SocketPathTooLong);
    if (!spec.empty()) spec += ':';
    for (char c : path) {
      // An unescaped ":" separates the two paths, so "/a:b" is written "/a\:b". The backslash is
      // escaped too, or one inside a path would be taken as the start of an escape.
      if (c == ':' || c == '\\') spec += '\\';
      spec += c;
    }
  }
  return spec;
}

}  // namespace kel::home_agent_paths
