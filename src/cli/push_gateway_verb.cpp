// The push-gateway verb: the parsed options handed to the gateway, whose
// refusal becomes the verb's one fatal line.
#include "cli/push_gateway_verb.h"
#include "cli/command.h"
#include "push/push_gateway.h"

namespace kel::push_gateway_verb {

void runPushGateway(const command::PushGatewayArgs& a) {
  push_gateway::Options o;
  o.replicas = a.replicas;
  o.port = a.port;
  o.bind_address = a.bind_address;
  o.policy = a.policy;
  o.attestation_off = a.attestation_off;
  o.attestation_replay_google = a.attestation_replay_google;
  o.trusted_proxy_storage = a.trusted_proxy_storage;
  o.trusted_proxy_count = a.trusted_proxy_count;
  if (auto refusal = push_gateway::run(o)) command::fatal("push-gateway: " + *refusal);
}

}  // namespace kel::push_gateway_verb
