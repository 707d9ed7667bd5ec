// The lifecycle protocol: the request and reply documents with their
// refusals, and the call over a real owner service's socket (method 205),
// which under KEL_AGENT=none never connects for enable or enroll.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/home_agent_lifecycle.h"
#include "base/io_ctx.h"
#include "daemon_ssh/ssh_master_owner.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace kel {
namespace home_agent_lifecycle_test {

namespace lifecycle = home_agent_lifecycle;

// Checks the request and reply parsers against tables of JSON text, then sends parsed requests
// through lifecycle::call to a service started by the test itself. In both tables
// Error::Unexpected marks a row that must parse; such a row is also written out and parsed again,
// and the two values must be equal, so a field the writer loses shows up as a difference. The last
// test depends on its order: the calls that need a missing socket run before the service starts,
// and KEL_AGENT is unset before enable is sent to it.
const std::string kLocal = R"({"local":{"kind":"local","account":"u","home":"/t/b"}})";
// This is a complete document with request id 3 of its own, so it goes to the parser without
// request() around it.
const std::string kEnroll = R"({"version":1,"request_id":3,"command":{"enroll":{"expected_revision":1,"transport":)" +
                            kLocal + R"(,"home_selector":"/t/b","target":{"expected_revision":0,"mode":"enroll"}}}})";

// The version is inserted as raw JSON text, so a row can pass "2" and reach the version check with
// a command that is otherwise valid.
std::string request(const std::string& command, const std::string& version = "1") {
  return R"({"version":)" + version + R"(,"request_id":7,"command":)" + command + "}";
}

// Slot numbers fail in two ways: 63 is the last that parses, 64 is well formed but gives
// EnrollmentAbsent, and 256, more than eight bits hold, makes the document itself invalid. Numbers
// must be written as plain integers, so 1.0 and 1e3 are refused although both are whole.
TEST(HomeAgentLifecycle, RequestTable) {
  // A command holds exactly one known verb with its own fields: two verbs at once, the unknown
  // verb launch, an inspect without its slot and an enable with an extra x are all
  // InvalidDocument.
  struct Case {
    std::string text;
    Error error;  // Unexpected: it parses
  } cases[] = {
      {request(R"({"inspect":{"slot":null}})"), Error::Unexpected},
      {request(R"({"inspect":{"slot":63}})"), Error::Unexpected},
      {kEnroll, Error::Unexpected},
      {request(R"({"exclude":{"excluded":true,"slot":2,"expected_revision":4}})"), Error::Unexpected},
      {request(R"({"resume":{"expected_revision":4,"slot":2,"transport":)" + kLocal + "}}"), Error::Unexpected},
      {request(R"({"up":{"expected_revision":4,"slot":2}})"), Error::Unexpected},
      {request(R"({"inspect":{}})"), Error::InvalidDocument},
      {request(R"({"inspect":{"slot":null},"enable":{"expected_revision":1}})"), Error::InvalidDocument},
      {request(R"({"inspect":{"slot":64}})"), Error::EnrollmentAbsent},
      {request(R"({"suspend":{"expected_revision":1,"slot":64}})"), Error::EnrollmentAbsent},
      {request(R"({"inspect":{"slot":256}})"), Error::InvalidDocument},
      {request(R"({"inspect":{"slot":1.0}})"), Error::InvalidDocument},
      {request(R"({"inspect":{"slot":1e3}})"), Error::InvalidDocument},
      {request(R"({"enable":{"expected_revision":1.0}})"), Error::InvalidDocument},
      {request(R"({"enable":{"expected_revision":1e3}})"), Error::InvalidDocument},
      {request(R"({"enable":{"expected_revision":1,"x":1}})"), Error::InvalidDocument},
      {request(R"({"launch":{}})"), Error::InvalidDocument},
      {request(R"({"enable":{"expected_revision":1}})", "2"), Error::UnsupportedHomeSourceControl},
      {R"({"version":1,"request_id":7})", Error::InvalidDocument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = lifecycle::parseRequest(c.text);
    if (c.error == Error::Unexpected) {
      ASSERT_TRUE(r) << errorName(r.error());
      // Values are compared, not text, because the writer may order fields differently from a row
      // such as the exclude one.
      auto again = lifecycle::parseRequest(lifecycle::serializeRequest(*r));
      ASSERT_TRUE(again) << lifecycle::serializeRequest(*r);
      EXPECT_EQ(*again, *r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The slot a request names.
  EXPECT_EQ(lifecycle::parseRequest(request(R"({"inspect":{"slot":null}})"))->slot(), std::nullopt);
  EXPECT_EQ(lifecycle::parseRequest(request(R"({"retire":{"expected_revision":1,"slot":9}})"))->slot(),
            std::optional<lifecycle::Slot>(9));
  // An enroll reads as having no slot because the registry picks one when it prepares the
  // enrollment.
  EXPECT_EQ(lifecycle::parseRequest(kEnroll)->slot(), std::nullopt);
  // 16,384 bytes are read, 16,385 are too many.
  std::string padded = request(R"({"inspect":{"slot":null}})");
  // Trailing spaces are legal in JSON, so the padded request differs from a valid one in length
  // alone: at exactly kMessageMax it parses, and one more space fails on size.
  padded += std::string(lifecycle::kMessageMax - padded.size(), ' ');
  EXPECT_TRUE(lifecycle::parseRequest(padded));
  EXPECT_EQ(lifecycle::parseRequest(padded + " ").error(), Error::MessageTooLarge);
}

TEST(HomeAgentLifecycle, ReplyRules) {
  // Builds 64 booleans, one for each slot, with only the first true, which agrees with the
  // selected slot 0 in the inspection below.
  const std::string slots = [] {
    std::string s = "[true";
    for (int i = 1; i < 64; ++i) s += ",false";
    return s + "]";
  }();
  const std::string available =
      R"({"available":{"revision":2,"enabled":true,"identity":{"source":"abcdefghijklmnop","public_key":[)" +
      std::string("1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32") +
      R"(]},"slots":)" + slots +
      R"(,"selected":{"slot":0,"record":{"transport":)" + kLocal +
      R"(,"target_revision":1,"lifecycle":"active","excluded":false,"home_selector":"/t/b","enrollment":{"confirmed":{}}},"eligible":true,"custody":{"absent":{}}},"runtime":{"active":{"phase":"online","wake_subscribed":true,"data_ready":false,"demand_known":true,"demand":false,"error_name":null}}}})";
  auto reply = [](const std::string& outcome, const std::string& inspection, const std::string& version = "1") {
    return R"({"version":)" + version + R"(,"request_id":3,"outcome":)" + outcome + R"(,"inspection":)" + inspection + "}";
  };
  // An outcome of changed or unchanged needs an available inspection. Paired with an unavailable
  // one the reply is still well formed, so the error is InvalidHomeSourceControl; InvalidDocument
  // is for a wrong shape or an unknown word, such as pending "later" or a bare "failed".
  struct Case {
    std::string text;
    Error error;
  } cases[] = {
      {reply(R"({"changed":{}})", available), Error::Unexpected},
      {reply(R"({"pending":"enrollment"})", available), Error::Unexpected},
      {reply(R"({"failed":"PublicationUnknown"})", R"({"unavailable":"PublicationUnknown"})"), Error::Unexpected},
      {reply(R"({"changed":{}})", R"({"unavailable":"PublicationUnknown"})"), Error::InvalidHomeSourceControl},
      {reply(R"({"unchanged":{}})", R"({"unavailable":"PublicationUnknown"})"), Error::InvalidHomeSourceControl},
      {reply(R"({"pending":"later"})", available), Error::InvalidDocument},
      {reply(R"({"changed":{}})", available, "2"), Error::UnsupportedHomeSourceControl},
      {reply(R"("failed")", R"({"unavailable":"X"})"), Error::InvalidDocument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = lifecycle::parseReply(c.text);
    if (c.error == Error::Unexpected) {
      ASSERT_TRUE(r) << errorName(r.error());
      const std::string written = lifecycle::serializeReply(*r);
      auto again = lifecycle::parseReply(written);
      ASSERT_TRUE(again) << written;
      EXPECT_EQ(*again, *r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // A source id that is valid UTF-8 is written as text and read back as
  // the same 16 bytes.
  auto r = lifecycle::parseReply(reply(R"({"changed":{}})", available));
  ASSERT_TRUE(r);
  const std::string written = lifecycle::serializeReply(*r);
  // Comparing parsed values cannot show which form the writer chose for the id, so the written
  // text is searched.
  EXPECT_NE(written.find(R"("source":"abcdefghijklmnop")"), std::string::npos) << written;
  const auto& a = std::get<lifecycle::Available>(r->inspection);
  EXPECT_EQ(std::string(a.identity->source.begin(), a.identity->source.end()), "abcdefghijklmnop");
  ASSERT_TRUE(a.selected);
  EXPECT_TRUE(a.selected->eligible);
}

TEST(HomeAgentLifecycle, CallsAndTheAgentSwitch) {
  test::EnvGuard env{"KEL_AGENT"};
  test::TempDir dir;
  const std::string home = std::filesystem::canonical(dir.path()).string();
  ::chmod(home.c_str(), 0700);
  auto inspect = lifecycle::parseRequest(request(R"({"inspect":{"slot":null}})"));
  auto enable = lifecycle::parseRequest(request(R"({"enable":{"expected_revision":0}})"));
  auto enroll = lifecycle::parseRequest(kEnroll);
  // The requests are dereferenced from here on, so a failed parse has to stop the test first.
  ASSERT_TRUE(inspect && enable && enroll);

  // Nobody serves the home: without an agent, enable and enroll fail before
  // they connect; every other command meets the missing socket.
  env.set("KEL_AGENT", "none");
  // A missing socket would give FileNotFound, as inspect shows below, so AgentDisabled means the
  // switch was tested before the connection.
  EXPECT_EQ(lifecycle::call(home, *enable, 1000).error(), Error::AgentDisabled);
  EXPECT_EQ(lifecycle::call(home, *enroll, 1000).error(), Error::AgentDisabled);
  auto absent = lifecycle::call(home, *inspect, 1000);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), Error::FileNotFound) << errorName(absent.error());

  // An owner service without a source configuration answers that it has
  // none, for the request's id.
  env.unset("KEL_AGENT");
  // The service starts only now because the calls above count on nobody listening in this home.
  auto service = ssh_master_owner::Service::start(home, io_ctx::systemClock());
  ASSERT_TRUE(service) << errorName(service.error());
  // With KEL_AGENT unset, enable is no longer stopped on the caller's side and gets the same
  // answer as inspect.
  for (const auto* req : {&*inspect, &*enable}) {
    auto r = lifecycle::call(home, *req, 5000);
    ASSERT_TRUE(r) << errorName(r.error());
    EXPECT_EQ(r->request_id, 7u);
    // The call itself succeeds: a service that cannot carry out the command says so inside the
    // reply, so callers must check the outcome as well as the result.
    ASSERT_TRUE(std::holds_alternative<lifecycle::Failed>(r->outcome));
    EXPECT_EQ(std::get<lifecycle::Failed>(r->outcome).error, "OwnerUnsupported");
    EXPECT_TRUE(std::holds_alternative<lifecycle::InspectionUnavailable>(r->inspection));
  }
  // This resets the pointer held in the result, not the result, so the service is let go while its
  // temporary home still exists.
  service->reset();
}

}  // namespace
}  // namespace kel
