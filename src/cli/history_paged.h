// The paged read of a shell's whole scrollback (`kel history --all`) off its
// session host's socket: an Info probe that tells an old host apart, then
// HistoryPage requests until the host says done, each page written through a
// sink as it arrives. Also the two small pieces every history exchange with a
// session host shares: a frame with its header and an owned descriptor.
//
// Client process, main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "session_host/history_page.h"
#include "session_host/ipc.h"

namespace kel::history_paged {

// How long one history exchange (connect, request, reply) may take.
inline constexpr std::uint64_t kExchangeNs = 3'000'000'000ull;

// One frame: the header for `tag` and `payload`, then the payload.
std::string withHeader(ipc::Tag tag, std::string_view payload);

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd();
};

// The page sink of `--all`: writes each page as it arrives to `fd`
// (escaped per line for plain, unchanged for VT and HTML) and refuses with
// HistoryReadTimeout once the optional deadline has passed.
class HistoryAllOutput {
 public:
  HistoryAllOutput(int fd, history_page::Format format, std::optional<std::int64_t> deadline_ms);
  Result<void> write(std::string_view body);
  // The closing newline of a plain read whose last byte was none.
  Result<void> finish();

  bool timed_out = false;
  std::optional<Error> failure;

 private:
  Result<void> flush();
  int fd_;
  history_page::Format format_;
  std::optional<std::int64_t> deadline_ms_;
  std::optional<char> last_plain_byte_;
  std::string buf_;
};

// How a paged read ended: the final status (done, or the status that ended
// it), or a host that ignored the page request.
struct PagedOutcome {
  bool predates = false;
  history_page::Status status = history_page::Status::done;
};
// The probe and every page through `out`. SinkFailed when `out` refused a
// page, Timeout when a page did not arrive within 3,000 ms, Closed when the
// host closed the connection before the first page (nothing was written),
// ConnectionClosed when it closed it after pages were written, or the
// connection's error.
Result<PagedOutcome> readPaged(std::string_view socket_path, history_page::Format format, HistoryAllOutput& out);

}  // namespace kel::history_paged
