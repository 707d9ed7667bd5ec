// fuzz_seeds DIR: writes the generated seeds of the fuzz corpora under
// DIR/<target>/ — valid files of the persisted formats as this build writes
// them (snapshot streams with scrollback, a persisted-scrollback generation,
// birth ledger frames, journal lines and session-state documents), and what
// kel's processes say to each other as they say it (the births and state
// answers of a shell's agent binding, a remote host's kill refusals, the SSH
// owner service's hold requests for a host that is up). The seeds are
// committed; run it again when a format changes:
//   build/debug/tools/fuzz_seeds fuzz/corpus
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_binding.h"
#include "cli/kill_verb.h"
#include "datastruct/allocator.h"
#include "rpc/rpc_wire.h"
#include "ssh/ssh_owner_client.h"
#include "ssh/ssh_owner_wire.h"
#include "state/birth_ledger.h"
#include "state/epoch.h"
#include "state/session_state.h"
#include "terminal/snapshot/envelope.h"
#include "terminal/snapshot/io.h"
#include "terminal/snapshot/record.h"
#include "terminal/protocols/stream_terminal.h"
#include "terminal/model/terminal.h"
#include "termio/persisted_scrollback.h"

namespace {

namespace fs = std::filesystem;
namespace ps = kel::termio::persisted_scrollback;
namespace record = kel::terminal::snapshot::record;
using Bytes = std::vector<std::uint8_t>;

std::string root;

void put(std::string_view target, std::string_view name, std::string_view prefix, std::string_view bytes) {
  const fs::path dir = fs::path(root) / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(prefix.data(), static_cast<std::streamsize>(prefix.size()));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "fuzz_seeds: cannot write %s/%s\n", dir.c_str(), std::string(name).c_str());
    std::exit(1);
  }
}
std::string_view view(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

void need(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_seeds: %s failed\n", what);
    std::exit(1);
  }
}

// A small terminal that has scrolled several pages into its scrollback, with
// styles, a hyperlink, wide characters and a kitty image. The narrow shape
// holds the same kinds of cells in a page of a few rows: its records are a
// few hundred bytes, so a fuzzer runs them many times faster than the full
// pages while reaching the same decoder paths.
struct Shape {
  std::string_view name_prefix;
  std::uint16_t cols;
  std::uint16_t rows;
  int lines;
};
constexpr Shape kFull{"", 120, 6, 700};
constexpr Shape kNarrow{"small_", 16, 3, 8};

std::unique_ptr<kel::terminal::Terminal> busyTerminal(bool alternate, const Shape& shape) {
  kel::terminal::Terminal::Options o;
  o.cols = shape.cols;
  o.rows = shape.rows;
  o.max_scrollback_bytes = 1'000'000;
  auto t = kel::terminal::Terminal::init(o);
  need(t.has_value(), "terminal");
  kel::terminal::stream::Options so;
  so.allocator = &kel::datastruct::heapAllocator();
  kel::terminal::stream_terminal::TerminalStream s(so, **t);
  std::string text;
  for (int i = 0; i < shape.lines; ++i) {
    text += "\033[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + " \033[1;4mbold\033[m 漢字\r\n";
  }
  // A letter with a combining accent: a cell with grapheme bytes.
  if (shape.lines < kFull.lines) text += "e\xcc\x81\033[7mx\033[m\r\n";
  text += "\033]8;id=x;https://example.com/\033\\link\033]8;;\033\\\r\n";
  text += "\033_Ga=T,f=32,s=2,v=2,i=5,q=2;AAAAAAAAAAAAAAAAAAAAAA==\033\\";
  text += "\033]2;the title\007\033]7;file://host/home/u\007";
  if (alternate) text += "\033[?1049h\033[2;3Hfull screen\033[6;1Hstatus";
  s.nextSlice(std::string_view(text));
  return std::move(*t);
}

struct Generation {
  Bytes ready;
  Bytes history;
  std::size_t pages = 0;
};

Generation capture(const kel::terminal::Terminal& t) {
  Generation g;
  auto frozen = ps::freezeReadyWithLimit(t, ps::kReadyLimit);
  need(frozen.has_value(), "freeze");
  ps::VerifyFailure failure;
  auto ready = ps::encodeFrozenReady(*frozen, &failure);
  need(ready.has_value(), "encode ready");
  g.ready = std::move(*ready);
  const auto& primary = *t.screens.get(kel::terminal::ScreenSet::Key::primary);
  auto pages = ps::freezeNewestHistoryPages(ps::newestHistoryPage(primary), ps::countHistoryPages(primary));
  need(pages.has_value(), "freeze history");
  auto h = ps::encodeFrozenHistoryUpToLimit(*pages, ps::kDataCap, &failure);
  need(h.has_value(), "encode history");
  g.history = std::move(h->bytes);
  g.pages = h->pages;
  return g;
}

// The payload of the first record with `tag` in a snapshot stream.
std::string payloadOf(const Bytes& stream, record::Tag tag) {
  for (std::size_t off = kel::terminal::snapshot::envelope::kLen; off + record::kHeaderLen <= stream.size();) {
    const auto t = static_cast<std::uint16_t>(stream[off] | stream[off + 1] << 8);
    const std::uint32_t len = std::uint32_t{stream[off + 2]} | std::uint32_t{stream[off + 3]} << 8 |
                              std::uint32_t{stream[off + 4]} << 16 | std::uint32_t{stream[off + 5]} << 24;
    if (t == static_cast<std::uint16_t>(tag)) return std::string(view(stream).substr(off + record::kHeaderLen, len));
    off += record::kHeaderLen + len;
  }
  need(false, "record in the stream");
  return {};
}

// Little-endian payload bytes.
struct Le {
  std::vector<std::uint8_t> b;
  Le& u8(std::uint8_t v) { b.push_back(v); return *this; }
  Le& u16(std::uint16_t v) { for (int i = 0; i < 2; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i))); return *this; }
  Le& u32(std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i))); return *this; }
  Le& u64(std::uint64_t v) { for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i))); return *this; }
};

Bytes framed(std::uint16_t tag, const Le& payload) {
  Bytes out;
  kel::terminal::snapshot::io::VectorWriter w(out);
  record::Writer writer(w);
  writer.beginRaw(tag);
  need(writer.writer().write(payload.b).has_value() && writer.finish().has_value(), "frame record");
  return out;
}

// The kitty image records this system's writers never emit, written by
// hand: a storage record with one 2x2 RGBA image and one pin placement after
// the primary screen's page records (in front of the continuation: a record
// between the screen record and its pages is refused as the wrong tag), and
// the image's payload record in front of the history. The decoders must take
// them (or drop what the store refuses).
void withKittyImage(Bytes& ready, Bytes& history) {
  Le storage;
  storage.u16(0).u32(6).u32(1).u32(1).u32(1).u8(0);
  storage.u32(5).u32(0).u32(2).u32(2).u8(1).u8(0).u64(16).u8(0);
  storage.u32(5).u8(0).u32(1).u8(0).u16(0).u16(1).u16(2);
  for (int i = 0; i < 8; ++i) storage.u32(i < 6 ? 0 : 1);
  storage.u32(0);
  Le payload;
  payload.u16(0).u32(5).u32(1).u64(16);
  for (int i = 0; i < 16; ++i) payload.u8(static_cast<std::uint8_t>(0x40 + i));

  const Bytes srec = framed(static_cast<std::uint16_t>(record::Tag::kitty_image_storage), storage);
  for (std::size_t off = kel::terminal::snapshot::envelope::kLen; off + record::kHeaderLen <= ready.size();) {
    const auto t = static_cast<std::uint16_t>(ready[off] | ready[off + 1] << 8);
    const std::uint32_t len = std::uint32_t{ready[off + 2]} | std::uint32_t{ready[off + 3]} << 8 |
                              std::uint32_t{ready[off + 4]} << 16 | std::uint32_t{ready[off + 5]} << 24;
    if (t == static_cast<std::uint16_t>(record::Tag::continuation)) {
      ready.insert(ready.begin() + static_cast<std::ptrdiff_t>(off), srec.begin(), srec.end());
      break;
    }
    off += record::kHeaderLen + len;
  }
  const Bytes prec = framed(static_cast<std::uint16_t>(record::Tag::kitty_image_payload), payload);
  history.insert(history.begin(), prec.begin(), prec.end());
}

void snapshots(const Shape& shape) {
  for (bool alternate : {false, true}) {
    auto t = busyTerminal(alternate, shape);
    Generation g = capture(*t);
    const std::string name = std::string(shape.name_prefix) + (alternate ? "alternate" : "primary");
    // Mode byte 0: the whole stream; 1: ready then history as a restore reads them.
    Bytes whole = g.ready;
    whole.insert(whole.end(), g.history.begin(), g.history.end());
    put("snapshot_stream", name + "_ready", std::string_view("\0", 1), view(g.ready));
    put("snapshot_stream", name + "_restore", "\x01", view(whole));
    put("snapshot_record", name + "_ready", "", view(g.ready));
    put("snapshot_page", name + "_page", "", payloadOf(g.ready, record::Tag::page));
    if (!alternate && shape.lines == kFull.lines) {
      Bytes ready = g.ready, history = g.history;
      withKittyImage(ready, history);
      Bytes all = ready;
      all.insert(all.end(), history.begin(), history.end());
      put("snapshot_stream", "kitty_image_ready", std::string_view("\0", 1), view(ready));
      put("snapshot_stream", "kitty_image_restore", "\x01", view(all));
      put("snapshot_record", "kitty_image", "", view(all));
    }

    ps::Manifest m;
    m.generation = 3;
    m.timestamp = 1700000000;
    m.cols = t->cols;
    m.rows = t->rows;
    m.ready_size = g.ready.size();
    m.history_size = g.history.size();
    m.history_pages_primary = static_cast<std::uint32_t>(g.pages);
    m.ready_digest = ps::digestBytes(g.ready);
    m.history_digest = ps::digestBytes(g.history);
    const auto enc = m.encode();
    // Options byte: the history cut comes from the top four bits, so the
    // split falls where the ready file ends when possible.
    std::string files(reinterpret_cast<const char*>(enc.data()), enc.size());
    files += view(g.ready);
    files += view(g.history);
    const std::size_t rest = g.ready.size() + g.history.size();
    std::uint8_t best = 0;
    for (std::uint8_t k = 0; k < 16; ++k) {
      if (rest * (k + 1) / 17 <= g.ready.size()) best = k;
    }
    put("persisted_scrollback_files", name + "_generation", std::string(1, static_cast<char>(best << 4 | 1)), files);
  }
}

void birthLedger() {
  namespace bl = kel::birth_ledger;
  std::vector<std::uint8_t> out(bl::kMaxFrame);
  std::vector<bl::Identity> ancestors{{1000, 1}, {2000, 512}};
  bl::Root linux_root{{123456, 4242}, "s3.g7", bl::LinuxFacts{ancestors, true}, bl::Role::shell, {}};
  auto n = bl::encodeRootFrame(bl::Platform::linux, linux_root, out);
  need(n.has_value(), "linux root");
  put("birth_ledger", "linux_root", std::string_view("\0", 1), std::string_view(reinterpret_cast<char*>(out.data()), *n));
}

void journals() {
  namespace ep = kel::epoch;
  kel::watch::ShellMeta meta{"s1.g1", 1700000000000, "/home/u", "bash", 4242, 1};
  auto created = ep::encodeShellCreatedEvent(meta, 1700000000001, std::nullopt);
  need(created.has_value(), "created event");
  const std::string died =
      ep::encodeMirroredDeath(kel::watch::ShellDied{"s1.g1", {}, std::nullopt,
                                                    kel::watch::ExitCode{kel::watch::ExitCode::Kind::signal, 9}},
                              1700000000500, 1);
  const std::string epoch = ep::encodeEpochChangedEvent("boot-b~1", "boot-a~1", 1700000000900);
  const std::string journal = ep::journalLine(1, *created) + ep::journalLine(2, died) + ep::journalLine(3, epoch);
  put("journals", "lines", std::string_view("\0", 1), journal);
  put("journals", "file", "\x01", journal);
  put("journals", "intent", "\x02",
      "{\"phase\":\"publishing\",\"planned\":[\"1:3:events.1.jsonl\"],\"pre_fold\":[]}\n");
}

void stateDocuments() {
  namespace ss = kel::session_state;
  const std::string_view daemon =
      R"({"version":5,"next_shell_durable_id":4,"next_shell_backing_generation":8,"shell_slots":[],)"
      R"("retired_create_request_ids":[],"destructive_operations":[]})";
  auto s = ss::parseStateForPurpose(daemon, ss::ParseDiagnostics::quiet, ss::StateReadPurpose::projection);
  need(s.has_value(), "daemon document");
  auto text = ss::serializeDaemonDoc(*s);
  need(text.has_value(), "serialise daemon document");
  put("state_documents", "daemon", "\x01", *text);
  put("state_documents", "client", "\x02", ss::serializeClientDoc(*s));
  put("state_documents", "json", std::string_view("\0", 1),
      R"({"a":[1,2.5,-3e2,true,false,null],"b":{"c":"\u00e9\udcff"},"d":""})");
}

// The births a daemon hands a shell's agent binding with a forwarded agent
// (bare and restored from a predecessor), and the state answer of a binding
// whose start refused the agent, as the binding writes it for a client's
// version 3 query.
void agentSeeds() {
  namespace ab = kel::agent_binding;
  ab::Birth forwarded{.standing = ab::Standing::allowed, .agent_forwarded = true};
  put("agent_decoders", "birth_forwarded", std::string_view("\0", 1), ab::encodeBirth(forwarded));
  forwarded.restored_from = "s1.g1";
  put("agent_decoders", "birth_forwarded_restored", std::string_view("\0", 1), ab::encodeBirth(forwarded));

  char home[] = "/tmp/kel-fuzz-seeds-XXXXXX";
  need(::mkdtemp(home) != nullptr, "scratch home");
  const std::string path = std::string(home) + "/agent.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  need(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0,
       "agent listener");
  std::string answer;
  {
    ab::Binding b(fd, home, "s1.g2", path, ab::Birth{.standing = ab::Standing::allowed, .agent_refused = true});
    answer = b.stateResponse(R"({"version":3,"authority":"home-and-grant-v1"})", 1);
  }
  need(answer.find(R"("start_refused":true)") != std::string::npos, "a refused start's state answer");
  // The scratch home's name is drawn afresh each run: a home of a fixed
  // name in its place keeps the seed the same from run to run.
  for (std::size_t at; (at = answer.find(home)) != std::string::npos;)
    answer.replace(at, std::strlen(home), "/home/u/.kel");
  put("agent_decoders", "answer_start_refused", "\x02", answer);
  std::filesystem::remove_all(home);
}

// The refusals of a kill that a remote host prints, each as its stderr line,
// whose pid, pids and count fields the relay rewrites for this host.
void killRefusals() {
  namespace kv = kel::kill_verb;
  using Limit = kv::ProcessLimit;
  const std::string shell = "s1.g2", retry = "<host>/s1.g2";
  const std::string lines[] = {
      kv::probeUnansweredSentence(shell, {"its session host", 4242, 1000, 7, true}, retry),
      kv::probeUnansweredSentence(shell, {"its session host", std::nullopt, 1000, 1, false}, retry),
      kv::relayedNotDeliveredSentence(shell, retry, 4242),
      kv::daemonAliveSentence(shell, "4242", retry),
      kv::workloadRunsSentence(shell, {4242}, 4240, retry),
      kv::workloadRunsSentence(shell, {4242, 4243, 4250}, std::nullopt, retry),
      kv::proofOverBudgetSentence(shell, {4242}, retry),
      kv::proofOverBudgetSentence(shell, {4250, 4242, 4243}, retry),
      kv::processLimitSentence(shell, Limit::children, 4242, 4300, retry),
      kv::processLimitSentence(shell, Limit::threads, 4242, 12, retry),
      kv::processLimitSentence(shell, Limit::processes, 4242, 1234567, retry),
      kv::processLimitSentence(shell, Limit::adopted, 4242, 5000, retry),
  };
  int n = 0;
  for (const auto& line : lines) {
    put("remote_verbs", "kill_refusal_" + std::to_string(++n), "\x01", "kel: " + line + "\n");
  }
}

// The SSH owner service's requests for a host that is up (its fuzz target's
// stand-in ssh), as a client writes them, with the values only a run knows
// left as the marks the target puts them in for ("$context", "$digest",
// "$hex", "$barrier", "$intent", "$deadline", "$epoch", "$host"): a master
// acquired and held for a shell, looked at, ended under its hold, acquired
// again and the hold regained; and holds refused, sent again and moved to
// another home, and one lost with its master asked back while no master
// stands. Each ends with the master retired, so no idle retirement or look
// is left for a timer to run.
void ownerHoldSeeds() {
  namespace wire = kel::ssh_owner_wire;
  namespace oc = kel::ssh_owner_client;
  const kel::ssh::Digest none{};
  std::string none_json;
  wire::appendDigest(none_json, none);
  // A quoted run of 64 zeros, built in place (g++ 12 at -O2 misreads the
  // concatenation's bounds).
  std::string none_hex(66, '0');
  none_hex.front() = none_hex.back() = '"';
  std::string context_json;
  wire::appendContext(context_json, wire::Context{});
  const auto mark = [](std::string doc, std::string_view written, std::string_view as) {
    const auto at = doc.find(written);
    need(at != std::string::npos, "a seed's mark");
    return doc.replace(at, written.size(), as);
  };
  const auto frame = [](std::uint8_t method, std::string_view doc) {
    const auto h = kel::rpc_wire::encodeHeader(method, static_cast<std::uint32_t>(doc.size()));
    return std::string(reinterpret_cast<const char*>(h.data()), h.size()) + std::string(doc);
  };
  constexpr std::uint8_t kAcquire = 200, kDisconnect = 202, kInspect = 203;
  constexpr auto kHold = static_cast<std::uint8_t>(kel::rpc_wire::MethodId::ssh_owner_hold);
  std::uint64_t id = 0;
  const auto acquire = [&] {
    wire::Request r;
    r.request_id = ++id;
    r.context = wire::Context{};
    r.expected = wire::Inspection{};
    std::string expected;
    wire::appendInspection(expected, *r.expected);
    std::string marked = mark(expected, none_json, "\"$digest\"");
    marked = mark(marked, "\"epoch\":0", "\"epoch\":\"$epoch\"");
    marked = mark(marked, "\"barrier\":0", "\"barrier\":\"$barrier\"");
    return frame(kAcquire, mark(mark(wire::jsonStringify(r), context_json, "\"$context\""), expected, marked));
  };
  const auto inspect = [&] {
    wire::Request r;
    r.request_id = ++id;
    r.context = wire::Context{};
    return frame(kInspect, mark(wire::jsonStringify(r), context_json, "\"$context\""));
  };
  const auto retire = [&] {
    wire::Request r;
    r.request_id = ++id;
    r.retire_intent = wire::RetireIntent{};
    std::string doc = mark(wire::jsonStringify(r), "\"intent\":" + none_json, "\"intent\":\"$intent\"");
    return frame(kDisconnect, mark(doc, "\"deadline_ms\":0", "\"deadline_ms\":\"$deadline\""));
  };
  const auto hold = [&](const std::string& members) {
    return frame(kHold, mark(oc::requestDocument(++id, members), none_hex, "\"$hex\""));
  };
  const auto release = [&] { return frame(kHold, oc::requestDocument(++id, oc::releaseHoldMembers("$host", "s1"))); };
  const std::string home = "~/.kel", table_none("\0\0", 2);

  // One frame after the other, so that the request ids count up.
  const auto seed = [&](std::string_view name, std::initializer_list<std::function<std::string()>> frames) {
    id = 0;
    std::string bytes;
    for (const auto& f : frames) bytes += f();
    put("ssh_owner_service", name, table_none, bytes);
  };
  const auto members = [&](std::string m) { return [&hold, m] { return hold(m); }; };
  seed("hold_lost_with_its_master_and_regained",
       {acquire, members(oc::deployedHomeMembers(none, home)), members(oc::holdMembers(none, "s1.g1", home)),
        inspect, retire, acquire, members(oc::regainHoldMembers(none, "s1", home)), retire, release});
  seed("hold_refused_sent_again_and_moved",
       {acquire, members(oc::holdMembers(none, "s1.g1", home)), members(oc::deployedHomeMembers(none, home)),
        members(oc::deployedHomeMembers(none, "~/.kel-2")), members(oc::holdMembers(none, "s1.g1", home)),
        members(oc::holdMembers(none, "s1.g1", home)), members(oc::holdMembers(none, "s1.g1", "~/.kel-2")),
        members(oc::regainHoldMembers(none, "s1", home)), retire,
        members(oc::regainHoldMembers(none, "s1", "~/.kel-2")), release});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  root = argv[1];
  snapshots(kFull);
  snapshots(kNarrow);
  birthLedger();
  journals();
  stateDocuments();
  agentSeeds();
  killRefusals();
  ownerHoldSeeds();
  return 0;
}
