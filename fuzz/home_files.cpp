// Readers of files in the home that other processes write, fed the files:
// the first byte picks the reader, the rest is split at each "\n@@\n" into
// the files it reads (in the order below; 0 to 4 by the first byte's
// remainder of 5, 250 and 251 alone, as no other seed starts), written into a
// scratch directory emptied before each input.
//
//   0  a pid registration: <name>, <name>.boot (pid_registration::read,
//      readRecord and readThisBootAt)
//   1  the events journal: events.jsonl, events.segments.index (the
//      journal's metadata load, which scans the active file's records and
//      the segment index, and the index alone)
//   2  the lifecycle transitions' belief document
//   3  a session host's stored resume decision (bytes, no file)
//   4  one journal file scanned alone
//   250  a shell's sidecars: kel-title, kel-cwd, kel-fg, kel-title-restored,
//      kel-labels in its state directory, read into the row a listing
//      reports for its session host (a listener of the harness answers the
//      host's Info)
//   251  a compaction of the events journal left midway: its intent, the
//      segment index, the active journal, the ledger, then the files of the
//      segments the intent plans, in its order, recovered under the
//      journal's lock as the daemon's start and the mirror recover it
//
// Invariants: where a reader has a writer, what it read is written again
// and reads back the same (the segment index, the belief document, the
// resume decision); the pid registration and its record agree on the pid;
// a listed row's labels carry no line ends at either edge and its sidecar
// texts are never empty; a recovered compaction leaves no intent behind.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "session_host/ipc.h"
#include "session_host/spawn_hooks.h"
#include "state/epoch.h"
#include "state/lifecycle_transition.h"
#include "state/pid_registration.h"
#include "state/session_liveness.h"

namespace {

using fuzz_support::require;

std::vector<std::string_view> parts(std::string_view rest) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = rest.find("\n@@\n");
    if (at == std::string_view::npos) {
      out.push_back(rest);
      return out;
    }
    out.push_back(rest.substr(0, at));
    rest.remove_prefix(at + 4);
  }
}

void writeParts(const fuzz_support::Scratch& s, std::string_view rest, std::initializer_list<std::string_view> names) {
  const auto p = parts(rest);
  std::size_t i = 0;
  for (const auto name : names) {
    if (i == p.size()) return;
    fuzz_support::writeFile(s.file(name), p[i++]);
  }
}

void pidRegistration(const fuzz_support::Scratch& s, std::string_view rest) {
  writeParts(s, rest, {"reg", "reg.boot"});
  auto reg = kel::pid_registration::read(s.path(), "reg");
  auto rec = kel::pid_registration::readRecord(s.path(), "reg");
  if (reg && *reg && rec && *rec) require((*reg)->pid == (*rec)->pid, "registration and record agree on the pid");
  if (reg && *reg) require((*reg)->pid >= 1, "a registered pid is positive");
  // The same files read as a home another process named.
  const int dir = ::open(s.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  auto proven = kel::pid_registration::readThisBootAt(dir, "reg");
  ::close(dir);
  if (proven && *proven)
    require(reg && *reg && (*reg)->pid == **proven && !(*reg)->stale, "a registration of this boot reads the same");
}

void journal(const fuzz_support::Scratch& s, std::string_view rest) {
  writeParts(s, rest, {"events.jsonl", kel::epoch::kSegmentIndex});
  // As the daemon reads it after a fold: the cached state dropped, then
  // loaded again from the files.
  kel::epoch::invalidateJournalCache(s.file("events.jsonl"));
  (void)kel::epoch::cachedJournalState(s.file("events.jsonl"));
  auto index = kel::epoch::loadSegmentIndex(s.file(kel::epoch::kSegmentIndex));
  if (!index) return;
  const std::string again = s.file("again.index");
  if (!kel::epoch::writeSegmentIndexAtomic(again, *index)) return;
  auto back = kel::epoch::loadSegmentIndex(again);
  require(back.has_value() && *back == *index, "a segment index written again reads back the same");
}

void beliefs(const fuzz_support::Scratch& s, std::string_view rest) {
  fuzz_support::writeFile(s.file(kel::lifecycle_transition::kBeliefsName), rest);
  auto store = kel::lifecycle_transition::BeliefStore::load(s.path());
  if (!store) return;
  auto doc = store->serialize();
  if (!doc) return;
  fuzz_support::writeFile(s.file(kel::lifecycle_transition::kBeliefsName), *doc);
  auto back = kel::lifecycle_transition::BeliefStore::load(s.path());
  require(back.has_value(), "a belief document written again loads");
  auto again = back->serialize();
  require(again.has_value() && *again == *doc, "a belief document written again reads back the same");
}

void resume(std::string_view rest) {
  auto r = kel::spawn_hooks::unpackResume(rest);
  if (!r) return;
  auto back = kel::spawn_hooks::unpackResume(kel::spawn_hooks::packResume(*r));
  require(back.has_value() && back->kind == r->kind && back->clause == r->clause && back->launch == r->launch,
          "a resume decision packed again unpacks the same");
}

// A session host as a listing probes it: every connection is answered one
// Info frame, on a thread of the harness, for the whole run.
class InfoHost {
 public:
  static InfoHost& get() {
    static InfoHost* h = new InfoHost;
    return *h;
  }
  const std::string& path() const { return path_; }

 private:
  InfoHost() {
    // Beside the scratch directory, which is emptied before every input.
    path_ = fuzz_support::Scratch::get().path() + ".host.sock";
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(listener_ >= 0, "host listener");
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    require(path_.size() < sizeof a.sun_path, "host socket path fits");
    std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
    require(::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0, "host socket bound");
    require(::listen(listener_, 8) == 0, "host socket listens");
    std::thread([this] { serve(); }).detach();
  }
  void serve() {
    kel::ipc::Info info;
    info.clients_len = 1;
    info.pid = static_cast<std::int32_t>(::getpid());
    info.cmd = "/bin/sh";
    info.cwd = "/";
    const auto payload = kel::ipc::encodeInfo(info);
    const auto header = kel::ipc::encodeHeader(kel::ipc::Tag::Info, static_cast<std::uint32_t>(payload.size()));
    std::string reply(header.data(), header.size());
    reply.append(payload.data(), payload.size());
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      char ask[kel::ipc::kHeaderSize];
      std::size_t got = 0;
      while (got < sizeof ask) {
        const ssize_t n = ::read(fd, ask + got, sizeof ask - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got == sizeof ask) (void)!::write(fd, reply.data(), reply.size());
      ::close(fd);
    }
  }
  std::string path_;
  int listener_ = -1;
};

void sidecars(const fuzz_support::Scratch& s, std::string_view rest) {
  const std::string& socket = InfoHost::get().path();
  const std::string dir = s.file("dod");
  ::mkdir(dir.c_str(), 0700);
  ::mkdir((dir + "/state").c_str(), 0700);
  const std::string state = dir + "/state/s1.g1";
  require(::mkdir(state.c_str(), 0700) == 0, "state directory");
  const auto p = parts(rest);
  const std::string_view names[] = {"kel-title", "kel-cwd", "kel-fg", "kel-title-restored", "kel-labels"};
  for (std::size_t i = 0; i < p.size() && i < std::size(names); ++i) fuzz_support::writeFile(state + "/" + std::string(names[i]), p[i]);
  auto row = kel::session_liveness::reportSlotSocket(s.path(), "s1.g1", socket, kel::session_liveness::kProbeConfig);
  if (!row) return;
  for (const auto* text : {&row->title, &row->observed_cwd, &row->foreground, &row->restored_title, &row->labels}) {
    if (*text) require(!(*text)->empty(), "a sidecar text is not empty");
  }
  if (row->labels) {
    const char first = row->labels->front(), last = row->labels->back();
    require(first != '\n' && first != '\r' && last != '\n' && last != '\r', "labels without line ends at their edges");
  }
}

void compaction(const fuzz_support::Scratch& s, std::string_view rest) {
  namespace epoch = kel::epoch;
  const auto p = parts(rest);
  const std::string_view names[] = {epoch::kCompactionIntent, epoch::kSegmentIndex, epoch::kActiveJournal,
                                    epoch::kLedger};
  for (std::size_t i = 0; i < p.size() && i < std::size(names); ++i) fuzz_support::writeFile(s.file(std::string(names[i])), p[i]);
  if (!p.empty()) {
    if (auto intent = epoch::parseCompactionIntent(p[0])) {
      for (std::size_t i = 0; i < intent->planned.size() && 4 + i < p.size(); ++i) {
        fuzz_support::writeFile(s.file(intent->planned[i].file_name), p[4 + i]);
      }
    }
  }
  auto lock = epoch::JournalLock::take(s.path(), true);
  require(lock.has_value(), "the journal's lock in the scratch directory");
  const std::string intent_path = s.file(std::string(epoch::kCompactionIntent));
  auto recovered = epoch::recoverCompactionLocked(s.path(), s.file(std::string(epoch::kActiveJournal)));
  if (recovered) require(::access(intent_path.c_str(), F_OK) != 0, "a recovered compaction leaves no intent behind");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  const auto& s = fuzz_support::Scratch::get();
  s.clear();
  const std::string_view rest = fuzz_support::text(data + 1, size - 1);
  if (data[0] == 250) {
    sidecars(s, rest);
    return 0;
  }
  if (data[0] == 251) {
    compaction(s, rest);
    return 0;
  }
  if (data[0] == 252) {
    // A process environment looked at for a shell's surviving workload.
    const bool named = kel::session_liveness::environNamesShellOfHome(rest, "s1.g1", "/h", "/h/");
    if (named) require(rest.find(std::string_view("DOD_SESSION=s1.g1")) != std::string_view::npos, "named by its word");
    return 0;
  }
  switch (data[0] % 5) {
    case 0: pidRegistration(s, rest); break;
    case 1: journal(s, rest); break;
    case 2: beliefs(s, rest); break;
    case 3: resume(rest); break;
    default:
      fuzz_support::writeFile(s.file("journal.jsonl"), rest);
      (void)kel::epoch::scanJournalFile(s.file("journal.jsonl"));
      break;
  }
  return 0;
}
