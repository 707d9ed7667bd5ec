// Pairing's host-key discovery and selection: the key parser and the
// key-scan reader as tables, the resolver output, the probe against a real
// loopback listener with the child runs answered by a scripted runner, and
// collection, selection roads, report and refusal text over public files in
// temporary directories (keys made by ssh-keygen).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "push/pair_identity.h"
#include "push/pair_probe.h"
#include "support/base64.h"
#include "support/temp_home.h"

namespace kel::test {
namespace pair_identity_test {

namespace pi = pair_identity;
namespace pp = pair_probe;
using Term = process_compat::Term;

constexpr std::string_view kKey =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBFA2jIzcOtfwMahG5Fmrvt3QcB2USynEopJ2ua3X"
    "quFgvXUpgR5AexD7fQsJeIBeHK9Ks0BNrpy2DV+NCqod2qs=";
constexpr std::string_view kFingerprint = "SHA256:Ah/7u4ARZWPWI67s0n0WdzyKxAnlFI7au5riN8MbT28";

std::string sshStr(std::string_view s) {
  std::string out(4, '\0');
  out[0] = static_cast<char>(s.size() >> 24);
  out[1] = static_cast<char>(s.size() >> 16);
  out[2] = static_cast<char>(s.size() >> 8);
  out[3] = static_cast<char>(s.size());
  return out + std::string(s);
}
std::string line(std::string_view type, const std::string& blob) { return std::string(type) + " " + base64Encode(blob); }
std::string ecdsaBlob(std::string_view type, std::string_view curve, std::size_t point, char first = 4) {
  std::string p(point, '\x11');
  p[0] = first;
  return sshStr(type) + sshStr(curve) + sshStr(p);
}

TEST(PairKey, ParseTable) {
  const std::string p256 = ecdsaBlob("ecdsa-sha2-nistp256", "nistp256", 65);
  struct Case {
    std::string text;
    std::optional<Error> error;
  } cases[] = {
      {"  " + std::string(kKey) + " a comment\t\r\n", std::nullopt},
      {std::string(kKey) + "\n", std::nullopt},
      {line("ecdsa-sha2-nistp256", p256), std::nullopt},
      {line("ecdsa-sha2-nistp384", ecdsaBlob("ecdsa-sha2-nistp384", "nistp384", 97)), std::nullopt},
      {line("ecdsa-sha2-nistp521", ecdsaBlob("ecdsa-sha2-nistp521", "nistp521", 133)), std::nullopt},
      {line("ssh-rsa", sshStr("ssh-rsa") + sshStr("\x01\x00\x01") + sshStr(std::string(256, '\x7f'))), std::nullopt},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIMoTvDTq", Error::UnsupportedHostKey},
      {"", Error::InvalidPublicKey},
      {" \t ", Error::InvalidPublicKey},
      {std::string(kKey) + "\n" + std::string(kKey), Error::InvalidPublicKey},
      {"ecdsa-sha2-nistp256", Error::InvalidPublicKey},
      {"ecdsa-sha2-nistp256 AAA", Error::InvalidPublicKey},
      {line("ecdsa-sha2-nistp256", ecdsaBlob("ecdsa-sha2-nistp256", "nistp256", 65, 2)), Error::InvalidPublicKey},
      {line("ecdsa-sha2-nistp256", ecdsaBlob("ecdsa-sha2-nistp256", "nistp256", 65, 3)), Error::InvalidPublicKey},
      {line("ecdsa-sha2-nistp256", ecdsaBlob("ecdsa-sha2-nistp256", "nistp256", 64)), Error::InvalidPublicKey},
      {line("ecdsa-sha2-nistp256", ecdsaBlob("ecdsa-sha2-nistp256", "nistp256", 66)), Error::InvalidPublicKey},
      {line("ecdsa-sha2-nistp256", ecdsaBlob("ecdsa-sha2-nistp256", "nistp384", 65)), Error::InvalidPublicKey},
      {line("ecdsa-sha2-nistp256", p256 + "x"), Error::InvalidPublicKey},
      {line("ecdsa-sha2-nistp256", ecdsaBlob("ecdsa-sha2-nistp384", "nistp384", 97)), Error::InvalidPublicKey},
      {line("ssh-rsa", sshStr("ssh-rsa") + sshStr("") + sshStr("n")), Error::InvalidPublicKey},
      {std::string(kKey) + std::string(4097 - kKey.size(), ' '), Error::InvalidPublicKey},
  };
  for (const auto& c : cases) {
    auto k = pi::parseKey(c.text);
    if (c.error) {
      EXPECT_FALSE(k) << c.text;
      if (!k) {
        EXPECT_EQ(k.error(), *c.error) << c.text;
      }
    } else {
      EXPECT_TRUE(k) << c.text << " " << errorName(k.error());
    }
  }
  auto k = pi::parseKey("  " + std::string(kKey) + " a comment\n");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->line, kKey);
  EXPECT_EQ(k->fingerprint, kFingerprint);
  EXPECT_EQ(k->algorithm, pi::Algorithm::ecdsa_p256);
  // Exactly 4096 bytes with blanks is still one key.
  EXPECT_TRUE(pi::parseKey(std::string(kKey) + std::string(4096 - kKey.size(), ' ')));
}

TEST(PairKey, ObservationTable) {
  const std::string p256a = line("ecdsa-sha2-nistp256", ecdsaBlob("ecdsa-sha2-nistp256", "nistp256", 65));
  const std::string p384 = line("ecdsa-sha2-nistp384", ecdsaBlob("ecdsa-sha2-nistp384", "nistp384", 97));
  const std::string rsa = line("ssh-rsa", sshStr("ssh-rsa") + sshStr("\x01\x00\x01") + sshStr("modulus"));
  const std::string ed = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIMoTvDTq";
  struct Case {
    std::string scan;
    std::variant<Error, std::string> want;  // an error, or the preferred key's line
  } cases[] = {
      {"h " + ed + "\n", Error::ReachableIncompatibleEndpoint},
      {"", Error::ReachableIncompatibleEndpoint},
      {"# h:22 SSH-2.0\n\n[h]:2222 " + rsa + "\n[h]:2222\t " + p384 + "\r\n", p384},
      {"h " + p256a + "\nh " + std::string(kKey) + "\n", Error::ContradictoryObservation},
      {"h " + std::string(kKey) + "\nh " + std::string(kKey) + " c\nh " + rsa + "\n", std::string(kKey)},
      // No host field: the key text is read as a host and an unknown type.
      {std::string(kKey) + "\n", Error::ReachableIncompatibleEndpoint},
      {"lonely\n", Error::MalformedObservation},
      {"h ecdsa-sha2-nistp256 !!!!\n", Error::MalformedObservation},
  };
  for (const auto& c : cases) {
    auto k = pi::parseObservation(c.scan);
    if (auto* e = std::get_if<Error>(&c.want)) {
      EXPECT_FALSE(k) << c.scan;
      if (!k) {
        EXPECT_EQ(k.error(), *e) << c.scan;
      }
    } else {
      ASSERT_TRUE(k) << c.scan << errorName(k.error());
      EXPECT_EQ(k->line, std::get<std::string>(c.want));
    }
  }
}

TEST(PairProbe, ResolverOutputTable) {
  struct Case {
    std::string out;
    std::vector<std::string> texts;  // empty: MalformedResolverOutput
    bool scope = false;
  } cases[] = {
      {"ok\n127.0.0.1\n", {"127.0.0.1"}},
      {"scope_skipped\n::1\n", {"::1"}, true},
      {"ok\n127.0.0.1\n\n127.0.0.1\n::FFFF:10.0.0.1\n", {"127.0.0.1", "::ffff:10.0.0.1"}},
      {"ok\nfe80::1%3\n2001:DB8:0:0:0:0:0:1\n", {"fe80::1%3", "2001:db8::1"}},
      {"ok\nfe80::1\n", {}},
      {"ok\n10.0.0.1%3\n", {}},
      {"ok\n::1%0\n", {}},
      {"ok\n::1%4294967296\n", {}},
      {"ok\n127.0.0.1", {}},
      {"ok\n", {}},
      {"fine\n127.0.0.1\n", {}},
      {"ok\nexample.com\n", {}},
      {"ok\n" + std::string(129, '1') + "\n", {}},
  };
  for (const auto& c : cases) {
    auto t = pp::parseResolverOutput(c.out, 22);
    if (c.texts.empty()) {
      EXPECT_FALSE(t) << c.out;
      continue;
    }
    ASSERT_TRUE(t) << c.out;
    std::vector<std::string> got;
    for (const auto& target : t->items) got.push_back(target.text);
    EXPECT_EQ(got, c.texts) << c.out;
    EXPECT_EQ(t->skipped_scope, c.scope);
  }
  std::string many = "ok\n";
  for (int i = 0; i < 65; ++i) many += "10.0.0." + std::to_string(i) + "\n";
  EXPECT_FALSE(pp::parseResolverOutput(many, 22));
}

// A loopback listener on a free port, and a port nobody listens on.
class Listening {
 public:
  Listening() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listening() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  static std::uint16_t closedPort() {
    Listening l;
    return l.port();
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Answers the resolver child and the key scan from a script; records argv.
struct Script {
  Result<pp::RunOutput> resolver = pp::RunOutput{"ok\n127.0.0.1\n", {Term::Kind::exited, 0}};
  Result<pp::RunOutput> scan = pp::RunOutput{"", {Term::Kind::exited, 0}};
  std::map<std::string, Result<pp::RunOutput>> configs;  // by program path
  std::vector<std::vector<std::string>> calls;
  pp::Runner runner() {
    return [this](std::span<const std::string> argv, std::uint32_t, std::size_t) -> Result<pp::RunOutput> {
      calls.emplace_back(argv.begin(), argv.end());
      if (argv.size() > 1 && argv[1] == "--resolve") return resolver;
      if (argv.size() == 2 && argv[1] == "-G") {
        auto it = configs.find(argv[0]);
        return it == configs.end() ? Result<pp::RunOutput>(fail(Error::FileNotFound)) : it->second;
      }
      return scan;
    };
  }
};
const std::vector<std::string> kResolver = {"/self", "--resolve"};

TEST(PairProbe, RunTriesEachTargetAndScansTheFirstThatAccepts) {
  Listening l;
  Script s;
  s.resolver = pp::RunOutput{"ok\n127.0.0.2\n127.0.0.1\n", {Term::Kind::exited, 0}};
  s.scan = pp::RunOutput{"scanned", {Term::Kind::exited, 0}};
  pp::Record rec;
  auto r = pp::run(s.runner(), kResolver, "ssh-keyscan", "box", l.port(), rec);
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->kind, pp::Outcome::Kind::observed);
  EXPECT_EQ(r->scan, "scanned");
  EXPECT_EQ(rec.state, pp::State::observed);
  ASSERT_EQ(rec.tried.size(), 2u);
  EXPECT_EQ(rec.tried[0].target, "127.0.0.2");
  EXPECT_EQ(rec.tried[0].outcome, "ConnectionRefused");
  EXPECT_EQ(rec.tried[1].outcome, "connected");
  ASSERT_EQ(s.calls.size(), 2u);
  EXPECT_EQ(s.calls[0], (std::vector<std::string>{"/self", "--resolve", "box", std::to_string(l.port())}));
  EXPECT_EQ(s.calls[1], (std::vector<std::string>{"ssh-keyscan", "-T", "5", "-p", std::to_string(l.port()), "-t",
                                                  "ecdsa,rsa", "--", "127.0.0.1"}));
  EXPECT_GE(rec.elapsed_ms, 0);
}

TEST(PairProbe, OutcomesOfTheChildRuns) {
  const std::uint16_t closed = Listening::closedPort();
  Listening open;
  auto exited = [](int code, std::string out = "") {
    return Result<pp::RunOutput>(pp::RunOutput{std::move(out), {Term::Kind::exited, static_cast<std::uint32_t>(code)}});
  };
  struct Case {
    Result<pp::RunOutput> resolver;
    Result<pp::RunOutput> scan;
    bool open;
    std::variant<Error, pp::Cause> want;
    pp::State state;
  } cases[] = {
      {exited(2), exited(0), false, pp::Cause::resolution_failed, pp::State::cannot_connect},
      {fail(Error::ExecTimeout), exited(0), false, pp::Cause::resolution_timeout, pp::State::cannot_connect},
      {exited(3), exited(0), false, Error::TooManyProbeTargets, pp::State::failed},
      {exited(4), exited(0), false, Error::MissingIpv6Scope, pp::State::failed},
      {exited(1), exited(0), false, Error::ResolverFailed, pp::State::failed},
      {pp::RunOutput{"", {Term::Kind::signal, 9}}, exited(0), false, Error::ResolverFailed, pp::State::failed},
      {exited(0, "ok\nnot an address\n"), exited(0), false, Error::MalformedResolverOutput, pp::State::failed},
      {exited(0, "ok\n127.0.0.1\n"), exited(0), false, pp::Cause::connections_failed, pp::State::cannot_connect},
      {exited(0, "scope_skipped\n127.0.0.1\n"), exited(0), false, Error::MissingIpv6Scope, pp::State::failed},
      {exited(0, "ok\n127.0.0.1\n"), exited(1), true, Error::ScannerFailed, pp::State::failed},
      {exited(0, "ok\n127.0.0.1\n"), fail(Error::FileNotFound), true, Error::FileNotFound, pp::State::failed},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    Script s;
    s.resolver = c.resolver;
    s.scan = c.scan;
    pp::Record rec;
    auto r = pp::run(s.runner(), kResolver, "ssh-keyscan", "box", c.open ? open.port() : closed, rec);
    if (auto* e = std::get_if<Error>(&c.want)) {
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error(), *e) << i;
    } else {
      ASSERT_TRUE(r) << i << errorName(r.error());
      EXPECT_EQ(r->kind, pp::Outcome::Kind::cannot_connect) << i;
      EXPECT_EQ(r->cause, std::get<pp::Cause>(c.want)) << i;
      EXPECT_EQ(rec.cause, std::string(pp::causeName(r->cause))) << i;
    }
    EXPECT_EQ(rec.state, c.state) << i;
  }
}

// ---- collection and selection ----------------------------------------------

std::string makeKey(const TempDir& dir, const std::string& name, const std::string& type) {
  std::string path = dir.file(name);
  auto r = run({"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", "", "-C", "c", "-f", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return path + ".pub";
}

class PairDiscovery : public ::testing::Test {
 protected:
  PairDiscovery() {
    ::mkdir(a().c_str(), 0755);
    ::mkdir(b().c_str(), 0755);
    ecdsa_ = makeKey(keys_, "ssh_host_ecdsa_key", "ecdsa");
    rsa_ = makeKey(keys_, "ssh_host_rsa_key", "rsa");
  }
  std::string a() const { return dir_.file("a"); }
  std::string b() const { return dir_.file("b"); }
  void place(const std::string& pub, const std::string& dir) {
    writeFile(dir + "/" + pub.substr(pub.rfind('/') + 1), readFile(pub));
  }
  std::string fp(const std::string& pub) {
    auto k = pi::parseKey(readFile(pub));
    return k ? k->fingerprint : "";
  }
  pi::Environment env(std::vector<std::string> dirs) {
    pi::Environment e;
    e.runner = script_.runner();
    e.default_dirs = std::move(dirs);
    e.trusted = [](std::string_view) { return true; };
    e.monotonic_ms = [this] { return clock_; };
    e.resolver = kResolver;
    return e;
  }
  pi::Invocation inv(std::uint16_t port) {
    pi::Invocation i;
    i.hostname = "127.0.0.1";
    i.name = "box";
    i.user = "me";
    i.kel_home = "/h/.kel";
    i.ssh_port = port;
    i.program = "kel";
    return i;
  }
  // A program that exists (the runner answers for it).
  std::string program(const std::string& name, const std::string& config) {
    std::string path = dir_.file(name);
    writeFile(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
    script_.configs[path] = pp::RunOutput{config, {Term::Kind::exited, 0}};
    return path;
  }

  TempDir dir_, keys_;
  std::string ecdsa_, rsa_;
  Script script_;
  std::int64_t clock_ = 0;
};

TEST_F(PairDiscovery, FilesGroupsAndDiagnostics) {
  place(ecdsa_, a());
  place(rsa_, a());
  place(ecdsa_, b());
  pi::Discovery d(env({a(), b(), dir_.file("missing")}));
  auto i = inv(22);
  std::string pub = dir_.file("op.pub");
  writeFile(pub, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIMoTvDTq\n");
  i.host_key_pub = pub;
  EXPECT_EQ(d.collect(i).error(), Error::InvalidExplicitPublicFile);
  EXPECT_FALSE(d.candidates_complete);
  ASSERT_EQ(d.keys.size(), 2u);
  EXPECT_EQ(d.sources.size(), 3u);
  EXPECT_TRUE(d.groups[0].keys.test(0) && d.groups[1].keys.test(0) && !d.groups[1].keys.test(1));
  EXPECT_FALSE(d.setsAgree());  // two default groups with different sets
  std::vector<std::pair<std::string, std::string>> diags;
  for (const auto& s : d.skipped) diags.emplace_back(s.path, s.reason);
  EXPECT_EQ(diags, (std::vector<std::pair<std::string, std::string>>{
                       {b() + "/ssh_host_rsa_key.pub", "FileNotFound"},
                       {dir_.file("missing") + "/ssh_host_ecdsa_key.pub", "FileNotFound"},
                       {dir_.file("missing") + "/ssh_host_rsa_key.pub", "FileNotFound"},
                       {pub, "UnsupportedHostKey"}}));
}

TEST_F(PairDiscovery, PublicFileLimitsAndKinds) {
  writeFile(a() + "/ssh_host_ecdsa_key.pub", std::string(kKey) + std::string(4096 - kKey.size(), '\n'));
  writeFile(a() + "/ssh_host_rsa_key.pub", readFile(rsa_) + std::string(4097, ' '));
  ::mkdir((b() + "/ssh_host_ecdsa_key.pub").c_str(), 0755);
  writeFile(b() + "/ssh_host_rsa_key.pub", std::string(kKey) + "\n" + std::string(kKey) + "\n");
  pi::Discovery d(env({a(), b()}));
  ASSERT_TRUE(d.collect(inv(22)));
  EXPECT_TRUE(d.candidates_complete);
  ASSERT_EQ(d.keys.size(), 1u);
  ASSERT_EQ(d.skipped.size(), 3u);
  EXPECT_EQ(d.skipped[0].reason, "StreamTooLong");
  EXPECT_EQ(d.skipped[1].reason, "NonRegularPublicFile");
  EXPECT_EQ(d.skipped[2].reason, "InvalidPublicKey");
  // Untrusted default files are left out with their own reason.
  pi::Environment e = env({a()});
  e.trusted = [](std::string_view) { return false; };
  pi::Discovery u(std::move(e));
  ASSERT_TRUE(u.collect(inv(22)));
  EXPECT_TRUE(u.keys.empty());
  EXPECT_EQ(u.skipped.at(0).reason, "untrusted_owner");
}

TEST_F(PairDiscovery, ServerConfigurations) {
  std::string config;
  for (int i = 0; i < 16; ++i) config += (i % 2 ? "HostKey " : "hostkey ") + ecdsa_.substr(0, ecdsa_.size() - 4) + "\n";
  config += "hostkeyalgorithms ssh-rsa\nport 22\n";
  std::string ok = program("sshd-ok", config);
  std::string many = program("sshd-many", config + "HOSTKEY " + rsa_.substr(0, rsa_.size() - 4) + "\n");
  std::string bare = program("sshd-bare", "hostkey\n");
  std::string failing = program("sshd-fails", "hostkey x\n");
  script_.configs[failing] = pp::RunOutput{"hostkey x\n", {Term::Kind::exited, 255}};
  std::string slow = program("sshd-slow", "");
  script_.configs[slow] = fail(Error::ExecTimeout);
  {
    pi::Discovery d(env({}));
    ASSERT_TRUE(d.readConfig(ok, true, 5000));
    EXPECT_EQ(d.sources.size(), 16u);
    EXPECT_EQ(d.keys.size(), 1u);
    EXPECT_EQ(d.named_group, 0u);
    EXPECT_EQ(d.readConfig(many, false, 5000).error(), Error::TooManyConfiguredKeys);
    EXPECT_EQ(d.skipped.back().reason, "configured_hostkey_limit_16");
    EXPECT_EQ(d.readConfig(bare, false, 5000).error(), Error::MalformedConfiguration);
    EXPECT_FALSE(d.config_unreadable);
  }
  struct Case {
    std::string program;
    bool named;
    std::int64_t allowance;
    std::optional<Error> error;
    std::string reason;
    bool unreadable;
  } cases[] = {
      {failing, false, 5000, std::nullopt, "config_unavailable", true},
      {slow, false, 5000, std::nullopt, "config_timeout_partial_output_discarded", true},
      {slow, true, 5000, Error::NamedConfigTimeout, "config_timeout_partial_output_discarded", true},
      {ok, false, 0, std::nullopt, "config_budget_expired_unqueried", true},
      {ok, true, 0, Error::NamedConfigTimeout, "config_budget_expired_unqueried", true},
      {dir_.file("absent"), true, 5000, std::nullopt, "config_unavailable", false},
      {"no-such-sshd-program", false, 5000, std::nullopt, "config_unavailable", false},
  };
  for (const auto& c : cases) {
    pi::Discovery d(env({}));
    auto r = d.readConfig(c.program, c.named, c.allowance);
    EXPECT_EQ(r ? std::nullopt : std::optional<Error>(r.error()), c.error) << c.program;
    ASSERT_EQ(d.skipped.size(), 1u) << c.program;
    EXPECT_EQ(d.skipped[0].path, c.program);
    EXPECT_EQ(d.skipped[0].reason, c.reason) << c.program;
    EXPECT_EQ(d.config_unreadable, c.unreadable) << c.program;
  }
  // The five queries share one budget: once it is spent the rest are not run.
  pi::Environment e = env({});
  e.programs = {ok, ok, ok};
  std::int64_t t = 0;
  e.monotonic_ms = [&t] { return t += 12000; };
  pi::Discovery d(std::move(e));
  ASSERT_TRUE(d.collect(inv(22)));
  EXPECT_EQ(d.groups.size(), 2u);
  EXPECT_EQ(d.skipped.back().reason, "config_budget_expired_unqueried");
}

TEST_F(PairDiscovery, TheThreeRoads) {
  place(ecdsa_, a());
  place(rsa_, a());
  Listening sshd;
  const std::uint16_t closed = Listening::closedPort();
  const std::string e = fp(ecdsa_), r = fp(rsa_);
  {  // observed: the endpoint serves the local P-256 key
    script_.scan = pp::RunOutput{"[127.0.0.1]:1 " + readFile(rsa_) + "[127.0.0.1]:1 " + readFile(ecdsa_),
                                 {Term::Kind::exited, 0}};
    pi::Discovery d(env({a()}));
    ASSERT_TRUE(d.resolve(inv(sshd.port()))) << *d.failure;
    EXPECT_EQ(d.selected->key.fingerprint, e);
    EXPECT_EQ(d.selected->evidence.kind, pi::Evidence::Kind::observed);
    EXPECT_EQ(d.selected->evidence.target, "127.0.0.1");
    EXPECT_EQ(d.selected->source, a() + "/ssh_host_ecdsa_key.pub");
    EXPECT_EQ(d.evidence(inv(sshd.port())),
              "Endpoint 127.0.0.1:" + std::to_string(sshd.port()) + "; local anchor " + a() +
                  "/ssh_host_ecdsa_key.pub (ecdsa-sha2-nistp256, " + e +
                  ")\nObserved preferred host key at numeric target 127.0.0.1; corroborated by the local public "
                  "file.\n");
  }
  {  // observed, but the served key is not local
    TempDir other;
    script_.scan = pp::RunOutput{"h " + readFile(makeKey(other, "x", "ecdsa")), {Term::Kind::exited, 0}};
    pi::Discovery d(env({a()}));
    EXPECT_EQ(d.resolve(inv(sshd.port())).error(), Error::ObservedMismatch);
    EXPECT_TRUE(d.warnings.at(0).starts_with("Untrusted observed key: ecdsa-sha2-nistp256 SHA256:"));
    EXPECT_EQ(d.probe_record.state, pp::State::failed);
    EXPECT_EQ(d.probe_record.cause, "ObservedMismatch");
    EXPECT_EQ(d.jsonReason(), pi::Reason::ObservedMismatch);
  }
  {  // automatic: nothing listens
    pi::Discovery d(env({a()}));
    ASSERT_TRUE(d.resolve(inv(closed)));
    EXPECT_EQ(d.selected->key.fingerprint, e);
    EXPECT_EQ(d.selected->evidence.origin, pi::Evidence::Origin::automatic);
    EXPECT_EQ(d.warnings.at(0),
              "Could not reach advertised SSH endpoint 127.0.0.1:" + std::to_string(closed) +
                  " from this machine (connections_failed). Check --hostname/--port; forwarded endpoints may not "
                  "allow hairpin connections. From another machine that can reach the host, inspect served "
                  "fingerprints:\n  'ssh-keyscan' '-T' '5' '-p' '" + std::to_string(closed) +
                  "' '-t' 'ecdsa,rsa' '--' '127.0.0.1' | ssh-keygen -lf - -E sha256\nCompare with the trusted local "
                  "candidates before using --expect-fingerprint; ssh-keyscan alone does not establish trust. The "
                  "phone must still verify the key.");
    EXPECT_NE(d.evidence(inv(closed)).find("automatically selected from one local key set; endpoint not probed "
                                           "from this machine (connections_failed).\nReachability was attempted"),
              std::string::npos);
  }
  {  // asserted RSA beside a P-256 key in the same directory: no probe, a warning
    std::size_t calls = script_.calls.size();
    place(ecdsa_, b());
    pi::Discovery d(env({a(), b()}));
    auto i = inv(closed);
    i.expect_fingerprint = r;
    ASSERT_TRUE(d.resolve(i));
    EXPECT_EQ(script_.calls.size(), calls);
    EXPECT_EQ(d.probe_record.state, pp::State::not_attempted);
    EXPECT_EQ(d.selected->key.fingerprint, r);
    ASSERT_EQ(d.warnings.size(), 1u);
    EXPECT_EQ(d.warnings[0], "asserted local anchor ssh-rsa " + r + " from " + a() +
                                 "/ssh_host_rsa_key.pub; higher-preference local anchor ecdsa-sha2-nistp256 " + e +
                                 " from " + a() +
                                 "/ssh_host_ecdsa_key.pub shares its directory/config. The phone will reject the "
                                 "asserted pin if that higher algorithm is offered.");
    // ... though the two default sets disagree, so the automatic road refuses.
    pi::Discovery amb(env({a(), b()}));
    EXPECT_EQ(amb.resolve(inv(closed)).error(), Error::AmbiguousAnchors);
    EXPECT_TRUE(amb.warnings.at(0).starts_with("Could not reach advertised SSH endpoint"));
  }
}

TEST_F(PairDiscovery, AgreementAndNamedInstallations) {
  place(ecdsa_, a());
  const std::uint16_t closed = Listening::closedPort();
  const std::string key_base = ecdsa_.substr(0, ecdsa_.size() - 4);
  const std::string one = program("one", "hostkey " + key_base + "\n");
  const std::string two = program("two", "hostkey " + rsa_.substr(0, rsa_.size() - 4) + "\n");
  const std::string none = program("none", "hostkey " + dir_.file("gone") + "\n");
  const std::string broken = program("broken", "");
  script_.configs[broken] = pp::RunOutput{"", {Term::Kind::exited, 1}};
  {  // two installations with different keys
    pi::Environment e = env({a()});
    e.programs = {one, two};
    pi::Discovery d(std::move(e));
    EXPECT_EQ(d.resolve(inv(closed)).error(), Error::AmbiguousAnchors);
  }
  {  // one answered, another could not be read: installation unknown
    pi::Environment e = env({a()});
    e.programs = {one, broken};
    pi::Discovery d(std::move(e));
    EXPECT_EQ(d.resolve(inv(closed)).error(), Error::AmbiguousAnchors);
    EXPECT_TRUE(d.installationUnknown());
    auto json = d.json(inv(closed));
    ASSERT_TRUE(json);
    EXPECT_NE(json->find("\"unambiguous\":{\"value\":false,\"reason\":\"unknown_installation\"}"), std::string::npos);
    EXPECT_NE(d.refusal(inv(closed)).find("\nAn installed sshd configuration could not be read;"), std::string::npos);
  }
  {  // only an operator file: no tier, the automatic road takes it
    pi::Discovery d(env({}));
    auto i = inv(closed);
    i.host_key_pub = rsa_;
    ASSERT_TRUE(d.resolve(i));
    EXPECT_EQ(d.selected->source, rsa_);
  }
  {  // a named server whose configuration names only a missing file
    pi::Discovery d(env({a()}));
    auto i = inv(closed);
    i.sshd = none;
    EXPECT_EQ(d.resolve(i).error(), Error::NamedConfigRestriction);
    std::string text = d.refusal(i);
    EXPECT_NE(text.find(" (ineligible under readable named config)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("rerun: "), std::string::npos) << text;
    EXPECT_NE(text.find("Correct the named installation/configuration;"), std::string::npos);
    auto json = d.json(i);
    ASSERT_TRUE(json);
    EXPECT_NE(json->find("\"named_eligible\":false,\"rerun_argv\":null,\"rerun_command\":null"), std::string::npos);
  }
  {  // a named server that does not exist restricts nothing
    pi::Discovery d(env({a()}));
    auto i = inv(closed);
    i.sshd = dir_.file("nope");
    ASSERT_TRUE(d.resolve(i));
  }
}

TEST_F(PairDiscovery, ReportAndRefusal) {
  place(ecdsa_, a());
  const std::uint16_t closed = Listening::closedPort();
  const std::string e = fp(ecdsa_);
  const std::string cfg = program("sshd", "hostkey " + a() + "/ssh_host_ecdsa_key\n");
  pi::Environment en = env({a()});
  en.programs = {cfg};
  pi::Discovery d(std::move(en));
  auto i = inv(closed);
  i.name = "Ann's box";
  TempDir other;
  i.expect_fingerprint = fp(makeKey(other, "x", "ecdsa"));
  EXPECT_EQ(d.resolve(i).error(), Error::UnanchoredAssertion);
  auto json = d.json(i);
  ASSERT_TRUE(json);
  // One key through a configuration and the default file: one candidate,
  // two sources on one path, the lower group id first.
  const std::string p = a() + "/ssh_host_ecdsa_key.pub";
  const std::string argv = "[\"kel\",\"pair\",\"--hostname\",\"127.0.0.1\",\"--port\",\"" + std::to_string(closed) +
                           "\",\"--name\",\"Ann's box\",\"--user\",\"me\",\"--kel-home\",\"/h/.kel\",\"--ttl\","
                           "\"120\",\"--listen-port\",\"0\",\"--expect-fingerprint\",\"" + e + "\"]";
  const std::string quoted = "'kel' 'pair' '--hostname' '127.0.0.1' '--port' '" + std::to_string(closed) +
                             "' '--name' 'Ann'\\''s box' '--user' 'me' '--kel-home' '/h/.kel' '--ttl' '120' "
                             "'--listen-port' '0' '--expect-fingerprint' '" + e + "'";
  // The default group "<dir>/a" sorts before the configured "<dir>/sshd".
  std::string want_sources = "\"sources\":[{\"path\":\"" + p + "\",\"kind\":\"default\",\"group\":0},{\"path\":\"" +
                             p + "\",\"kind\":\"configured\",\"group\":1}]";
  std::string quoted_json;
  for (char c : quoted) quoted_json += c == '\\' ? std::string("\\\\") : std::string(1, c);
  EXPECT_TRUE(json->starts_with("{\"schema_version\":1,\"status\":\"refused\",\"reason\":\"UnanchoredAssertion\","
                                "\"endpoint\":{\"hostname\":\"127.0.0.1\",\"hostname_source\":\"hostname_flag\","
                                "\"ssh_port\":" + std::to_string(closed) + "},\"selected\":null,\"candidates\":[{"
                                "\"algorithm\":\"ecdsa-sha2-nistp256\",\"fingerprint\":\"" + e +
                                "\",\"preference_rank\":0," + want_sources + ",\"named_eligible\":true,"
                                "\"rerun_argv\":" + argv + ",\"rerun_command\":\"" + quoted_json + "\"}],\"groups\":[{\"id\":0,"
                                "\"kind\":\"default\",\"name\":\"" + a() + "\",\"fingerprints\":[\"" + e +
                                "\"]},{\"id\":1,\"kind\":\"configured\",\"name\":\"" + cfg +
                                "\",\"fingerprints\":[\"" + e + "\"]}]"))
      << *json;
  EXPECT_TRUE(json->ends_with(",\"unambiguous\":{\"value\":true,\"reason\":\"one_local_key_set\"},"
                              "\"candidates_complete\":true,\"has_more\":false,\"probe\":{\"status\":"
                              "\"not_attempted\",\"cause\":null,\"scope_skipped\":false,\"tried\":[],\"untried\":[],"
                              "\"elapsed_ms\":0},\"warnings\":[],\"skipped_sources\":[{\"path\":\"" + a() +
                              "/ssh_host_rsa_key.pub\",\"reason\":\"FileNotFound\"}]}"))
      << *json;
  std::string text = d.refusal(i);
  EXPECT_TRUE(text.starts_with("pair: UnanchoredAssertion for 127.0.0.1:" + std::to_string(closed) +
                               "; identity selection refused before listener/token creation.\nThe asserted "
                               "fingerprint has no local anchor;"))
      << text;
  EXPECT_NE(text.find("\nLocally anchored candidates (not network observations):\n  ecdsa-sha2-nistp256 " + e +
                      "\n    " + p + " [configured group " + cfg + "]\n    " + p + " [default group " + a() +
                      "]\n    rerun: " + quoted + "\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("Correct --hostname/--port if needed. Read-only inspection: 'kel' 'pair' '--hostname' "
                             "'127.0.0.1' '--port' '" + std::to_string(closed) +
                             "' '--name' 'Ann'\\''s box' '--user' 'me' '--kel-home' '/h/.kel' '--ttl' '120' "
                             "'--listen-port' '0' '--json'\n"))
      << text;
  // A refusal before collection: an error report with nothing gathered.
  pi::Discovery early(env({a()}));
  auto bad = inv(closed);
  bad.hostname = std::string(256, 'h');
  EXPECT_EQ(early.resolve(bad).error(), Error::InvalidInvocation);
  auto report = early.json(bad);
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("\"status\":\"error\",\"reason\":\"InvalidInvocation\""), std::string::npos);
  EXPECT_NE(report->find("\"selected\":null,\"candidates\":[],\"groups\":[],\"unambiguous\":{\"value\":false,"
                         "\"reason\":\"empty\"},\"candidates_complete\":false,\"has_more\":false,\"probe\":{"
                         "\"status\":\"not_attempted\",\"cause\":null"),
            std::string::npos)
      << *report;
  // A path that is not UTF-8 is written as its bytes.
  pi::Discovery raw(env({}));
  ASSERT_TRUE(raw.skip("/x\xff", "FileNotFound"));
  EXPECT_NE(raw.json(bad)->find("{\"path\":[47,120,255],\"reason\":\"FileNotFound\"}"), std::string::npos);
}

TEST(PairReason, FailureNames) {
  pi::Discovery d(pi::Environment{});
  std::pair<std::string, pi::Reason> rows[] = {
      {"ExecTimeout", pi::Reason::ProbeTimeout},       {"StdoutStreamTooLong", pi::Reason::OutputLimit},
      {"StderrStreamTooLong", pi::Reason::OutputLimit}, {"FileNotFound", pi::Reason::ToolUnavailable},
      {"InvalidExe", pi::Reason::ToolUnavailable},     {"OutOfMemory", pi::Reason::OperationalFailure},
      {"ScannerFailed", pi::Reason::ScannerFailed},    {"ConnectionResetByPeer", pi::Reason::OperationalFailure},
  };
  EXPECT_EQ(d.jsonReason(), pi::Reason::selected);
  for (const auto& [name, reason] : rows) {
    d.failure = name;
    EXPECT_EQ(d.jsonReason(), reason) << name;
  }
  EXPECT_EQ(pi::reasonName(pi::Reason::OperationalFailure), "OperationalFailure");
  EXPECT_EQ(static_cast<int>(pi::Reason::OperationalFailure), 28);
}

}  // namespace
}  // namespace kel::test
