/*
 * Copies a borrowed endpoint into owned strings and lends it out again; a view points into its
 * owner, so it holds only while that owner lives unchanged.
 */
#include "ssh/ssh_endpoint.h"

namespace kel::ssh_endpoint {

OwnedEndpoint OwnedEndpoint::init(const Endpoint& endpoint) {
  OwnedEndpoint owned;
  owned.alias_ = endpoint.alias;
  owned.dial_ = endpoint.dial;
  owned.source_kind_ = endpoint.source;
  if (endpoint.source != Endpoint::Source::alias) owned.source_path_ = endpoint.path;
  return owned;
}

Endpoint OwnedEndpoint::view() const {
  if (source_kind_ == Endpoint::Source::alias || alias_ == dial_) return {alias_, alias_, Endpoint::Source::alias, {}};
  return {alias_, dial_, source_kind_, source_path_};
}

}  // namespace kel::ssh_endpoint
