// The daemon's program-status pieces that need no running broker: the
// dismiss receipt, the dismissal's authority and the marks without a broker.
#include <gtest/gtest.h>

#include "daemon/rpc_server.h"

namespace kel::rpc_server {
namespace rpc_server_program_test {

TEST(ProgramDismissReceipt, CarriesTheExchangesReceiptInOrder) {
  program_status_control::Receipt r;
  r.seq = 7;
  r.instance = std::string(32, 'a');
  r.changed = false;
  auto json = programDismissReceipt("s3", "k", r);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, "{\"handle\":\"s3\",\"surface_key\":\"k\",\"accepted\":true,\"changed\":false,\"instance\":\"" +
                       std::string(32, 'a') + "\",\"seq\":7}");
  r.changed = true;
  r.instance = "i\"";
  EXPECT_EQ(*programDismissReceipt("s\x01", "k", r),
            "{\"handle\":\"s\\u0001\",\"surface_key\":\"k\",\"accepted\":true,\"changed\":true,\"instance\":\"i\\\"\","
            "\"seq\":7}");
  r.instance = std::string(33, 'a');
  EXPECT_EQ(programDismissReceipt("s3", "k", r).error(), Error::ProgramDismissIndeterminate);
}

TEST(ProgramDismissReceipt, WithoutAStoreOrBrokerThereIsNoTargetAndNoMarks) {
  const DismissAuthority authority{nullptr, "s3"};
  EXPECT_EQ(authority.validate("s3.g1").error(), Error::ProgramSessionUnavailable);
  const auto m = RpcServer::programMark(nullptr, nullptr);
  EXPECT_EQ(m.staged_seq, 0u);
  EXPECT_EQ(m.applied_seq, 0u);
  EXPECT_EQ(m.committed_seq, 0u);
  EXPECT_EQ(m.status, program_status_store::ReceiptStatus::absent);
  program_status_wire::Request request;
  request.key = "s1.g1";
  request.seq = 3;
  EXPECT_EQ(RpcServer::programMark(nullptr, &request).status, program_status_store::ReceiptStatus::absent);
}

}  // namespace
}  // namespace kel::rpc_server
