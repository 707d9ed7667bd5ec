/*
 * Adapts an RPC client to the presentation link interface: the connector dials a Unix socket and
 * moves the connected client into a link that owns it from then on.
 */
#include "rpc/presentation_link.h"

#include "rpc/rpc_client.h"
#include "rpc/rpc_wire.h"

namespace kel::presentation_link {

namespace {

class RpcLink final : public presentation_cli::Link {
 public:
  explicit RpcLink(rpc_client::RpcClient client) : client_(std::move(client)) {}
  Result<std::optional<std::string>> version() override {
    KEL_TRY(client_.version());
    // An empty optional is a success: the daemon answered the handshake but announced no usable
    // instance id.
    if (!client_.presentation_instance) return std::optional<std::string>();
    const auto& id = *client_.presentation_instance;
    return std::optional<std::string>(std::string(id.data(), id.size()));
  }
  Result<std::string> request(std::string_view payload) override {
    // This path puts no version frame in front of the request, so the handshake happens only if
    // version() was called first.
    return client_.sendRequestSequential(static_cast<std::uint8_t>(rpc_wire::MethodId::presentation), payload);
  }

 private:
  rpc_client::RpcClient client_;
};

}  // namespace

presentation_cli::Connector connector() {
  return [](std::string_view path, std::uint32_t connect_ms,
            std::uint32_t read_ms) -> Result<std::unique_ptr<presentation_cli::Link>> {
    auto client = KEL_TRY(rpc_client::RpcClient::connectEndpointWithin(rpc_client::Endpoint::unixPath(path), connect_ms,
                                                                       rpc_client::ReadBudget::millis(read_ms)));
    return std::unique_ptr<presentation_cli::Link>(std::make_unique<RpcLink>(std::move(client)));
  };
}

}  // namespace kel::presentation_link
