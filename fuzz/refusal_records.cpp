// The record a detached start's attach child hands its parent on a pipe (a
// child on another host through ssh's standard output): the input is what
// lay in the pipe once the child ended.
// Invariants: a record read back encodes to exactly the bytes it came from
// (no byte ignored, none made up), its path within its limit; the pipe's
// reader agrees with the decoder on the same bytes, never waits without a
// bound and waits for a writer still open only as long as it was given.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/refusal_record.h"
#include "fuzz_support.h"

namespace {

using fuzz_support::require;
namespace rr = kel::refusal_record;

void throughPipe(std::string_view in, const std::optional<rr::Record>& decoded) {
  // A pipe's buffer holds this much whole; the reader reads no more anyway.
  if (in.size() > 60000) return;
  auto channel = rr::openChannel();
  if (!channel) return;
  // A pipe given less room (an account past its pipe pages) ends the write
  // short rather than holding the run.
  ::fcntl(channel->write, F_SETFL, ::fcntl(channel->write, F_GETFL) | O_NONBLOCK);
  std::size_t at = 0;
  while (at < in.size()) {
    const ssize_t n = ::write(channel->write, in.data() + at, in.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  // Half the runs keep the writer open, as a grandchild holding it would.
  const bool open_writer = !in.empty() && (static_cast<unsigned char>(in.back()) & 1);
  if (!open_writer) ::close(channel->write);
  // Half of each kind read as a riding start does, waiting a little for
  // the writer's end.
  const bool bounded = !in.empty() && (static_cast<unsigned char>(in.front()) & 1);
  auto read = rr::readRecord(channel->read, bounded ? 1 : 0);
  if (open_writer) ::close(channel->write);
  ::close(channel->read);
  if (at != in.size()) return;
  require(read.has_value() == decoded.has_value(), "the pipe's reader agrees with the decoder");
  if (read) require(read->path == decoded->path && read->what == decoded->what, "the same record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz_support::text(data, size);
  const auto decoded = rr::decodeRecord(in);
  if (decoded) {
    require(decoded->path.size() <= rr::kPathMax, "a path within its limit");
    require(rr::encode(*decoded) == in, "a record encodes to the bytes it came from");
  }
  throughPipe(in, decoded);
  return 0;
}
