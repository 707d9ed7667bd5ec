// Session manager construction: the environment overlay's bounds, the
// backend a target may take, unusable destinations named where they come
// from, the start refusals of a failed connection, and a local start that
// deploys, checks for conflicts and takes no writer claim in cli mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/config.h"
#include "daemon/daemon_local_road.h"
#include "manager/session_manager.h"
#include "state/session_state.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::test {
namespace session_init_test {

namespace fs = std::filesystem;
using session_manager::InitOpts;
using session_manager::initResources;

// What one start() call leaves behind: the result, and the two diagnostics that initResources
// writes through pointers in its options. The result begins as Unexpected, so it never reads as a
// success before initResources has assigned it.
struct Start {
  Result<std::unique_ptr<session_manager::InitResult>> result = fail(Error::Unexpected);
  std::optional<transport_config::ParseError> transport;
  std::optional<std::string> session;
};

// Runs the path from a host word to initResources in temporary directories and with the KEL_
// tuning variables unset. Members are destroyed in reverse order, so env_ goes before the
// directories its values point at.
class SessionInit : public ::testing::Test {
 protected:
  // HOME has to point at user_ before start() asks for the default config path: configToml writes
  // below user_, and the refusals are expected to name that same file.
  void SetUp() override {
    env_.set("HOME", user_.path());
    // A value exported in the shell that runs the tests would reach the overlay and change which
    // error a start ends with.
    for (const char* v : {"KEL_VERIFY_MS", "KEL_RTT_MULTIPLIER", "KEL_ADAPTIVE_BUDGETS", "KEL_BACKEND_DEPLOY",
                          "KEL_BACKEND_ENSURE", "KEL_BACKEND_FORWARD", "KEL_BACKEND_ATTACH", "KEL_BACKEND_RPC"}) {
      env_.unset(v);
    }
  }
  // Resolves the host the way a verb does and then initializes. A test that needs a config file or
  // a variable has to set it before this call, since both are read here.
  Start start(std::string_view host, std::optional<std::string_view> root = std::nullopt) {
    Start s;
    InitOpts opts;
    opts.transport_diagnostic_out = &s.transport;
    opts.session_diagnostic_out = &s.session;
    opts.self_identity = orchestrator::SelfIdentitySource{orchestrator::SelfIdentitySource::Kind::none, {}};
    // Lent by pointer, which is why it is a fixture member: it outlives any result a test body
    // holds.
    opts.local_services = &services_;
    // The target as a verb resolves it from the configuration file.
    config::KelConfig file;
    const std::string config_path = config::defaultConfigPath();
    // A file that is missing or does not load leaves the default configuration in place, so tests
    // without a config.toml need no setup. A load error is not reported from here.
    if (auto loaded = config::loadConfigFrom(config_path)) file = std::move(*loaded);
    // The path goes along with the parsed file so that a refusal can say which file set an
    // unusable destination.
    opts.host_target = host_target::resolve(host, nullptr, home_.path(), file, config_path);
    s.result = initResources(host, root, opts);
    return s;
  }
  void configToml(const std::string& text) {
    fs::create_directories(user_.path() + "/.config/kel");
    writeFile(user_.path() + "/.config/kel/config.toml", text);
    ::chmod((user_.path() + "/.config/kel/config.toml").c_str(), 0600);
  }
  TempHome home_;
  TempDir user_;
  EnvGuard env_;
  orchestrator::LocalServices services_ = daemon::localRoadServices();
};

TEST_F(SessionInit, EnvironmentOverlayBounds) {
  // The accepted rows sit on the limits themselves (100 and 600000 ms, multipliers 1 and 20), the
  // refused ones just outside them. "nan" has its own row because every ordered comparison with
  // NaN is false: a check that only asks "below 1 or above 20" would let it through.
  struct Row {
    const char* name;
    const char* value;
    bool accepted;
  } rows[] = {
      {"KEL_VERIFY_MS", "99", false},        {"KEL_VERIFY_MS", "600001", false},
      {"KEL_VERIFY_MS", "100", true},        {"KEL_VERIFY_MS", "600000", true},
      {"KEL_RTT_MULTIPLIER", "0.5", false},  {"KEL_RTT_MULTIPLIER", "21", false},
      {"KEL_RTT_MULTIPLIER", "nan", false},  {"KEL_RTT_MULTIPLIER", "1", true},
      {"KEL_RTT_MULTIPLIER", "20", true},    {"KEL_ADAPTIVE_BUDGETS", "yes", false},
      {"KEL_ADAPTIVE_BUDGETS", "true", true}, {"KEL_ADAPTIVE_BUDGETS", "0", true},
  };
  for (const auto& row : rows) {
    // Scoped to one row, so each override belongs to a single iteration.
    EnvGuard one;
    one.set(row.name, row.value);
    // A destination that is never dialed ends an accepted start right after the overlay.
    auto s = start("-x");
    ASSERT_FALSE(s.result) << row.name << "=" << row.value;
    if (row.accepted) {
      EXPECT_EQ(s.result.error(), Error::UnusableHost) << row.name << "=" << row.value;
    } else {
      // The host is as unusable here as in the accepted rows, yet the configuration error wins.
      // That shows the overlay is checked before the destination, which is what lets the error
      // code tell the two kinds of row apart.
      EXPECT_EQ(s.result.error(), Error::InvalidConfig) << row.name << "=" << row.value;
      ASSERT_TRUE(s.transport) << row.name;
      EXPECT_NE(s.transport->message.find(row.name), std::string::npos) << s.transport->message;
    }
  }
}

// The backend is set through the environment, but the message names it by its config key,
// backend.deploy. "loop" has no entry in any config file and still counts as remote. The mismatch
// is reported through the transport diagnostic, not the session one.
TEST_F(SessionInit, BackendMustSuitTheTarget) {
  env_.set("KEL_BACKEND_DEPLOY", "local");
  auto s = start("loop");
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error(), Error::BackendTargetMismatch);
  ASSERT_TRUE(s.transport);
  EXPECT_EQ(s.transport->message, "config: backend.deploy = \"local\" cannot be used for remote target \"loop\"");
}

// The same fault reached in two ways. "h" becomes "-x" through config.toml, so the message names
// the section and the file to edit.
TEST_F(SessionInit, UnusableDestinationsNameTheirSource) {
  configToml("[hosts.h]\nssh = \"-x\"\n");
  auto s = start("h");
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error(), Error::UnusableHost);
  EXPECT_EQ(s.session, "host 'h' is never dialed: its ssh destination starts with '-', which ssh reads as an "
                       "option. Its value comes from [hosts.h] in " +
                           user_.path() + "/.config/kel/config.toml; edit that file");
  // Here the destination is the word that was typed. The config file written above still exists
  // but has no section for it, so the message stops after the reason and sends nobody to a file.
  auto typed = start("-y");
  EXPECT_EQ(typed.session, "host '-y' is never dialed: its ssh destination starts with '-', which ssh reads as an "
                           "option");
}

// Checks the refusal wording alone, with no connection made. The last argument of establishRefusal
// is the ssh config path in use: nullopt adds no -F to the suggested command, while an empty
// string is a path of its own and does add one.
TEST(StartRefusal, EstablishFailures) {
  using session_manager::Endpoint;
  ssh::EstablishFailed refused;
  refused.kind = ssh::FailureKind::refused;
  refused.reason = "Connection refused";
  const Endpoint alias{"h", "h", Endpoint::Source::alias, {}};
  EXPECT_EQ(session_manager::establishRefusal(alias, refused, std::nullopt),
            "could not reach h over SSH: Connection refused (try 'ssh h true')");
  // Copies the refused failure and changes only kind and reason, so the added retry advice comes
  // from the timed_out kind.
  ssh::EstablishFailed timed = refused;
  timed.kind = ssh::FailureKind::timed_out;
  timed.reason = "Connection timed out";
  EXPECT_EQ(session_manager::establishRefusal(alias, timed, std::nullopt),
            "could not reach h over SSH: Connection timed out (try 'ssh h true'). If the network was still coming "
            "up, retrying 'kel up' once it is up will connect");
  // Left as constructed: with no reason recorded, the message says so instead of ending in an
  // empty clause after the colon.
  ssh::EstablishFailed silent;
  EXPECT_EQ(session_manager::establishRefusal(alias, silent, std::nullopt),
            "could not reach h over SSH: ssh gave no reason (try 'ssh h true')");
  // The name and the dialed destination differ here. 'ssh h' would therefore test another
  // endpoint, so the advice has to use u@box and point at the ssh value in the file.
  const Endpoint toml{"h", "u@box", Endpoint::Source::config_toml, "/c.toml"};
  EXPECT_EQ(session_manager::establishRefusal(toml, refused, std::nullopt),
            "could not reach u@box, the endpoint [hosts.h] sets with ssh = \"u@box\" in /c.toml: Connection refused. "
            "'ssh h' does not dial it; check it with 'ssh u@box true', or correct or remove that ssh value");
  // A named ssh error takes precedence over the refused kind it still carries: the sentence
  // changes to the ControlMaster one and the suggestion to try ssh by hand is dropped.
  ssh::EstablishFailed named = refused;
  named.ssh_error = ssh_failure::Failure::fromName("CooloffActive");
  named.reason = "CooloffActive: wait";
  EXPECT_EQ(session_manager::establishRefusal(alias, named, std::nullopt),
            "could not bring up the SSH ControlMaster for h (MasterUnhealthy: CooloffActive: wait)");
  EXPECT_EQ(session_manager::causeDetail("X", std::string_view("boom")), "X: boom");
  // The ssh command named reads the config file kel's ssh read, so it asks
  // the same endpoint; a word that needs quotes is quoted as a shell reads it.
  const struct {
    // A plain path is printed bare inside single quotes. "/c d/it's" needs quoting: its apostrophe
    // closes the quoted word, is added as "'" in double quotes, and the word is opened again. A
    // command that itself contains single quotes is set in backticks instead. The empty path stays
    // visible as ''. A path with a newline cannot be shown on one line, so a placeholder and the
    // variable's name stand in for it.
    std::string_view config, try_text;
  } configs[] = {
      {"/c/ssh_config", "(try 'ssh -F /c/ssh_config h true')"},
      {"/c d/it's", "(try `ssh -F '/c d/it'\"'\"'s' h true`)"},
      {"", "(try `ssh -F '' h true`)"},
      {"/c\nd", "(try 'ssh -F <file> h true', <file> being the one KEL_SSH_CONFIG names)"},
  };
  for (const auto& c : configs) {
    EXPECT_EQ(session_manager::establishRefusal(alias, refused, c.config),
              "could not reach h over SSH: Connection refused " + std::string(c.try_text))
        << c.config;
  }
  // Only the command that checks u@box gains -F. The remark about 'ssh h' keeps its wording.
  EXPECT_EQ(session_manager::establishRefusal(toml, refused, std::string_view("/c/ssh_config")),
            "could not reach u@box, the endpoint [hosts.h] sets with ssh = \"u@box\" in /c.toml: Connection refused. "
            "'ssh h' does not dial it; check it with 'ssh -F /c/ssh_config u@box true', or correct or remove that ssh "
            "value");
}

// The same wording reached through a real failing connection, which needs the built binary and a
// daemon.
TEST_F(SessionInit, UnreachableAliasGivesTheRefusal) {
  TempDir ssh_dir;
  // Port 1 on the loopback address fails without leaving the machine, and BatchMode keeps ssh from
  // stopping to ask for a password.
  writeFile(ssh_dir.path() + "/config", "Host h\n  HostName 127.0.0.1\n  Port 1\n  BatchMode yes\n");
  env_.set("KEL_SSH_CONFIG", ssh_dir.path() + "/config");
  // The owner service runs in this home's daemon, started from the built kel.
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  auto s = start("h");
  ASSERT_FALSE(s.result);
  ASSERT_TRUE(s.session) << errorName(s.result.error());
  // Only the two ends are compared, because the text between them is ssh's own reason and differs
  // between systems.
  EXPECT_TRUE(s.session->starts_with("could not reach h over SSH: ")) << *s.session;
  EXPECT_TRUE(s.session->ends_with(" (try 'ssh -F " + ssh_dir.path() + "/config h true')")) << *s.session;
  (void)run({KEL_BINARY, "daemon", "--stop"});
}

TEST_F(SessionInit, LocalhostStartsInFull) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  // Capturing starts before the start and is finished before the first assertion, so the log text
  // can be added to a failure message and the test's own output is not swallowed.
  FdCapture err(2);
  auto s = start("localhost");
  const std::string text = err.finish();
  ASSERT_TRUE(s.result) << errorName(s.result.error()) << " " << s.session.value_or("") << "\n" << text;
  auto& r = **s.result;
  EXPECT_FALSE(r.sm->workspace_writer_claimed);
  EXPECT_EQ(r.sm->tree.shell_prefix, "kel-");
  EXPECT_TRUE(r.orch->deployed);
  // The phase log is the session's: its host and its workspace.
  EXPECT_EQ(r.phase_log->cabiHost(), "localhost");
  EXPECT_EQ(r.phase_log->cabiSlug(), r.sm->workspace_slug);
  EXPECT_FALSE(r.sm->workspace_slug.empty());
  bool skipped_local = false;
  // Entries are read by index until retained() returns nothing, so the loop needs no count.
  for (std::size_t i = 0;; ++i) {
    auto e = r.phase_log->retained(i);
    if (!e) break;
    if (const auto* end = std::get_if<phase_timer::PhaseEnd>(&*e)) {
      // The data is optional, so it is tested before its reason is read. Any other reason for
      // skipping the probe would not count.
      if (end->name == phase_timer::Phase::rtt_probe && end->outcome == phase_timer::Outcome::skipped && end->data &&
          end->data->reason == std::optional<std::string_view>("local_target")) {
        skipped_local = true;
      }
    }
  }
  EXPECT_TRUE(skipped_local);
  // The road keeps nothing once it has returned: the hand-off copy and its
  // directory are gone, whichever thread removed them.
  std::error_code ec;
  // With an error code the iterator does not throw on a missing directory; it yields no entries.
  // The check of ec after the loop keeps that case from passing as a clean directory.
  for (const auto& entry : fs::directory_iterator(home_.path() + "/tmp", ec)) {
    EXPECT_NE(entry.path().filename().string().rfind("ensure-", 0), 0u) << entry.path();
  }
  EXPECT_FALSE(ec) << ec.message();
  // Ends the session while its daemon still runs; r refers into it and must not be used from here
  // on.
  s.result->reset();
  (void)run({KEL_BINARY, "daemon", "--stop"});
}

// An earlier session of the same project filed under another slug (the
// canonical form of its root changed) is pointed at on the phase log; one
// of another project or another host is not.
TEST_F(SessionInit, ADriftedSlugIsAMigrationCandidate) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  TempDir project;
  // The registry entries must hold the canonical spelling, and a temporary directory may itself be
  // reached through a symbolic link.
  const std::string root = fs::canonical(project.path()).string();
  auto state = session_state::freshState();
  auto entry = [](std::string host, std::string slug, std::optional<std::string> raw,
                  std::optional<std::string> canonical) {
    session_state::SessionEntry e;
    e.host = e.ssh_host = std::move(host);
    e.slug = std::move(slug);
    e.raw_project_root = std::move(raw);
    e.project_root = std::move(canonical);
    e.created_at = "2026-01-01T00:00:00Z";
    return e;
  };
  // Two entries should be reported. The first matches by its stored canonical root; the second has
  // none and matches only once its raw root is reduced, "/sub/.." falling away. The third names
  // another project, and the fourth has the right root on the wrong host.
  state.sessions.push_back(entry("localhost", "old-canonical", root + "/.", root));
  state.sessions.push_back(entry("localhost", "old-raw", root + "/sub/..", std::nullopt));
  state.sessions.push_back(entry("localhost", "other-project", "/elsewhere", std::string("/elsewhere")));
  state.sessions.push_back(entry("remote", "other-host", root, root));
  // Has to be on disk before start(), which compares the registry with the new slug.
  ASSERT_TRUE(session_state::writeClientRegistry(home_.path(), state));
  auto s = start("localhost", root);
  ASSERT_TRUE(s.result) << errorName(s.result.error()) << " " << s.session.value_or("");
  auto& r = **s.result;
  std::vector<std::string> seen;
  for (std::size_t i = 0;; ++i) {
    auto e = r.phase_log->retained(i);
    if (!e) break;
    if (const auto* c = std::get_if<phase_timer::SlugMigrationCandidate>(&*e)) {
      EXPECT_EQ(c->new_slug, r.sm->workspace_slug);
      EXPECT_EQ(c->reason, "canonicalization_drift");
      seen.push_back(std::string(c->old_slug) + " " + std::string(c->raw_project_root));
    }
  }
  // Sorted so that the comparison does not depend on the order in which candidates are reported.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"old-canonical " + root + "/.", "old-raw " + root + "/sub/.."}));
  s.result->reset();
  (void)run({KEL_BINARY, "daemon", "--stop"});
}

}  // namespace
}  // namespace kel::test
