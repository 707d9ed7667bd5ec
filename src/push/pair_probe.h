// The dial-address probe of pairing: the hidden resolver child that turns
// the dial host into the addresses a phone could reach, so that a resolver
// that hangs can be killed on time.
//
//   <kel> --kel-internal-pair-resolve <host> <port>
//
// writes "ok" (or "scope_skipped" when an IPv6 link-local address without a
// scope id was left out), then one target per line: a dotted quad, or IPv6
// in RFC 5952 form with "%<scope>" when the scope id is not 0; at most 64
// distinct targets, at most 8272 bytes. Exit 0 written; 2 no usable
// address; 3 more than 64 addresses; 4 only link-local addresses without a
// scope; 5 bad arguments or a failed write.
//
// Not built yet: the probe that runs this child, connects to its targets
// and scans the first reachable one with ssh-keyscan (it needs the SSH
// process layer's bounded runs), and the host-key discovery and selection
// it serves. Runs in the child process only.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/net_compat.h"

namespace kel::pair_probe {

inline constexpr std::size_t kMaxTargets = 64;
inline constexpr std::size_t kOutputMax = 8272;

struct Target {
  net_compat::Address address;
  std::string text;  // at most 128 bytes
  static Target fromAddress(const net_compat::Address& address);
};

struct Targets {
  std::vector<Target> items;
  bool skipped_scope = false;
  // A text already present is not added again; false for a 65th target.
  bool add(Target target);
};

// The child's whole run: args are the words after the executable name, the
// flag first. The exit code; the output goes to standard output.
int dispatchPrivate(std::span<const std::string_view> args);

}  // namespace kel::pair_probe
