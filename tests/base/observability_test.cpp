#include "base/observability.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::log {
namespace observability_test {

using namespace phase_timer;
using nlohmann::ordered_json;
using test::StderrCapture;

std::string jsonString(std::string_view text) {
  char storage[64];
  LineBuffer out(storage);
  writeJsonString(out, text);
  return std::string(out.view());
}

std::string eventLine(const Event& e) {
  char storage[1024];
  LineBuffer out(storage);
  writeEvent(out, std::nullopt, e);
  return std::string(out.view());
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> keys(const ordered_json& obj) {
  std::vector<std::string> k;
  for (auto it = obj.begin(); it != obj.end(); ++it) k.push_back(it.key());
  return k;
}

TEST(JsonString, Escaping) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string_view("\x00\x01\x08\x0c\x1f", 5), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\""},
      {"\x7f\xc3\xa9\xff", "\"\x7f\xc3\xa9\xff\""},  // unchanged, no UTF-8 check
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.in;

  // The body form has no quotes and escapes the same way (the transition
  // log writes its hosts with it).
  char storage[64];
  LineBuffer out(storage);
  writeJsonStringBody(out, "h\"\x01");
  EXPECT_EQ(out.view(), "h\\\"\\u0001");
}

// Every variant's line parses back as JSON with the members in order.
TEST(EventLine, EveryVariantIsValidJsonInMemberOrder) {
  recovery_log::Identity id{7, std::nullopt};
  const std::string host = "h\"\x01";  // quote and a control byte
  struct Case {
    Event event;
    std::vector<std::string> data_keys;  // empty: no "data" member expected
    std::string_view type;
  };
  PhaseData only_verify;
  only_verify.verify_ms = 12;
  std::vector<Case> cases = {
      {PhaseStart{-5, Phase::rtt_probe}, {}, "phase_start"},
      {PhaseEnd{10, 3, std::nullopt, Phase::rtt_probe, Outcome::ok}, {}, "phase_end"},
      {MasterGraceSkip{1, host, 9}, {"host", "age_ms"}, "master_grace_skip"},
      {AgentSelect{1, std::nullopt, "disabled", 0, 2, 3, AgentSelectSource::none, std::nullopt,
                   agent_report::EnvVerdict::unset},
       {"source", "identities", "path", "reason", "substituted_for", "env_verdict", "candidates_probed",
        "duration_ms"},
       "agent_select"},
      {RecoveryIdempotencyCheck{id, 1, "pre", 2, true}, {"session_prefix", "daemon_orphan_count", "adopted"},
       "recovery_idempotency_check"},
      {ShellAlloc{1, "p", "/d", std::nullopt, "s1", 4, 5, 6, 7},
       {"shell_prefix", "fresh_start_dir", "fresh_cmd_len", "live_orphan_count", "occupied_count",
        "matched_orphan", "selected_name", "selected_index"},
       "shell_alloc"},
      {CliExitOrphanTeardown{id, 1, "pre", 3, OrphanTeardownOutcome::no_orphan},
       {"session_prefix", "killed_count", "teardown_outcome"},
       "cli_exit_orphan_teardown"},
      {StartReservationRelease{1, "slug", "s1.g2", std::nullopt, StartReservationReleaseOutcome::left_to_sweep},
       {"slug", "backing_id", "outcome", "err_msg"},
       "start_reservation_release"},
      {TunnelStarted{1, host, -1, 65535, TunnelOwner::control_master},
       {"kind", "local_port", "pid", "host", "owner"},
       "tunnel_started"},
      {TunnelDied{1, "signal-9", host, 12, 80, TunnelOwner::child},
       {"kind", "local_port", "pid", "exit_status", "host", "owner"},
       "tunnel_died"},
      {TunnelRecovered{1, host, 80, TunnelOwner::child, 2},
       {"kind", "local_port", "host", "owner", "recovery_attempt"},
       "tunnel_recovered"},
      {TunnelRebuildAttempt{1, 80, 3}, {"kind", "local_port", "attempt"}, "tunnel_rebuild_attempt"},
      {ProbeMasterTimeout{1, host, 500, ProbeMasterStage::session_probe, ProbeMasterKilledSignal::kill},
       {"host", "stage", "elapsed_ms", "killed_signal"},
       "probe_master_timeout"},
      {RecoveryCoalesced{id, 1, host, 2, 30, RecoveryCoalescedOutcome::timeout},
       {"host", "waiters", "wait_ms", "in_flight_outcome"},
       "recovery_coalesced"},
      {WindowCloseDeferred{1, 44, 2}, {"session_id", "queue_depth"}, "window_close_deferred"},
      {ProjectSlugCanonicalized{1, "~/p", "/home/u/p", "p", ProjectSlugCanonicalSource::local_fallback},
       {"raw", "canonical", "slug", "source"},
       "project_slug_canonicalized"},
      {SlugMigrationCandidate{1, "a", "b", "/r", "moved"},
       {"old_slug", "new_slug", "raw_project_root", "reason"},
       "slug_migration_candidate"},
  };
  ASSERT_EQ(cases.size(), std::variant_size_v<Event>);
  for (const auto& c : cases) {
    std::string line = eventLine(c.event);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find(' '), std::string::npos) << line;  // texts here hold no spaces
    auto j = ordered_json::parse(line);
    EXPECT_EQ(j["type"], c.type);
    EXPECT_TRUE(j["session_id"].is_null());
    auto k = keys(j);
    if (c.type == "phase_start") {
      EXPECT_EQ(k, (std::vector<std::string>{"type", "session_id", "name", "ts_ms"}));
      EXPECT_EQ(j["ts_ms"], -5);
    } else if (c.type == "phase_end") {
      EXPECT_EQ(k, (std::vector<std::string>{"type", "session_id", "name", "ts_ms", "duration_ms", "outcome"}));
    } else {
      EXPECT_EQ(k, (std::vector<std::string>{"type", "session_id", "ts_ms", "data"})) << line;
      EXPECT_EQ(keys(j["data"]), c.data_keys) << line;
      EXPECT_EQ(line.substr(line.size() - 3), "}}\n");
    }
    if (j["data"].contains("host")) {
      EXPECT_EQ(j["data"]["host"], host);
      EXPECT_NE(line.find("h\\\"\\u0001"), std::string::npos);
    }
  }
  auto tunnel = ordered_json::parse(eventLine(cases[8].event));
  EXPECT_EQ(tunnel["data"]["kind"], "rpc");
  EXPECT_EQ(tunnel["data"]["pid"], -1);
  EXPECT_EQ(tunnel["data"]["owner"], "control_master");
}

// A line longer than the stack buffer is still one whole line.
TEST(EventLine, LongTextsSpillButStayOneLine) {
  std::string host(3000, 'h');
  host[1500] = '\x02';
  std::string line = eventLine(MasterGraceSkip{1, host, 2});
  EXPECT_GT(line.size(), 3000u);
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(ordered_json::parse(line)["data"]["host"], host);
}

TEST(EventLine, PhaseEndData) {
  PhaseData verify;
  verify.verify_ms = 12;
  PhaseData all;
  all.reason = "r";
  all.err_msg = "Timeout";
  all.measured_exec_ms = 1;
  all.verify_ms = 2;
  all.rpc_read_ms = 3;
  all.daemon_ensure_ms = 4;
  all.connect_attempts = 5;
  EXPECT_EQ(eventLine(PhaseEnd{9, 1, verify, Phase::binary_deploy, Outcome::fail}),
            "{\"type\":\"phase_end\",\"session_id\":null,\"name\":\"binary_deploy\",\"ts_ms\":9,"
            "\"duration_ms\":1,\"outcome\":\"fail\",\"data\":{\"verify_ms\":12}}\n");
  EXPECT_EQ(eventLine(PhaseEnd{9, 1, PhaseData{}, Phase::binary_deploy, Outcome::skipped}),
            "{\"type\":\"phase_end\",\"session_id\":null,\"name\":\"binary_deploy\",\"ts_ms\":9,"
            "\"duration_ms\":1,\"outcome\":\"skipped\",\"data\":{}}\n");
  EXPECT_EQ(eventLine(PhaseEnd{9, 1, std::nullopt, Phase::binary_deploy, Outcome::ok}),
            "{\"type\":\"phase_end\",\"session_id\":null,\"name\":\"binary_deploy\",\"ts_ms\":9,"
            "\"duration_ms\":1,\"outcome\":\"ok\"}\n");
  auto j = ordered_json::parse(eventLine(PhaseEnd{9, 1, all, Phase::workspace_load, Outcome::fail}));
  EXPECT_EQ(keys(j["data"]), (std::vector<std::string>{"reason", "err_msg", "measured_exec_ms", "verify_ms",
                                                       "rpc_read_ms", "daemon_ensure_ms", "connect_attempts"}));
}

ResolvedConfig sampleConfig() {
  ResolvedConfig c;
  c.ensure = {Backend::ssh_fork, {}};
  c.forward = {Backend::libssh2, {SourceTag::Kind::global, ""}};
  c.deploy = {Backend::local, {SourceTag::Kind::host_exact, "box"}};
  c.attach = {Backend::ssh_fork, {SourceTag::Kind::host_glob, "*.lan"}};
  c.rpc = {RpcTransport::quic, {SourceTag::Kind::env, "KEL_RPC_TRANSPORT"}};
  c.verify_ms = {1500, {}};
  c.rpc_read_ms = {60000, {}};
  c.daemon_ensure_ms = {20000, {}};
  c.adaptive = {true, {}};
  c.rtt_multiplier = {1.5f, {SourceTag::Kind::cli_flag, "--rtt-multiplier"}};
  c.progress_stream = {false, {SourceTag::Kind::tty_default, ""}};
  c.log_format = {LogFormat::json, {}};
  return c;
}

std::unique_ptr<ObservabilityStream> makeStream(ObservabilityStream::InitOptions o) {
  auto s = ObservabilityStream::init(o);
  EXPECT_TRUE(s.has_value());
  return s ? std::move(*s) : nullptr;
}

TEST(ResolvedConfig, BothEventsParseWithTheirFixedShape) {
  StderrCapture cap;
  auto s = makeStream({.log_sink = LogSink::stderr_});
  auto c = sampleConfig();
  s->emitResolvedConfigVerbose(77, c, "box");
  const std::string object = R"({"host":"bo\"x\u0001","backend":{"forward":{"value":"libssh2","source":"global"}},)"
                             R"("measured_exec_ms":null})";
  s->emitResolvedConfig(78, object);
  s->emitResolvedConfig(79, R"({"host":"box","measured_exec_ms":250})");
  auto lines = splitLines(cap.text());
  ASSERT_EQ(lines.size(), 3u);

  auto v = ordered_json::parse(lines[0]);
  EXPECT_EQ(keys(v), (std::vector<std::string>{"type", "session_id", "ts_ms", "fields"}));
  EXPECT_EQ(v["type"], "resolved_config_verbose");
  const std::vector<std::string> order = {
      "backend.ensure",      "backend.forward",          "backend.deploy",    "backend.attach",
      "backend.rpc",         "timeouts.verify_ms",       "timeouts.rpc_read_ms", "timeouts.daemon_ensure_ms",
      "timeouts.adaptive",   "timeouts.rtt_multiplier",  "ui.progress_stream", "ui.log_format"};
  ASSERT_EQ(v["fields"].size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(v["fields"][i]["key"], order[i]);
    EXPECT_EQ(keys(v["fields"][i]), (std::vector<std::string>{"key", "value", "source"}));
  }
  EXPECT_EQ(v["fields"][0]["value"], "ssh-fork");
  EXPECT_EQ(v["fields"][0]["source"], "default");
  EXPECT_EQ(v["fields"][2]["source"], "host_exact \"box\"");
  EXPECT_EQ(v["fields"][3]["source"], "host_glob \"*.lan\"");
  EXPECT_EQ(v["fields"][4]["value"], "quic");
  EXPECT_EQ(v["fields"][4]["source"], "env KEL_RPC_TRANSPORT");
  EXPECT_EQ(v["fields"][5]["value"], 1500);
  EXPECT_EQ(v["fields"][8]["value"], true);
  EXPECT_EQ(v["fields"][9]["value"], 1.5);
  EXPECT_EQ(v["fields"][9]["source"], "cli_flag --rtt-multiplier");
  EXPECT_EQ(v["fields"][10]["source"], "tty_default");
  EXPECT_EQ(v["fields"][11]["value"], "json");
  EXPECT_EQ(lines[0].substr(lines[0].size() - 2), "]}");

  auto r = ordered_json::parse(lines[1]);
  EXPECT_EQ(keys(r), (std::vector<std::string>{"type", "session_id", "ts_ms", "config"}));
  // The settings' own object, carried whole.
  EXPECT_EQ(r["config"], ordered_json::parse(object));
  EXPECT_EQ(r["config"]["host"], "bo\"x\x01");
  EXPECT_EQ(r["config"]["backend"]["forward"]["value"], "libssh2");
  EXPECT_EQ(r["config"]["backend"]["forward"]["source"], "global");
  EXPECT_TRUE(r["config"]["measured_exec_ms"].is_null());
  EXPECT_EQ(lines[1].substr(lines[1].size() - 2), "}}");
  EXPECT_EQ(ordered_json::parse(lines[2])["config"]["measured_exec_ms"], 250);
}

TEST(Stream, SessionOptions) {
  auto c = sampleConfig();
  c.progress_stream.value = true;
  auto file = ObservabilityStream::sessionOptions("/x.ndjson", c, progress::Mode::tty, nullptr);
  EXPECT_EQ(file.log_sink, LogSink::file);
  EXPECT_TRUE(file.progress_enabled);
  EXPECT_EQ(file.progress_mode, progress::Mode::tty);
  EXPECT_FALSE(file.session_id);
  auto json = ObservabilityStream::sessionOptions(std::nullopt, c, progress::Mode::plain, nullptr);
  EXPECT_EQ(json.log_sink, LogSink::stderr_);
  EXPECT_FALSE(json.progress_enabled);
  c.log_format.value = LogFormat::text;
  auto text = ObservabilityStream::sessionOptions(std::nullopt, c, progress::Mode::plain, nullptr);
  EXPECT_EQ(text.log_sink, LogSink::none);
  EXPECT_TRUE(text.progress_enabled);
}

// Emits one of each typical event through a phase log.
void emitSome(PhaseLog& log) {
  ASSERT_TRUE(log.start(Phase::ssh_master_establish));
  ASSERT_TRUE(log.endOk(Phase::ssh_master_establish));
  ASSERT_TRUE(log.emitTunnelStarted("box", 10, 9000, TunnelOwner::child));
}

TEST(Stream, SinksRouteLines) {
  test::TempDir dir;
  {
    // none, progress off: nothing at all.
    StderrCapture cap;
    auto log = PhaseLog::init();
    auto s = makeStream({.log_sink = LogSink::none});
    s->installOn(*log);
    emitSome(*log);
    s->detachFrom(*log);
    EXPECT_EQ(cap.text(), "");
  }
  {
    // stderr: pure NDJSON even when progress was asked for.
    StderrCapture cap;
    auto log = PhaseLog::init();
    auto s = makeStream({.progress_enabled = true, .log_sink = LogSink::stderr_});
    EXPECT_FALSE(s->progressEnabled());
    s->installOn(*log);
    emitSome(*log);
    s->detachFrom(*log);
    ASSERT_TRUE(log->emitTunnelStarted("after-detach", 1, 1, TunnelOwner::child));
    auto lines = splitLines(cap.text());
    ASSERT_EQ(lines.size(), 3u) << cap.text();
    for (const auto& l : lines) EXPECT_TRUE(ordered_json::accept(l)) << l;
  }
  {
    // file: lines in the file, progress lines on stderr.
    StderrCapture cap;
    std::string path = dir.file("events.ndjson");
    test::writeFile(path, "stale content that must go\n");
    auto log = PhaseLog::init();
    auto s = makeStream({.log_path = path, .progress_enabled = true, .log_sink = LogSink::file});
    EXPECT_EQ(test::readFile(path), "");  // truncated on creation
    s->installOn(*log);
    emitSome(*log);
    s->detachFrom(*log);
    s.reset();
    auto lines = splitLines(test::readFile(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(ordered_json::parse(lines[0])["type"], "phase_start");
    EXPECT_EQ(ordered_json::parse(lines[2])["data"]["local_port"], 9000);
    auto progress = splitLines(cap.text());
    ASSERT_EQ(progress.size(), 2u) << cap.text();
    EXPECT_EQ(progress[0].rfind("phase ssh_master_establish ok ", 0), 0u);
    EXPECT_EQ(progress[1], "[kel-tunnel] STARTED kind=rpc port=9000 pid=10 owner=child host=box");
  }
  EXPECT_EQ(ObservabilityStream::init({.log_path = dir.file("missing/dir/x")}).error(), Error::FileNotFound);
}

// Two processes appending to one log file never overwrite each other's lines.
TEST(Stream, TwoWritersShareOneFile) {
  test::TempDir dir;
  std::string path = dir.file("shared.ndjson");
  constexpr int kPerWriter = 300;
  auto first = makeStream({.log_path = path, .log_sink = LogSink::file});
  auto second = makeStream({.log_path = path, .log_sink = LogSink::file});
  pid_t pids[2];
  ObservabilityStream* streams[2] = {first.get(), second.get()};
  for (int w = 0; w < 2; ++w) {
    pids[w] = ::fork();
    ASSERT_GE(pids[w], 0);
    if (pids[w] == 0) {
      auto log = PhaseLog::init();
      streams[w]->installOn(*log);
      std::string host = "writer-" + std::to_string(w) + "-" + std::string(200, 'x');
      for (int i = 0; i < kPerWriter; ++i) {
        if (!log->emitMasterGraceSkip(host, static_cast<std::uint32_t>(i))) ::_exit(2);
      }
      ::_exit(0);
    }
  }
  for (pid_t p : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto lines = splitLines(test::readFile(path));
  ASSERT_EQ(lines.size(), 2u * kPerWriter);
  std::set<std::pair<std::string, int>> seen;
  for (const auto& l : lines) {
    auto j = ordered_json::parse(l);
    seen.emplace(j["data"]["host"].get<std::string>().substr(0, 8), j["data"]["age_ms"].get<int>());
  }
  EXPECT_EQ(seen.size(), 2u * kPerWriter);
}

// ---- progress lines ----------------------------------------------------------------

std::string progressLine(ObservabilityStream& s, const Event& e) {
  char storage[512];
  LineBuffer out(storage);
  s.writeProgress(out, e);
  return std::string(out.view());
}

TEST(Progress, LinesPerEvent) {
  auto plain = makeStream({.progress_enabled = true, .progress_mode = progress::Mode::plain});
  auto tty = makeStream({.progress_enabled = true, .progress_mode = progress::Mode::tty});
  auto off = makeStream({.progress_enabled = false});
  recovery_log::Identity keyed{1, 0x10};
  struct Case {
    Event event;
    std::string plain;
  };
  const Case cases[] = {
      {PhaseStart{1, Phase::rtt_probe}, ""},
      {PhaseEnd{1, 42, std::nullopt, Phase::rtt_probe, Outcome::ok}, "phase rtt_probe ok 42ms\n"},
      {MasterGraceSkip{1, "box", 7}, "[kel-master] grace-skip host=box age_ms=7\n"},
      {AgentSelect{1, std::nullopt, std::nullopt, 0, 2, 3, AgentSelectSource::env, std::nullopt,
                   agent_report::EnvVerdict::keyed},
       "[kel-session] agent_select source=env identities=0 path=- env=keyed probed=2 duration_ms=3\n"},
      {AgentSelect{1, "/a.sock", "env_empty", 1, 2, 3, AgentSelectSource::well_known,
                   agent_report::Substitution::env_empty, agent_report::EnvVerdict::empty_agent},
       "[kel-session] agent_select source=well_known reason=env_empty substituted_for=env_empty identities=1 "
       "path=/a.sock env=empty_agent probed=2 duration_ms=3\n"},
      {ShellAlloc{1, "pre", "/d", std::nullopt, "s3", 0, 1, 2, 3},
       "[kel-session] shell_alloc prefix=pre live=1 occupied=2 matched=null selected=s3 index=3\n"},
      {StartReservationRelease{1, "slug", "s1.g2", std::nullopt, StartReservationReleaseOutcome::absent},
       "[kel-session] start_reservation_release slug=slug backing=s1.g2 outcome=absent err=-\n"},
      {TunnelStarted{1, "box", 5, 80, TunnelOwner::child},
       "[kel-tunnel] STARTED kind=rpc port=80 pid=5 owner=child host=box\n"},
      {TunnelDied{1, "exit 1\x1b[31m", "box", 5, 80, TunnelOwner::control_master},
       "[kel-tunnel] DIED    kind=rpc port=80 pid=5 owner=control_master exit_status=exit 1\\x1B[31m host=box\n"},
      {TunnelRecovered{1, "box", 80, TunnelOwner::child, 2},
       "[kel-tunnel] RECOVR  kind=rpc port=80 owner=child attempt=2 host=box\n"},
      {TunnelRebuildAttempt{1, 80, 4}, "[kel-tunnel] REBUILD kind=rpc port=80 attempt=4\n"},
      {ProbeMasterTimeout{1, "box", 900, ProbeMasterStage::control_check, ProbeMasterKilledSignal::term},
       "[kel-ssh] probe-master TIMEOUT host=box stage=control_check elapsed_ms=900 killed=term\n"},
      {WindowCloseDeferred{1, 3, 9}, "[kel-session] close-deferred session_id=3 queue_depth=9\n"},
      {ProjectSlugCanonicalized{1, "~/p", "/h/p", "p", ProjectSlugCanonicalSource::resolved_remote},
       "[kel-slug] canonicalized raw=~/p canonical=/h/p slug=p source=resolved_remote\n"},
      {SlugMigrationCandidate{1, "a", "b", "/r", "moved"},
       "[kel-slug] migration-candidate old=a new=b raw=/r reason=moved\n"},
      {RecoveryCoalesced{keyed, 1, "box", 2, 30, RecoveryCoalescedOutcome::ok},
       "[kel-recovery] session_key=0000000000000010 orchestrator_id=" + std::string(31, '0') +
           "1 coalesced host=box waiters=2 wait_ms=30 outcome=ok\n"},
      {CliExitOrphanTeardown{keyed, 1, "pre", 2, OrphanTeardownOutcome::fail},
       "[kel-recovery] session_key=0000000000000010 orchestrator_id=" + std::string(31, '0') +
           "1 orphan-teardown prefix=pre killed=2 outcome=fail\n"},
      {RecoveryIdempotencyCheck{{2, std::nullopt}, 1, "pre", 0, false},
       "[kel-recovery] identity_scope=start-attempt start_attempt_key=" + std::string(31, '0') +
           "2 orchestrator_id=" + std::string(31, '0') + "2 idempotency-check prefix=pre daemon_orphan_count=0 "
           "adopted=false\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progressLine(*plain, c.event), c.plain) << typeName(c.event);
    EXPECT_EQ(progressLine(*off, c.event), "");
    std::string t = progressLine(*tty, c.event);
    if (std::holds_alternative<PhaseStart>(c.event)) {
      EXPECT_EQ(t, "phase rtt_probe ...\r");
    } else {
      EXPECT_EQ(t, "\r\x1b[2K" + c.plain) << typeName(c.event);
    }
  }
}

TEST(Progress, OwnRecoveryEventsWaitForTheSettledIdentity) {
  StderrCapture cap;
  recovery_log::TextLog text("box", "/home/u/.kel", recovery_log::TextLog::Root::pendingRoot(), 5);
  auto log = PhaseLog::init();
  auto s = makeStream({.recovery_text = &text, .progress_enabled = true, .progress_mode = progress::Mode::tty});
  s->installOn(*log);
  ASSERT_TRUE(log->emitRecoveryCoalesced({5, std::nullopt}, "box", 1, 2, RecoveryCoalescedOutcome::fail));
  EXPECT_EQ(cap.text(), "");
  EXPECT_EQ(text.heldRecords(), 1u);
  text.resolve("/srv/p");
  std::string id(recovery_log::identityText(text.identity()).view());
  EXPECT_EQ(cap.text(), "\r\x1b[2K[kel-recovery] " + id + " coalesced host=box waiters=1 wait_ms=2 outcome=fail\n");

  // Another orchestrator's event is printed directly with its own identity.
  ASSERT_TRUE(log->emitRecoveryCoalesced({6, std::nullopt}, "box", 1, 2, RecoveryCoalescedOutcome::ok));
  EXPECT_NE(cap.text().find("start_attempt_key=" + std::string(31, '0') + "6"), std::string::npos);
  s->detachFrom(*log);
}

}  // namespace
}  // namespace kel::log
