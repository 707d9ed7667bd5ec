// The paged scrollback read (declared in cli/history_paged.h).
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <span>

#include "base/errno_error.h"
#include "base/posix_compat.h"
#include "cli/history_paged.h"
#include "session_host/history_tail.h"

namespace kel::history_paged {

using std::string;
using std::string_view;

namespace {

bool isInfoAnswer(const history_page::Reply& r) {
  return r.status == history_page::Status::ok && !r.cursor && r.rows == 0;
}

}  // namespace

string withHeader(ipc::Tag tag, string_view payload) {
  auto h = ipc::encodeHeader(tag, static_cast<std::uint32_t>(payload.size()));
  string out(h.data(), h.size());
  out += payload;
  return out;
}

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

HistoryAllOutput::HistoryAllOutput(int fd, history_page::Format format, std::optional<std::int64_t> deadline_ms)
    : fd_(fd), format_(format), deadline_ms_(deadline_ms) {
  buf_.reserve(65536);
}

Result<void> HistoryAllOutput::flush() {
  string_view rest = buf_;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = n == 0 ? Error::WriteFailed : errno_error::fromErrno(errno_error::Family::write, errno);
      buf_.clear();
      return fail(*failure);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  buf_.clear();
  return {};
}

Result<void> HistoryAllOutput::write(string_view body) {
  if (deadline_ms_ && posix_compat::monotonicMs() >= *deadline_ms_) {
    timed_out = true;
    return fail(Error::HistoryReadTimeout);
  }
  if (format_ != history_page::Format::plain) {
    buf_ += body;
  } else {
    std::size_t at = 0;
    for (;;) {
      auto nl = body.find('\n', at);
      history_tail::writeEscaped(buf_, body.substr(at, nl == string_view::npos ? string_view::npos : nl - at));
      if (nl == string_view::npos) break;
      buf_ += '\n';
      at = nl + 1;
    }
    if (!body.empty()) last_plain_byte_ = body.back();
  }
  return flush();
}

Result<void> HistoryAllOutput::finish() {
  if (format_ == history_page::Format::plain && last_plain_byte_ && *last_plain_byte_ != '\n') {
    buf_ += '\n';
    last_plain_byte_ = '\n';
  }
  return flush();
}

// One connection's read. Closed: the host closed it before the first page,
// so nothing was written.
Result<PagedOutcome> readPaged(string_view socket_path, history_page::Format format, HistoryAllOutput& out) {
  auto d = ipc::Deadline::after(kExchangeNs);
  Fd fd{KEL_TRY(ipc::connectWithin(socket_path, d))};
  auto buf = std::make_unique<std::array<char, history_page::kMaxReply>>();
  std::span<char, history_page::kMaxReply> area(*buf);
  const string info = withHeader(ipc::Tag::Info, {});
  history_page::Request req;
  req.include_active = true;
  req.format = format;
  req.max_bytes = history_page::kMaxMaxBytes;
  const PagedOutcome predates{true, history_page::Status::done};

  // An Info first, then the first page bracketed by a second Info: a host
  // that does not know pages answers that Info before any page, so an old
  // host is told apart at once rather than after the deadline.
  // A connection the host closed before the first page says nothing of the
  // host's age: only an Info answered in place of the page does.
  if (auto w = ipc::writeWithin(fd.fd, info, d); !w) {
    return fail(w.error() == Error::Transport ? Error::Closed : w.error());
  }
  if (auto r = history_page::readPageWithin(fd.fd, req, d, history_page::Expect::info, area); !r) return fail(r.error());
  auto first = req.encode();
  if (auto w = ipc::writeWithin(fd.fd, withHeader(ipc::Tag::HistoryPage, {first.data(), first.size()}) + info, d);
      !w) {
    return fail(w.error() == Error::Transport ? Error::Closed : w.error());
  }
  auto page = history_page::readPageWithin(fd.fd, req, d, history_page::Expect::probe, area);
  if (!page) return fail(page.error());
  if (isInfoAnswer(*page)) return predates;
  // The trailing Info answer: a read that expects Info drains every frame
  // without storing it, so the page's body in `area` stays intact.
  {
    auto tail = history_page::readPageWithin(fd.fd, req, d, history_page::Expect::info, area);
    if (!tail) return fail(tail.error() == Error::Closed ? Error::ConnectionClosed : tail.error());
  }
  for (;;) {
    if (page->status >= history_page::Status::invalid_request) return PagedOutcome{false, page->status};
    if (!out.write(page->body)) return fail(Error::SinkFailed);
    if (page->status == history_page::Status::done) return PagedOutcome{false, page->status};
    d = ipc::Deadline::after(kExchangeNs);
    req.cursor = page->cursor;
    auto next = req.encode();
    // Closed from here on is ConnectionClosed: pages are on `out`, so the
    // read is not begun again.
    if (auto w = ipc::writeWithin(fd.fd, withHeader(ipc::Tag::HistoryPage, {next.data(), next.size()}), d); !w) {
      return fail(w.error() == Error::Closed ? Error::ConnectionClosed : w.error());
    }
    page = history_page::readPageWithin(fd.fd, req, d, history_page::Expect::page, area);
    if (!page) return fail(page.error() == Error::Closed ? Error::ConnectionClosed : page.error());
  }
}

}  // namespace kel::history_paged
