// SSH files of a home that older clients and other processes write, fed to
// their readers. The first byte picks the file, the rest is its bytes, in a
// scratch home emptied before each input:
//
//   even  libkel-sessions.json, the older clients' session registry, read
//         by the host table's one-time import (under the writers' lock)
//   odd   a target's cool-off stamp, read as of now
//
// Invariants: an import that creates the host table writes one the table's
// own reader loads, holding the rows it counted; a stamp read twice as of
// the same moment gives the same record.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/io_ctx.h"
#include "fuzz_support.h"
#include "ssh/host_config.h"
#include "ssh/target_cooloff.h"

namespace {

using fuzz_support::require;
namespace hc = kel::host_config;

void clientRegistry(const fuzz_support::Scratch& s, std::string_view bytes) {
  fuzz_support::writeFile(s.file("libkel-sessions.json"), bytes);
  auto lock = hc::Lock::acquire(s.path());
  require(lock.has_value(), "the host table's lock");
  auto outcome = hc::importLocked(s.path(), hc::ImportSources::none());
  if (!outcome || !outcome->created) return;
  auto observed = hc::readObserved(s.path());
  require(observed.has_value() && observed->config.has_value(), "an imported host table loads");
  require(observed->config->hosts.size() == outcome->count, "an imported host table holds the rows counted");
}

void stamp(const fuzz_support::Scratch& s, std::string_view bytes) {
  const std::string path = s.file("stamp");
  fuzz_support::writeFile(path, bytes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  require(fd >= 0, "stamp opens");
  const std::int64_t now = kel::io_ctx::milliTimestamp();
  const auto first = kel::target_cooloff::readTargetRecord(fd, now);
  (void)::lseek(fd, 0, SEEK_SET);
  const auto second = kel::target_cooloff::readTargetRecord(fd, now);
  ::close(fd);
  require(first == second, "a stamp read twice as of one moment gives one record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  const auto& s = fuzz_support::Scratch::get();
  s.clear();
  const std::string_view rest = fuzz_support::text(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    clientRegistry(s, rest);
  } else {
    stamp(s, rest);
  }
  return 0;
}
