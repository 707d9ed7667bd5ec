#include "push/push_gateway.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>

#include "base/env_vars.h"
#include "base/test_seams.h"
#include "base/fs_compat.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "push/push_gateway_config.h"
#include "push/push_jwt.h"
#include "push/push_attest_apple.h"
#include "push/push_attest_google.h"
#include "push/push_mint.h"
#include "push/push_server.h"
#include "push/push_tls.h"
#include "push/push_transport.h"

namespace kel::push_gateway {
namespace {

namespace cfgns = push_gateway_config;

void writeOut(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // printing ignores write errors
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}
void line(std::string_view text) { writeOut(std::string(text) + "\n"); }

std::string endpoint(const push_server::Listener& l) {
  return std::to_string(l.address[0]) + "." + std::to_string(l.address[1]) + "." +
         std::to_string(l.address[2]) + "." + std::to_string(l.address[3]) + ":" + std::to_string(l.port);
}

std::string bindText(const Options& o) {
  return std::to_string(o.bind_address[0]) + "." + std::to_string(o.bind_address[1]) + "." +
         std::to_string(o.bind_address[2]) + "." + std::to_string(o.bind_address[3]) + ":" +
         std::to_string(o.port);
}

std::string generatedBearer() {
  std::uint8_t raw[16];
  io_ctx::randomBytes(raw, sizeof raw);
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) hex::writeByte(raw[i], out.data() + 2 * i);
  return out;
}

push_mint::RandomFill gatewayRandom() {
  return [](std::span<std::uint8_t> out) { io_ctx::randomBytes(out.data(), out.size()); };
}

std::optional<std::string> runRecording(const Options& o) {
  auto token = env_vars::get(env_vars::Var::KEL_PUSH_GATEWAY_TOKEN);
  bool generated = !token || token->empty();
  std::string bearer = generated ? generatedBearer() : std::string(*token);
  if (o.attestation_replay_google && !o.attestation_off) return "--attestation-replay requires --attestation off";
  if (o.attestation_off) {
    if (o.bind_address[0] != 127) {
      return "--attestation off refused: " + std::string(errorName(Error::AttestationOffRequiresLoopback));
    }
    if (o.replicas && *o.replicas != 1) {
      return "--attestation off refused: " + std::string(errorName(Error::AttestationOffRequiresOneReplica));
    }
  }
  auto topic = env_vars::get(env_vars::Var::KEL_PUSH_APNS_TOPIC);
  auto parent = env_vars::get(env_vars::Var::KEL_PUSH_FCM_PARENT);
  push_server::Config cfg;
  cfg.bearer = bearer;
  cfg.apns_topic = topic ? std::string(*topic) : std::string(cfgns::kDefaultApnsTopic);
  cfg.fcm_parent = parent ? std::string(*parent) : std::string("projects/kel-dev");
  cfg.ttl_s = 600;
  if (o.attestation_off && cfg.apns_topic.size() > 52) return "KEL_PUSH_APNS_TOPIC is too long for --attestation off";

  auto listener = push_server::Listener::init(o.bind_address, o.port);
  if (!listener) return "cannot bind " + bindText(o) + ": " + std::string(errorName(listener.error()));

  // --attestation off: capability routes with keys made up now, and a
  // verifier that accepts any well-formed proof.
  std::unique_ptr<push_attest::AcceptingVerifier> verifier;
  std::unique_ptr<push_mint::Capabilities> caps;
  if (o.attestation_off) {
    verifier = std::make_unique<push_attest::AcceptingVerifier>(o.attestation_replay_google);
    push_mint::Config mc;
    auto randomKey = [] {
      push_capability::Key k;
      k.name = *push_capability::KeyName::parse("dev");
      io_ctx::randomBytes(k.bytes.data(), k.bytes.size());
      return k;
    };
    mc.ring.active = randomKey();
    io_ctx::randomBytes(mc.ring.id_key.data(), mc.ring.id_key.size());
    mc.key_certs.active = randomKey();
    mc.key_certs.app_id = cfg.apns_topic;
    mc.served = {cfg.apns_topic, std::string(cfgns::kDefaultAndroidPackage), push_capability::ApnsEnv::sandbox};
    mc.origin = "http://" + endpoint(*listener);
    mc.verifier = verifier.get();
    mc.trusted_proxies.assign(o.trusted_proxy_storage.begin(), o.trusted_proxy_storage.begin() + o.trusted_proxy_count);
    mc.admission.decode.replicas = o.replicas.value_or(1);
    auto built = push_mint::Capabilities::init(std::move(mc), io_ctx::systemClock(), gatewayRandom());
    if (!built) {
      listener->close();
      if (built.error() == Error::OutOfMemory) return "out of memory";
      return "the Play Integrity decode budget cannot give each of the 2 x --replicas pools at least one decode a "
             "day and a burst of one: " + std::string(errorName(built.error()));
    }
    caps = std::move(*built);
    cfg.capabilities = caps.get();
  }

  push_server::Reply apns, fcm;
  switch (o.policy) {
    case StubPolicy::all_delivered: break;
    case StubPolicy::all_drop:
      apns = {410, push_server::Reason::of("Unregistered")};
      fcm = {404, push_server::Reason::of("UNREGISTERED")};
      break;
    case StubPolicy::all_retry:
      apns = {503, push_server::Reason::of("ServiceUnavailable")};
      fcm = {503, push_server::Reason::of("UNAVAILABLE")};
      break;
  }
  push_server::Recorder recorder(apns, fcm);

  // Recording prints device tokens; say so when others can reach it.
  if (o.bind_address[0] != 127) {
    std::string warn = "kel: push-gateway: warning: recording mode prints device tokens; listening beyond loopback\n";
    (void)!::write(STDERR_FILENO, warn.data(), warn.size());
  }
  std::string where = endpoint(*listener);
  line("push gateway listening on http://" + where);
  line("policy: " + std::string(policyName(o.policy)));
  if (o.attestation_off) line("attestation: off (ephemeral keys; any well-formed proof mints)");
  line("point the host at it:");
  line("  export KEL_PUSH_GATEWAY=http://" + where + "/v1/intent");
  if (generated) {
    line("  export KEL_PUSH_GATEWAY_TOKEN=" + bearer);
  } else {
    line("  gateway bearer: taken from KEL_PUSH_GATEWAY_TOKEN");
  }
  line("^C to stop.");

  auto served = push_server::serve(*listener, cfg, recorder.transport(),
                                   [&recorder](std::optional<std::size_t> targets) {
                                     recorder.printNew(targets, writeOut);
                                   });
  listener->close();
  if (!served) return "serve failed: " + std::string(errorName(served.error()));
  return std::nullopt;
}

// Where each provider is reached. Test builds may point them at loopback
// fakes with KEL_TEST_PUSH_ENDPOINTS ("apns=localhost:4431,fcm=...").
struct Endpoints {
  push_transport::Endpoint apns{"api.push.apple.com", 443};
  push_transport::Endpoint apns_sandbox{"api.sandbox.push.apple.com", 443};
  push_transport::Endpoint fcm{"fcm.googleapis.com", 443};
  push_transport::Endpoint oauth{"oauth2.googleapis.com", 443};
  push_transport::Endpoint play{"playintegrity.googleapis.com", 443};
};

std::optional<Endpoints> providerEndpoints() {
  Endpoints e;
#if defined(KEL_TEST_SEAMS)
  auto seam = env_vars::getTestSeam(env_vars::TestSeam::push_endpoints);
  std::string_view rest = seam.value_or("");
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    auto eq = item.find('=');
    auto colon = item.rfind(':');
    if (eq == std::string_view::npos || colon == std::string_view::npos || colon < eq + 2) return std::nullopt;
    std::string_view name = item.substr(0, eq);
    std::string_view port_text = item.substr(colon + 1);
    unsigned port = 0;
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65'535) return std::nullopt;
    push_transport::Endpoint ep{std::string(item.substr(eq + 1, colon - eq - 1)), static_cast<std::uint16_t>(port)};
    if (name == "apns") e.apns = ep;
    else if (name == "apns_sandbox") e.apns_sandbox = ep;
    else if (name == "fcm") e.fcm = ep;
    else if (name == "oauth") e.oauth = ep;
    else if (name == "play") e.play = ep;
    else return std::nullopt;
  }
#endif
  return e;
}

// The five embedded roots; test builds may replace them with a PEM bundle
// named by KEL_TEST_PUSH_ANCHORS_FILE (an unreadable one trusts nothing).
// The operating system's store is never consulted.
std::string trustAnchors() {
#if defined(KEL_TEST_SEAMS)
  if (auto path = env_vars::getTestSeam(env_vars::TestSeam::push_anchors_file)) {
    std::string pem;
    std::array<char, 65'536> buf;
    if (auto n = fs_compat::readFileUnsizedAbsolute(*path, buf)) pem.assign(buf.data(), *n);
    pem.push_back('\0');
    return pem;
  }
#endif
  return std::string(push_tls::embeddedAnchors());
}

// Capabilities mode's own pieces: the Play Integrity client with its own
// minter and token client (over the providers' link pool), the two
// verifiers and the capability routes.
struct CapabilityState {
  std::unique_ptr<push_transport::GoogleOAuth> play_oauth;
  std::unique_ptr<push_jwt::FcmMinter> play_minter;
  std::unique_ptr<push_transport::PlayIntegrity> play;
  std::unique_ptr<push_attest_google::GoogleVerifier> google;
  std::unique_ptr<push_attest_apple::AppleVerifier> apple;
  std::unique_ptr<push_mint::Capabilities> caps;
};

// Core dumps off before any secret is read; read back to be sure.
bool disableCoreDumps() {
  rlimit zero{0, 0};
  if (::setrlimit(RLIMIT_CORE, &zero) != 0) return false;
  rlimit back{};
  if (::getrlimit(RLIMIT_CORE, &back) != 0 || back.rlim_cur != 0) return false;
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return false;
  return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
}

std::optional<std::string> runCredentialed(const Options& o, const cfgns::Environment& env, bool capabilities) {
  if (o.policy != StubPolicy::all_delivered) return "--policy is available only in recording mode";
  if (o.attestation_off) {
    return "--attestation off refused: " +
           std::string(errorName(o.bind_address[0] == 127 ? Error::AttestationOffRefusesProviderCredentials
                                                          : Error::AttestationOffRequiresLoopback));
  }
  if (o.attestation_replay_google) return "--attestation-replay requires --attestation off";
  if (!disableCoreDumps()) return std::string(errorName(Error::CoreDumpDisableFailed));
  auto token = env_vars::get(env_vars::Var::KEL_PUSH_GATEWAY_TOKEN);
  if (!token || token->empty()) return "credentialed mode requires KEL_PUSH_GATEWAY_TOKEN";

  std::optional<push_jwt::Key> apns_key;
  bool sandbox = true;
  if (env.apns_key_file || env.apns_key_id || env.apns_team_id || env.apns_environment) {
    if (!env.apns_key_file) return "APNs configuration requires KEL_PUSH_APNS_KEY_FILE";
    if (!env.apns_key_id) return "APNs configuration requires KEL_PUSH_APNS_KEY_ID";
    if (!env.apns_team_id) return "APNs configuration requires KEL_PUSH_APNS_TEAM_ID";
    std::string apns_env = env.apns_environment.value_or("sandbox");
    if (apns_env != "sandbox" && apns_env != "production") {
      return "KEL_PUSH_APNS_ENVIRONMENT must be sandbox or production";
    }
    sandbox = apns_env == "sandbox";
    auto key = cfgns::loadApnsKey(*env.apns_key_file, *env.apns_key_id, *env.apns_team_id);
    if (!key) return "APNs key refused: " + std::string(errorName(key.error()));
    apns_key.emplace(std::move(*key));
  }
  std::string topic = env.apns_topic ? *env.apns_topic : std::string(cfgns::kDefaultApnsTopic);
  std::unique_ptr<push_jwt::FcmServiceAccount> account;
  if (env.fcm_service_account) {
    auto loaded = push_jwt::FcmServiceAccount::loadFile(*env.fcm_service_account);
    if (!loaded) return "Firebase service account refused: " + std::string(errorName(loaded.error()));
    account = std::move(*loaded);
  }
  std::string fcm_parent = account ? "projects/" + account->projectId() : std::string("projects/unconfigured");
  auto endpoints = providerEndpoints();
#if defined(KEL_TEST_SEAMS)
  if (!endpoints) return "KEL_TEST_PUSH_ENDPOINTS must be name=host:port items joined by \",\"";
#endif
  std::string anchors = trustAnchors();

  push_transport::CredentialedConfig tc;
  bool apns_on = apns_key.has_value();
  bool fcm_on = account != nullptr;
  if (apns_key) tc.apns = push_transport::ApnsCredentials{std::move(*apns_key), topic, sandbox};
  tc.fcm_account = std::move(account);
  tc.read_timeout_ms = 10'000;
  tc.connect_timeout_ms = 10'000;
  tc.anchors = anchors;
  tc.apns_endpoint = sandbox ? endpoints->apns_sandbox : endpoints->apns;
  tc.fcm_endpoint = endpoints->fcm;
  tc.oauth_endpoint = endpoints->oauth;
  auto providers = std::make_unique<push_transport::CredentialedProviders>(std::move(tc));

  // Capabilities mode: the key ring, the settings, the verifiers and the
  // capability routes, all built before the port is bound.
  std::unique_ptr<CapabilityState> cap_state;
  std::string cap_line = "capability routes: unconfigured (KEL_PUSH_CAPABILITY_KEYS_FILE unset)";
  if (capabilities) {
    auto keys = cfgns::loadKeyRing(*env.capability_keys_file);
    if (!keys) return "capability configuration refused: " + std::string(errorName(keys.error()));
    auto settings = cfgns::capabilitySettings(env, o.replicas, *keys);
    if (!settings) return "capability configuration refused: " + std::string(errorName(settings.error()));
    auto play_account = push_jwt::FcmServiceAccount::loadFile(*env.fcm_service_account);
    if (!play_account) return "Firebase service account refused: " + std::string(errorName(play_account.error()));
    cap_state = std::make_unique<CapabilityState>();
    auto& cs = *cap_state;
    cs.play_oauth = std::make_unique<push_transport::GoogleOAuth>(providers->dialer().dial(), endpoints->oauth);
    cs.play_minter = std::make_unique<push_jwt::FcmMinter>(
        std::move(*play_account), [o = cs.play_oauth.get()](std::string_view body) { return o->exchange(body); },
        std::string(push_jwt::kPlayIntegrityScope));
    cs.play = std::make_unique<push_transport::PlayIntegrity>(
        providers->dialer().dial(), endpoints->play, settings->play_package,
        [m = cs.play_minter.get()] { return m->authorization(io_ctx::systemClock().wallSeconds()); });
    cs.google = std::make_unique<push_attest_google::GoogleVerifier>(
        push_attest_google::Config{settings->play_package, settings->play_certificate_sha256},
        [p = cs.play.get()](std::string_view token) { return p->decode(token); });
    auto root = push_attest_apple::appleRootDer();
    cs.apple = std::make_unique<push_attest_apple::AppleVerifier>(
        push_attest_apple::Config{settings->app_id, std::vector<std::uint8_t>(root.begin(), root.end())},
        cs.google.get());

    push_mint::Config mc;
    mc.ring.active = keys->capability_active;
    mc.ring.retiring = keys->capability_retiring;
    mc.ring.kc_revoked = keys->revoked;
    mc.ring.id_key = keys->id_key;
    mc.key_certs.active = keys->key_cert_active;
    mc.key_certs.retiring = keys->key_cert_retiring;
    mc.key_certs.app_id = settings->app_id;
    mc.served = settings->served;
    mc.origin = settings->origin;
    mc.verifier = cs.apple.get();
    mc.trusted_proxies.assign(o.trusted_proxy_storage.begin(), o.trusted_proxy_storage.begin() + o.trusted_proxy_count);
    mc.admission.decode.replicas = settings->replicas;
    auto built = push_mint::Capabilities::init(std::move(mc), io_ctx::systemClock(), gatewayRandom());
    if (!built) {
      if (built.error() == Error::OutOfMemory) return "out of memory";
      return "capability configuration refused: " + std::string(errorName(built.error()));
    }
    cs.caps = std::move(*built);

    auto names = [](const push_capability::Key& active, const std::vector<push_capability::Key>& retiring) {
      std::string out(active.name.view());
      for (const auto& k : retiring) {
        out += ',';
        out += k.name.view();
      }
      return out;
    };
    std::string revoked;
    for (const auto& r : keys->revoked) {
      if (!revoked.empty()) revoked += ',';
      revoked += r.view();
    }
    cap_line = "capability routes: configured active=" + std::string(keys->capability_active.name.view()) +
               " accepted=" + names(keys->capability_active, keys->capability_retiring) +
               " kc_active=" + std::string(keys->key_cert_active.name.view()) +
               " kc_accepted=" + names(keys->key_cert_active, keys->key_cert_retiring) + " kc_revoked=" + revoked +
               " replicas=" + std::to_string(settings->replicas) + " app_id=" + settings->app_id +
               " package=" + settings->play_package + " origin=" + settings->origin;
  }


  push_server::Config cfg;
  cfg.bearer = std::string(*token);
  cfg.apns_topic = topic;
  cfg.fcm_parent = fcm_parent;
  cfg.ttl_s = 600;
  cfg.read_timeout_ms = 10'000;
  cfg.max_connections = 32;
  cfg.max_requests = 28;
  cfg.capabilities = cap_state ? cap_state->caps.get() : nullptr;

  auto listener = push_server::Listener::init(o.bind_address, o.port);
  if (!listener) return "cannot bind " + bindText(o) + ": " + std::string(errorName(listener.error()));
  std::string where = endpoint(*listener);
  line("push gateway listening on http://" + where);
  line("provider mode: credentialed");
  line(apns_on ? "  APNs: configured" : "  APNs: unconfigured");
  line(fcm_on ? "  FCM: configured" : "  FCM: unconfigured");
  line(cap_line);
  line("core dumps: disabled (RLIMIT_CORE=0 dumpable=0)");
  line("point the host at this URL and inject the same gateway credential:");
  line("  KEL_PUSH_GATEWAY=http://" + where + "/v1/intent");
  line("^C to stop.");
  auto served = push_server::serve(*listener, cfg, providers->transport(), {});
  listener->close();
  if (!served) return "serve failed: " + std::string(errorName(served.error()));
  return std::nullopt;
}

}  // namespace

std::string_view policyName(StubPolicy policy) {
  switch (policy) {
    case StubPolicy::all_drop: return "all_drop";
    case StubPolicy::all_retry: return "all_retry";
    default: return "all_delivered";
  }
}

std::optional<std::string> run(const Options& o) {
  auto env = cfgns::Environment::read();
  cfgns::ModeInputs in{o.attestation_off, o.trusted_proxy_count > 0, o.replicas.has_value()};
  auto mode = cfgns::selectMode(env, in);
  if (!mode) return "capability configuration refused: " + std::string(errorName(mode.error()));
  if (*mode == cfgns::Mode::recording) return runRecording(o);
  return runCredentialed(o, env, *mode == cfgns::Mode::capabilities);
}

}  // namespace kel::push_gateway
