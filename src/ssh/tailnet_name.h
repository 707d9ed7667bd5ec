// The tailnet name: this host's MagicDNS name as the Tailscale command line
// reports it (`<tailscale> status --json --peers=false`), offered by pairing
// as the name a phone should dial. Which command line is asked comes from
// KEL_TAILSCALE_PATH: unset, "tailscale" on the search path; empty, none is
// run; otherwise that path. The probe runs a child for at most 2,000 ms and
// 65,536 bytes of output and never says why it found no name. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::tailnet_name {

inline constexpr std::uint32_t kProbeTimeoutMs = 2000;
inline constexpr std::size_t kProbeOutputMax = 65536;
inline constexpr std::size_t kNameMax = 253;

struct Candidates {
  enum class Kind : std::uint8_t { default_ = 0, only = 1, off = 2 };
  Kind kind = Kind::default_;
  std::string path;  // only
  static Candidates fromEnvironment();
};

// The DNS name in a status document: backend running, MagicDNS enabled, a
// DNS name of at least two valid labels (one trailing "." removed).
std::optional<std::string> parseStatus(std::string_view json);

Result<std::optional<std::string>> probeOne(std::string_view executable);
Result<std::optional<std::string>> probe(const Candidates& candidates);

}  // namespace kel::tailnet_name
