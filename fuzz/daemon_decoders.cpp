// The daemon's readers of what a predecessor hands it across an exec: the
// continuation command line (`_daemon-continue-v1` words: role, flags,
// descriptors, the executable's image word), the 8,488-byte birth wire
// ("KELBWIRE") read from the inherited memory file, and the legacy
// build-order record. The continuation's bytes are also read as the watch
// hub's flag words and as a numeric budget setting from the environment. The
// first byte chooses the reader. Invariants: a
// continuation that parses renders argument words that parse to the same
// words again; a birth wire that decodes as ready encodes to bytes that
// decode and encode to the same bytes; a record that loads renders a text
// that loads the same entries; hub words that parse render words that parse
// to the same words; a setting that parses is the number its digits spell.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/daemon_build_order.h"
#include "daemon/daemon_exec.h"
#include "daemon/rpc_server.h"
#include "daemon/watch_hub.h"
#include "fuzz_support.h"

namespace {

namespace daemon_exec = kel::daemon_exec;
using fuzz_support::require;

std::vector<std::string_view> split(std::string_view in) {
  std::vector<std::string_view> words;
  while (true) {
    const std::size_t z = in.find('\0');
    words.push_back(in.substr(0, z));
    if (z == std::string_view::npos) break;
    in.remove_prefix(z + 1);
  }
  return words;
}

// The watch hub's flag words, as its predecessor hands them across the exec.
void watchHub(std::span<const std::string_view> words) {
  auto hub = kel::watch_hub::parseContinuation(words);
  if (!hub) return;
  const std::vector<std::string> args = kel::watch_hub::continuationArgs(*hub);
  require(args.size() >= 2 && args[1] == "watch-hub", "a hub continuation names its role");
  const std::vector<std::string_view> flags(args.begin() + 2, args.end());
  auto again = kel::watch_hub::parseContinuation(flags);
  require(again && kel::watch_hub::continuationArgs(*again) == args, "hub words parse to the same words");
}

// A budget setting from the environment: digits with an optional leading
// "+" and "_" between digits, read back as that number.
void setting(std::string_view in) {
  auto n = kel::rpc_server::parseU32Setting(in);
  if (!n) return;
  std::uint64_t value = 0;
  for (char c : in) {
    if (c >= '0' && c <= '9') value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  require(value == *n, "a setting reads as its digits");
}

void continuation(std::string_view in) {
  setting(in);
  (void)daemon_exec::parseFd(in);
  if (auto image = daemon_exec::parseImage(in)) {
    auto again = daemon_exec::parseImage(daemon_exec::imageWord(*image));
    require(again && daemon_exec::imageWord(*again) == daemon_exec::imageWord(*image), "an image word round trip");
  }
  const std::vector<std::string_view> words = split(in);
  watchHub(words);
  auto c = daemon_exec::parseContinuation(words);
  if (!c) return;
  const std::vector<std::string> argv = daemon_exec::argvWords("kel", *c);
  require(argv.size() >= 3 && argv[1] == "_daemon-continue-v1", "a continuation's argument vector");
  const std::vector<std::string_view> rest(argv.begin() + 2, argv.end());
  auto again = daemon_exec::parseContinuation(rest);
  require(again.has_value(), "rendered words parse");
  require(daemon_exec::argvWords("kel", *again) == argv, "rendered words parse to the same words");
}

void birthWire(std::string_view in) {
  // Short inputs are padded with zeros to the wire's size, so mutations of
  // a seed's fields need not keep all 8,488 bytes.
  std::vector<char> wire(daemon_exec::kBirthWireSize, '\0');
  std::memcpy(wire.data(), in.data(), std::min(in.size(), wire.size()));
  auto d = daemon_exec::decodeBirthWire(wire);
  if (!d || d->failed_name) return;
  const auto e = daemon_exec::encodeBirthWire(d->prepared);
  auto again = daemon_exec::decodeBirthWire(e);
  require(again && !again->failed_name, "an encoded birth wire decodes");
  require(daemon_exec::encodeBirthWire(again->prepared) == e, "a birth wire encodes to a fixed point");
}

void legacyRecord(std::string_view in) {
  namespace yield = kel::daemon_legacy_yield;
  const auto r = yield::parse(in);
  if (r.kind != yield::Read::Kind::loaded) return;
  require(r.entries.size() <= yield::kMaxEntries, "at most the record's entries");
  const auto again = yield::parse(yield::render(r.entries));
  require(again.kind == yield::Read::Kind::loaded && again.entries.size() == r.entries.size(),
          "a rendered record loads its entries");
  require(yield::render(again.entries) == yield::render(r.entries), "a record renders to a fixed point");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in = fuzz_support::text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: continuation(in); break;
    case 1: birthWire(in); break;
    default: legacyRecord(in); break;
  }
  return 0;
}
