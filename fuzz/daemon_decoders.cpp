// The daemon's readers of what a predecessor hands it across an exec: the
// continuation command line (`_daemon-continue-v1` words: role, flags,
// descriptors, the executable's image word), the 8,488-byte birth wire
// ("KELBWIRE") read from the inherited memory file, and the legacy
// build-order record. The continuation's bytes are also read as the watch
// hub's flag words, as a numeric budget setting from the environment and as
// a release token off a pipe; the birth wire's are also read from a memory
// file as the daemon reads its inherited one; the record's are also read as
// the daemon's error log, whose last fatal line a failed start reports. A
// first byte of 250 (no other seed starts so) is the program-status store a
// predecessor left in the home instead: a line a file, "name" or "name<TAB>
// bytes", a name under "quarantine/" in its quarantine, one ending in "/" a
// directory, scanned as a starting daemon's broker scans it. Otherwise the
// first byte's remainder of 3 chooses the reader. Invariants: a
// continuation that parses renders argument words that parse to the same
// words again; a birth wire that decodes as ready encodes to bytes that
// decode and encode to the same bytes; a record that loads renders a text
// that loads the same entries; hub words that parse render words that parse
// to the same words; a setting that parses is the number its digits spell;
// a token read off a pipe is the bytes written into it; a fatal tail is a
// part of the log; a refusal read from a sentence tells that sentence.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>

#include "daemon/daemon.h"
#include "daemon/daemon_build_order.h"
#include "daemon/daemon_exec.h"
#include "daemon/release_token.h"
#include "daemon/rpc_server.h"
#include "daemon/watch_hub.h"
#include "base/log_sink.h"
#include "base/name_refusal.h"
#include "fuzz_support.h"
#include "program/program_status_broker.h"
#include "program/program_status_store.h"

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

// A release token as `kel` reads one from a descriptor it was handed: the
// bytes in a pipe whose writer has closed.
void releaseToken(std::string_view in) {
  if (in.size() > 4096) return;
  int p[2];
  require(::pipe2(p, O_CLOEXEC) == 0, "token pipe");
  require(::write(p[1], in.data(), in.size()) == static_cast<ssize_t>(in.size()), "token written");
  ::close(p[1]);
  auto token = kel::release_token::readSource(p[0], kel::release_token::SourceKind::pipe);
  if (token) require(*token == in, "a token read is the bytes written");
}

void continuation(std::string_view in) {
  setting(in);
  releaseToken(in);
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
  // The same bytes through the daemon's read of its inherited memory file.
  const int fd = ::memfd_create("kel-fuzz-birth", MFD_CLOEXEC);
  require(fd >= 0, "birth memory file");
  require(::write(fd, wire.data(), wire.size()) == static_cast<ssize_t>(wire.size()), "birth wire written");
  auto read = daemon_exec::readBirthWire(fd);
  ::close(fd);
  require(read.has_value() == d.has_value(), "a birth wire reads from its file as it decodes");
  if (!d || d->failed_name) return;
  const auto e = daemon_exec::encodeBirthWire(d->prepared);
  auto again = daemon_exec::decodeBirthWire(e);
  require(again && !again->failed_name, "an encoded birth wire decodes");
  require(daemon_exec::encodeBirthWire(again->prepared) == e, "a birth wire encodes to a fixed point");
}

// The daemon's error log: the last fatal line of what a failed start wrote.
void fatalTail(std::string_view in) {
  const std::string path = fuzz_support::Scratch::get().file("daemon-stderr.log");
  fuzz_support::writeFile(path, in);
  if (auto tail = kel::daemon::readFatalTail(path, 0)) {
    require(in.find(*tail) != std::string_view::npos, "a tail of the log");
    // What the start was refused with: a named file's fields close the
    // fatal line itself, any other end one of the start's errors.
    const kel::name_refusal::Refusal refused = kel::daemon::startupRefusal(*tail);
    const std::string_view line = std::string_view(*tail).substr(0, tail->find('\n'));
    if (!refused.path.empty()) {
      // The fields may be spelled otherwise than this build writes them (a
      // member it does not know, an escape), so they are compared as what
      // they carry, not as bytes.
      const auto closing = kel::name_refusal::closingFields(line);
      require(closing && closing->path == refused.path && closing->cause == refused.cause &&
                  closing->directory == refused.directory,
              "a refusal read from a fatal line is the fields that close it");
    }
    require(refused.error == kel::Error::DaemonStartupFailed || refused.error == kel::Error::DaemonStartupContended ||
                refused.error == kel::Error::DeployDowngradeRefused,
            "a start ends with one of its errors");
  }
  (void)kel::daemon::readFatalTail(path, in.size() / 2);
  // The fields that close a line, read as the refusal they carry: its
  // fields again read back as the same refusal.
  if (auto refused = kel::name_refusal::closingFields(in)) {
    auto again = kel::name_refusal::closingFields(kel::name_refusal::withFields("x", *refused));
    require(again && again->path == refused->path && again->cause == refused->cause &&
                again->error == refused->error && again->directory == refused->directory &&
                again->socket == refused->socket && again->detail == refused->detail && again->logs == refused->logs,
            "a refusal's fields read back as the same refusal");
  }
}

void legacyRecord(std::string_view in) {
  fatalTail(in);
  namespace yield = kel::daemon_legacy_yield;
  const auto r = yield::parse(in);
  if (r.kind != yield::Read::Kind::loaded) return;
  require(r.entries.size() <= yield::kMaxEntries, "at most the record's entries");
  const auto again = yield::parse(yield::render(r.entries));
  require(again.kind == yield::Read::Kind::loaded && again.entries.size() == r.entries.size(),
          "a rendered record loads its entries");
  require(yield::render(again.entries) == yield::render(r.entries), "a record renders to a fixed point");
}

void programStore(std::string_view in) {
  static const auto quiet = kel::log_sink::Silence::enter();
  const auto& scratch = fuzz_support::Scratch::get();
  scratch.clear();
  namespace store = kel::program_status_store;
  const std::string dir = scratch.file(store::kDirName);
  require(::mkdir(dir.c_str(), 0700) == 0, "program store directory");
  require(::mkdir((dir + "/" + std::string(store::kQuarantineName)).c_str(), 0700) == 0, "quarantine directory");
  std::size_t files = 0;
  while (!in.empty() && files < 64) {
    const std::size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    const std::size_t tab = line.find('\t');
    const std::string_view name = line.substr(0, tab);
    const std::string_view bytes = tab == std::string_view::npos ? std::string_view{} : line.substr(tab + 1);
    // One path component, or one below the quarantine.
    std::string_view leaf = name;
    if (leaf.starts_with("quarantine/")) leaf.remove_prefix(11);
    const bool is_dir = leaf.ends_with('/');
    if (is_dir) leaf.remove_suffix(1);
    if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string_view::npos ||
        leaf.find('\0') != std::string_view::npos || leaf.size() > 200)
      continue;
    const std::string path = dir + "/" + std::string(name.substr(0, name.size() - (is_dir ? 1 : 0)));
    // A name given twice, or the quarantine's own, keeps what it is.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) continue;
    if (is_dir) {
      (void)::mkdir(path.c_str(), 0700);
    } else {
      fuzz_support::writeFile(path, bytes);
    }
    ++files;
  }
  kel::program_status_broker::Config config;
  config.home = scratch.path();
  config.verdict = [](std::string_view key) {
    return key.size() % 2 ? kel::program_status_broker::Verdict::materialized
                          : kel::program_status_broker::Verdict::retired;
  };
  config.pool_size = 1;
  auto broker = kel::program_status_broker::Broker::create(std::move(config));
  require(broker.has_value(), "a broker over the scratch home");
  (void)(*broker)->load();
  broker->reset();
  scratch.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in = fuzz_support::text(data + 1, size - 1);
  if (data[0] == 250) {
    programStore(in);
    return 0;
  }
  switch (data[0] % 3) {
    case 0: continuation(in); break;
    case 1: birthWire(in); break;
    default: legacyRecord(in); break;
  }
  return 0;
}
