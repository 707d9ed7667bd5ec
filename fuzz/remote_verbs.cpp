// What another host sends back to a remote verb: the first byte picks a
// reader, the rest is its input. Invariants: the session-log classifier and
// the kill-hint rewriter give the same result however the bytes are cut;
// the rewriter passes text that is no hint through unchanged, and tells a
// host's shell logs refusal closed by its fields on that host with no field
// left, and so a silent process's refusal closed by its facts and a birth
// ledger's refusal closed by its fields; a launcher refusal is found only for exit status 1; the history
// escaping of any text
// passes the history check, and checked chunks cut anywhere join back to
// the same text. A first byte of 0xfe instead reads `kel history --all`'s
// pages off a session host whose every reply byte is the rest of the input:
// the read ends (no wait past its deadline), and a host that predates pages
// ends with done.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "base/name_refusal.h"
#include "cli/ledger_refusal.h"
#include "cli/remote_runner.h"
#include "cli/silent_refusal.h"
#include "cli/history_paged.h"
#include "fuzz_support.h"

namespace {

namespace rv = kel::remote_runner;
using fuzz_support::require;

void sessionLog(std::string_view bytes) {
  rv::RemoteStderr whole, split;
  // The finish must come after the feed: the operands of + are not ordered.
  std::string a = whole.classifyLog(bytes);
  a += whole.finishLog();
  std::string b;
  for (char c : bytes) b += split.classifyLog(std::string_view(&c, 1));
  b += split.finishLog();
  require(a == b, "the session log reads the same cut anywhere");
  require(whole.session.kind == split.session.kind && whole.session.remote_code == split.session.remote_code,
          "the session outcome is the same cut anywhere");
  require(a.size() <= bytes.size(), "classifying never adds text");
}

void killHints(std::string_view bytes) {
  rv::RemoteKillStderrRewriter whole("work"), split("work");
  std::string a = whole.feedText(bytes);
  a += whole.finishText();
  std::string b;
  for (char c : bytes) b += split.feedText(std::string_view(&c, 1));
  b += split.finishText();
  require(a == b, "kill hints read the same cut anywhere");
  if (bytes.find("kel: ") == std::string_view::npos && bytes.find("  cold shell") == std::string_view::npos) {
    require(a == bytes, "text that is no hint passes unchanged");
  }
  // A kill's standard output, read line by line the same way.
  auto out_whole = rv::RemoteKillStderrRewriter::forStdout("work");
  auto out_split = rv::RemoteKillStderrRewriter::forStdout("work");
  std::string c = out_whole.feedText(bytes);
  c += out_whole.finishText();
  std::string d;
  for (char ch : bytes) d += out_split.feedText(std::string_view(&ch, 1));
  d += out_split.finishText();
  require(c == d, "a kill's standard output reads the same cut anywhere");
}

void refusal(std::string_view bytes) {
  const auto code = bytes.empty() ? 0 : static_cast<std::uint8_t>(bytes[0]);
  const std::string_view tail = bytes.empty() ? bytes : bytes.substr(1);
  for (std::string_view verb : {"send", "history", "wait"}) {
    auto r = rv::parseLauncherRefusal(code, verb, tail);
    if (code != 1) require(!r.has_value(), "only exit status 1 is a refusal");
  }
}

// A host's refusal of its shell logs directory, for any plain path and what
// lay there: its line, closed by its fields, is told here on that host, its
// remedy typed there, and no field reaches the user.
void logsRefusal(std::string_view bytes) {
  namespace nr = kel::name_refusal;
  if (bytes.size() < 2) return;
  std::string path;
  for (char c : bytes.substr(1)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.' || c == ' ';
    path += plain ? c : '_';
  }
  const auto state = static_cast<nr::LogsState>(static_cast<unsigned char>(bytes[0]) % 5);
  const nr::Refusal r = nr::atLogs(path, kel::Error::AccessDenied, state);
  rv::RemoteKillStderrRewriter rewriter("work", {}, true);
  std::string out = rewriter.feedText(nr::withFields("kel: " + r.sentence(), r) + "\n");
  out += rewriter.finishText();
  require(out.starts_with("kel: on work, shell logs directory " + path + " "), "told on its host");
  require(out.find(nr::kFieldsMark) == std::string::npos, "no field reaches the user");
}

// A host's refusal of a process that did not answer, for any form, facts
// and name: a subject a verb takes is told as that host's shell or
// operation, any other passes as the host's words; no field reaches the
// user either way.
void silentRefusal(std::string_view bytes) {
  namespace sr = kel::silent_refusal;
  if (bytes.size() < 3) return;
  sr::Refusal r;
  r.form = static_cast<sr::Form>(static_cast<unsigned char>(bytes[0]) % 12);
  r.silence.stopped = (bytes[1] & 1) != 0;
  r.silence.pid = static_cast<unsigned char>(bytes[1]) + 1;
  r.silence.waited_ms = static_cast<unsigned char>(bytes[2]);
  r.subject = std::string(bytes.substr(3, 64));
  r.home = "/h";
  r.detail = "ConnectionRefused";
  const std::string line = "kel: " + sr::sentence(r) + std::string(sr::kFieldsMark) + sr::fieldsJson(r);
  const auto read = sr::fromFieldsText(sr::fieldsJson(r));
  rv::RemoteKillStderrRewriter rewriter("work", "ssh work");
  std::string out = rewriter.feedText(line + "\n");
  out += rewriter.finishText();
  if (read) {
    require(read->subject == r.subject && read->detail == r.detail, "the facts read back as written");
    require(out.find(std::string(sr::kFieldsMark) + "{") == std::string::npos, "no field reaches the user");
  }
}

// A host's refusal of its birth ledger, for any fault, error and plain
// path: its line, closed by its fields, is told here on that host and no
// field reaches the user.
void ledgerRefusal(std::string_view bytes) {
  namespace lr = kel::ledger_refusal;
  if (bytes.size() < 3) return;
  std::string path = "/";
  for (char c : bytes.substr(2, 256)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.' || c == ' ';
    path += plain ? c : '_';
  }
  const kel::birth_ledger::Diagnosis found{
      static_cast<kel::birth_ledger::Fault>(static_cast<unsigned char>(bytes[0]) % 6), path,
      kel::kErrorTable[static_cast<unsigned char>(bytes[1]) % kel::kErrorCount].error};
  const std::string line = "kel: " + lr::refusalSentence(found) + std::string(lr::kFieldsMark) + lr::fieldsJson(found);
  rv::RemoteKillStderrRewriter rewriter("work", "ssh work", true);
  std::string out = rewriter.feedText(line + "\n");
  out += rewriter.finishText();
  require(out.starts_with("kel: on work, the birth ledger"), "told on its host");
  require(out.find(std::string(lr::kFieldsMark) + "{") == std::string::npos, "no field reaches the user");
}

void history(std::string_view bytes) {
  const std::string escaped = rv::escapedLines(bytes);
  require(rv::historyEscapingValid(escaped), "the history escaping passes its own check");
  const std::size_t cut = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % (escaped.size() + 1);
  std::string pending, joined;
  for (std::string_view chunk : {std::string_view(escaped).substr(0, cut), std::string_view(escaped).substr(cut)}) {
    pending.append(chunk);
    const std::size_t ready = rv::historyCompletePrefix(pending);
    require(pending.size() - ready <= 3, "at most three bytes wait for the next chunk");
    require(rv::historyEscapingValid(std::string_view(pending).substr(0, ready)), "a cut chunk is not malformed");
    joined.append(pending, 0, ready);
    pending.erase(0, ready);
  }
  require(pending.empty() && joined == escaped, "the chunks join to the text");
}

// The session host's side: one connection accepted, the input written,
// its write side shut (so a short answer ends the read at once), and what
// the reader sent drained until it hangs up.
void serveOnce(int listener, std::string_view reply) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 3000) != 1) return;
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string_view rest = reply;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  for (;;) {
    pollfd q{fd, POLLIN, 0};
    if (::poll(&q, 1, 3000) != 1 || ::read(fd, sink, sizeof sink) <= 0) break;
  }
  ::close(fd);
}

void paged(std::string_view reply) {
  namespace hp = kel::history_paged;
  static const std::string path = fuzz_support::Scratch::get().file("paged.sock");
  static const int listener = [] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::unlink(path.c_str());
    require(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0,
            "the session host's socket");
    return fd;
  }();
  static const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::thread host(serveOnce, listener, reply);
  hp::HistoryAllOutput out(devnull, kel::history_page::Format::plain, std::nullopt);
  auto r = hp::readPaged(path, kel::history_page::Format::plain, out);
  if (r) (void)out.finish();
  host.join();
  if (r && r->predates) require(r->status == kel::history_page::Status::done, "an old host ends with done");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 8192) return 0;
  const std::string_view input = fuzz_support::text(data + 1, size - 1);
  // No seed of the other readers starts with 0xfe.
  if (data[0] == 0xfe) {
    paged(input);
    return 0;
  }
  switch (data[0] % 4) {
    case 0: sessionLog(input); break;
    case 1: killHints(input); break;
    case 2:
      refusal(input);
      logsRefusal(input);
      silentRefusal(input);
      ledgerRefusal(input);
      break;
    default: history(input); break;
  }
  return 0;
}
