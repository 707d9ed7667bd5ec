// Shell method codecs: the shell_resolve request bytes on a real socket, and
// tables of daemon replies through the resolve, create, provenance and kill
// batch readers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "daemon/shell_rpc.h"

namespace kel::shell_rpc {
namespace shell_rpc_test {

using session_state::ReleaseTokenVerdict;
using session_state::ShellDisposition;

// Builds one wire frame: a four byte big-endian length, the method byte, then the payload. The
// length counts the method byte too, so a 15 byte payload under method 21 gives n = 16 and the
// header 00 00 00 10 15 in hex.
std::string frame(std::uint8_t method, std::string_view payload) {
  std::uint32_t n = static_cast<std::uint32_t>(payload.size() + 1);
  // Each cast keeps the low eight bits of the shifted length. The initializer list also keeps the
  // zero bytes, which a C string would end at.
  std::string f = {char(n >> 24), char(n >> 16), char(n >> 8), char(n), char(method)};
  f.append(payload);
  return f;
}

// Both ends of a connected socket pair, driven from one thread. The client is given sv[0]; the
// test keeps the other end as peer and closes it itself.
struct Pair {
  rpc_client::RpcClient client;
  int peer = -1;
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer = sv[1];
    // The five second budget makes a missing reply fail the call instead of hanging the test.
    client = std::move(*rpc_client::RpcClient::fromTcpStream(sv[0], rpc_client::ReadBudget::millis(5000)));
    client.first_request_pending = false;
  }
  ~Pair() { ::close(peer); }
  // Must run before the client call it answers. The frame waits in the socket buffer, so the
  // blocking call finds its reply at once and no second thread is needed.
  void reply(std::string_view payload) {
    auto f = frame(21, payload);
    EXPECT_EQ(::send(peer, f.data(), f.size(), MSG_NOSIGNAL), ssize_t(f.size()));
  }
  // Drains what the client has written so far and stops as soon as a read would block. Call it
  // after the request has returned, or it may come back empty or with part of a frame.
  std::string sent() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, std::size_t(n));
    return out;
  }
};

// Compares the request byte for byte, so member order counts as well as content: handle,
// expect_backing, release_token, answers. Optional members are left out when unset instead of
// being sent as null.
TEST(ShellResolveCodec, RequestBytes) {
  // The quote and the newline in the token show that it is escaped like any other JSON string. The
  // test owns this reference and gives it up with drop() at the end.
  auto* token = *release_authority::ReleaseAuthority::acquire("t\"k\n");
  struct Case {
    bool disposition;
    std::string handle;
    std::optional<std::string> expect;
    bool with_token;
    std::string sent;
  } cases[] = {
      {false, "s1", std::nullopt, false, R"({"handle":"s1"})"},
      {false, "s1", "s1.g4", false, R"({"handle":"s1","expect_backing":"s1.g4"})"},
      {false, "a\"b\\c", std::nullopt, false, R"({"handle":"a\"b\\c"})"},
      {true, "s1", std::nullopt, false, R"({"handle":"s1","answers":"disposition-v1"})"},
      {true, "s1", "s1.g4", true,
       R"({"handle":"s1","expect_backing":"s1.g4","release_token":"t\"k\n","answers":"disposition-v1"})"},
  };
  for (const auto& c : cases) {
    // A fresh pair for each case keeps the bytes of one request from showing up in the next
    // comparison.
    Pair p;
    p.reply(R"({"handle":"s1","backing_id":"s1.g4","state":"live"})");
    std::optional<std::string_view> expect;
    // A view into the table's own string, which outlives the call.
    if (c.expect) expect = *c.expect;
    if (c.disposition) {
      // The queued reply has no disposition member, and the call must still succeed: an answer in
      // the plain form is accepted here too.
      ASSERT_TRUE(shellResolveDisposition(p.client, c.handle, expect, c.with_token ? token : nullptr, nullptr));
    } else {
      ASSERT_TRUE(shellResolve(p.client, c.handle, expect, nullptr));
    }
    EXPECT_EQ(p.sent(), frame(21, c.sent));
  }
  // The smallest request, {"handle":"s1"}, is 15 bytes long.
  EXPECT_EQ(shellResolveRequest("s1", std::nullopt).size(), 15u);
  token->drop();
}

// An error text that names a known error maps to that error, and any other text becomes
// ShellResolveRefused. Both leave the text in the holder. A non-string error is an RpcError with
// nothing in the holder. For generation, null is accepted like a missing member, while -1, "2" and
// 1.5 are refused. A repeated member is reported as DuplicateField, even when both values would be
// valid states.
TEST(ShellResolveCodec, PlainReplies) {
  struct Case {
    const char* reply;
    // Empty means the reply must be accepted.
    std::optional<Error> error;
    std::string refusal;
  } cases[] = {
      {R"({"handle":"s3","backing_id":"s3.g2","state":"cold","generation":2,"resurrected_from":"s3.g1","spawn_cwd":"/w"})",
       std::nullopt, ""},
      {R"({"handle":"s3","backing_id":"s3.g2","state":"reserved","generation":null})", std::nullopt, ""},
      {R"({"handle":"s3","backing_id":"s3.g2","state":"live","resurrected_from":5})", std::nullopt, ""},
      {R"({"error":"StaleShellHandle"})", Error::StaleShellHandle, "StaleShellHandle"},
      {R"({"error":"FutureSchema"})", Error::FutureSchema, "FutureSchema"},
      {R"({"error":"SomethingElse"})", Error::ShellResolveRefused, "SomethingElse"},
      {R"({"error":7})", Error::RpcError, ""},
      {R"({"handle":"s3","backing_id":"s3.g2","state":"live","generation":-1})", Error::InvalidShellResolveResponse,
       ""},
      {R"({"handle":"s3","backing_id":"s3.g2","state":"live","generation":"2"})", Error::InvalidShellResolveResponse,
       ""},
      {R"({"handle":"s3","backing_id":"s3.g2","state":"live","generation":1.5})", Error::InvalidShellResolveResponse,
       ""},
      {R"({"handle":"s3","backing_id":"s3.g2","state":"dead"})", Error::InvalidShellResolveResponse, ""},
      {R"({"handle":"s3","backingId":"s3.g2","state":"live"})", Error::InvalidShellResolveResponse, ""},
      {R"({"handle":"s3","backing_id":"s3.g2","state":"live","state":"cold"})", Error::DuplicateField, ""},
      {"[]", Error::InvalidShellResolveResponse, ""},
      {"{", Error::SyntaxError, ""},
  };
  for (const auto& c : cases) {
    RefusalToken holder;
    auto r = parseShellResolveReply(c.reply, &holder);
    EXPECT_EQ(r.has_value(), !c.error) << c.reply;
    // error() may be read only when there is no value. If a reply that should fail was accepted,
    // the check above has already recorded it.
    if (!r && c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.reply;
    }
    EXPECT_EQ(holder.slice(), c.refusal) << c.reply;
  }
  // The holder is optional; null simply means the refusal text is not wanted.
  auto r = parseShellResolveReply(cases[0].reply, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->generation, 2u);
  EXPECT_EQ(r->state, ShellResolution::State::cold);
  EXPECT_EQ(r->resurrected_from, "s3.g1");
  EXPECT_EQ(r->spawn_cwd, "/w");
  // A resurrected_from of the wrong type, here the number 5, is dropped without failing the reply.
  EXPECT_FALSE(parseShellResolveReply(cases[2].reply, nullptr)->resurrected_from.has_value());
}

// Without extra storage the holder keeps the first 64 bytes of a refusal, so 100 characters come
// back as 64. The cut affects only the text, not the error that is returned.
TEST(ShellResolveCodec, RefusalHolderCapacity) {
  std::string text(100, 'e');
  std::string reply = "{\"error\":\"" + text + "\"}";
  RefusalToken small;
  EXPECT_EQ(parseShellResolveReply(reply, &small).error(), Error::ShellResolveRefused);
  EXPECT_EQ(small.slice(), text.substr(0, 64));
  std::vector<char> storage(RefusalToken::kFull);
  RefusalToken full;
  // The holder only points at this buffer. It must have kFull bytes and outlive every use of
  // slice().
  full.full_storage = storage.data();
  (void)parseShellResolveReply(reply, &full);
  EXPECT_EQ(full.slice(), text);
  EXPECT_TRUE(full.present());
  EXPECT_FALSE(RefusalToken{}.present());
}

// A reply with a disposition must also carry a known token verdict and exactly one of two things:
// the complete plain answer or a legacy_refusal. Both together are refused, and so is neither. A
// null disposition is an error, not a sign of the plain form, and backing_id may be null beside a
// refusal but not a number.
TEST(ShellResolveCodec, DispositionReplies) {
  // Members without the surrounding braces, so that they can be spliced into larger objects. Alone
  // in braces they form a complete plain reply.
  const std::string plain = R"("handle":"s1","backing_id":"s1.g1","state":"live")";
  struct Case {
    std::string reply;
    std::optional<Error> error;
  } cases[] = {
      {"{\"disposition\":\"live\",\"token\":\"match\"," + plain + "}", std::nullopt},
      {R"({"disposition":"stale","token":"absent","backing_id":null,"legacy_refusal":"StaleShellHandle"})",
       std::nullopt},
      {"{\"disposition\":\"live\",\"token\":\"match\"," + plain + ",\"legacy_refusal\":\"ShellHandleNotFound\"}",
       Error::InvalidShellResolveResponse},
      {R"({"disposition":"live","token":"match"})", Error::InvalidShellResolveResponse},
      {"{\"disposition\":\"live\"," + plain + "}", Error::InvalidShellResolveResponse},
      {"{\"disposition\":\"live\",\"token\":\"maybe\"," + plain + "}", Error::InvalidShellResolveResponse},
      {"{\"disposition\":null,\"token\":\"match\"," + plain + "}", Error::InvalidShellResolveResponse},
      {"{\"disposition\":\"gone\",\"token\":\"match\"," + plain + "}", Error::InvalidShellResolveResponse},
      {"{\"disposition\":\"live\",\"token\":\"match\",\"backing_id\":3,\"legacy_refusal\":\"X\"}",
       Error::InvalidShellResolveResponse},
      {R"({"disposition":"cold","token":"match","handle":"s1","state":"cold"})", Error::InvalidShellResolveResponse},
      {"{" + plain + "}", std::nullopt},
      {R"({"error":"LineageRetired"})", Error::LineageRetired},
  };
  for (const auto& c : cases) {
    auto r = parseShellDispositionReply(c.reply, nullptr);
    EXPECT_EQ(r.has_value(), !c.error) << c.reply;
    if (!r && c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.reply;
    }
  }
  // The checks from here on pick rows 0, 1 and 10 by index, so a row inserted earlier in the table
  // shifts them.
  auto live = parseShellDispositionReply(cases[0].reply, nullptr);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->disposition, ShellDisposition::live);
  EXPECT_EQ(live->token, ReleaseTokenVerdict::match);
  EXPECT_EQ(live->backing_id, "s1.g1");
  ASSERT_TRUE(live->legacy);
  auto stale = parseShellDispositionReply(cases[1].reply, nullptr);
  ASSERT_TRUE(stale);
  // A null backing_id reads as no backing at all, not as an empty string.
  EXPECT_FALSE(stale->backing_id);
  auto old = parseShellDispositionReply(cases[10].reply, nullptr);
  ASSERT_TRUE(old);
  // A plain reply says nothing about disposition, so that stays unset. The token verdict falls
  // back to absent, and the answer itself is found under legacy.
  EXPECT_FALSE(old->disposition);
  EXPECT_EQ(old->token, ReleaseTokenVerdict::absent);
  EXPECT_TRUE(old->legacy);

  // Listed in the order of the enumerators, because the loop compares each name with its index
  // cast to the enum: "live" at index 2 must equal ShellDisposition(2). A new enumerator in the
  // middle needs its name in the same place.
  const char* names[] = {"reserved", "reserved_successor", "live", "cold", "retired",
                         "released", "stale", "unknown", "unowned_socket", "legacy_unmanaged"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(dispositionFromName(names[i]), ShellDisposition(i));
  // Names match in exact case only.
  EXPECT_FALSE(dispositionFromName("Live"));
}

// ---- shell_create replies ---------------------------------------------------------------

const std::string kToken = std::string(32, 'a');
// A birth member without outer braces, to be spliced into a reply. Its reason matters: a
// degraded_reserved birth whose reason is null is refused in the table below.
const std::string kDegraded =
    R"("birth":{"version":1,"state":"degraded_reserved","policy":{"version":1,"mode":"best_effort"},"home_agent":"unavailable","reason":"unsupported"})";

// The backing id must belong to the handle, so handle s3 with s2.g7 is refused, as is a reply with
// no handle. Disagreeing spellings of the backing id are InvalidShellIdentity, while disagreeing
// spellings of the token are ConflictingJsonAliases, even if one of them is null. A null cwd or
// adopted counts as missing, but the wrong type is an error, and an empty token has an error of
// its own.
TEST(ShellCreateCodec, IdentityReplies) {
  // The birth rows tie state to token: a reserved birth needs a release token and an adopted one
  // must not have any. The states unavailable and materializing are well formed, yet they come
  // back as errors, so a caller never receives an identity for them. A null birth, a missing
  // reason or an unknown member inside it fails as InvalidDocument.
  struct Case {
    std::string reply;
    std::optional<Error> error;
  } cases[] = {
      // The daemon's reservation answer: every alias, both token and epoch forms, the degraded birth.
      {"{\"handle\":\"s1\",\"backing_id\":\"s1.g1\",\"backingId\":\"s1.g1\",\"durable_id\":\"s1.g1\","
       "\"release_token\":\"" + kToken + "\",\"releaseToken\":\"" + kToken +
           "\",\"creation_epoch\":\"e1\",\"creationEpoch\":\"e1\"," + kDegraded + "}",
       std::nullopt},
      {R"({"handle":"s1","backing_id":"s1.g1","backingId":"s1.g2"})", Error::InvalidShellIdentity},
      {R"({"handle":"s1","backing_id":"s1.g1","release_token":"a","releaseToken":"b"})",
       Error::ConflictingJsonAliases},
      {R"({"handle":"s1","backing_id":"s1.g1","release_token":null,"releaseToken":"b"})",
       Error::ConflictingJsonAliases},
      {R"({"handle":"s2","durableId":"s2.g1"})", std::nullopt},
      {R"({"handle":"s3","backing_id":"s2.g7"})", Error::InvalidShellIdentity},
      {R"({"backing_id":"s2.g7"})", Error::InvalidShellIdentity},
      {R"({"handle":"s1"})", Error::ShellCreateMissingDurableId},
      {R"({"handle":"s1","backing_id":7})", Error::ShellCreateDurableIdMustBeString},
      {R"({"handle":"s1","backing_id":"s1.g1","adopted":"yes"})", Error::ShellCreateStringFieldInvalid},
      {R"({"handle":"s1","backing_id":"s1.g1","adopted":null})", std::nullopt},
      {R"({"handle":"s1","backing_id":"s1.g1","cwd":5})", Error::ShellCreateStringFieldInvalid},
      {R"({"handle":"s1","backing_id":"s1.g1","cwd":null})", std::nullopt},
      {R"({"handle":"s1","backing_id":"s1.g1","release_token":7})", Error::ShellCreateStringFieldInvalid},
      {R"({"handle":"s1","backing_id":"s1.g1","release_token":""})", Error::ReleaseTokenEmpty},
      {R"({"handle":"s1","backing_id":"s1.g1","adopted":true,"birth":{"version":1,"state":"adopted","policy":{"version":1,"mode":"best_effort"},"home_agent":"ready","reason":null}})",
       std::nullopt},
      {R"({"handle":"s1","backing_id":"s1.g1","adopted":true,"release_token":"t","birth":{"version":1,"state":"adopted","policy":{"version":1,"mode":"best_effort"},"home_agent":"ready","reason":null}})",
       Error::InvalidBirthResult},
      {R"({"handle":"s1","backing_id":"s1.g1","birth":{"version":1,"state":"reserved","policy":{"version":1,"mode":"best_effort"},"home_agent":"ready","reason":null}})",
       Error::InvalidBirthResult},
      {R"({"handle":"s1","backing_id":"s1.g1","release_token":"t","birth":{"version":1,"state":"degraded_reserved","policy":{"version":1,"mode":"best_effort"},"home_agent":"unavailable","reason":null}})",
       Error::InvalidBirthResult},
      {R"({"handle":"s1","backing_id":"s1.g1","release_token":"t","birth":{"version":1,"state":"unavailable","policy":{"version":1,"mode":"require_ready"},"home_agent":"unavailable","reason":"denied"}})",
       Error::HomeAgentUnavailable},
      {R"({"handle":"s1","backing_id":"s1.g1","release_token":"t","birth":{"version":1,"state":"materializing","policy":{"version":1,"mode":"best_effort"},"home_agent":"ready","reason":null}})",
       Error::ShellBirthMaterializing},
      {R"({"handle":"s1","backing_id":"s1.g1","release_token":"t","birth":{"version":1,"state":"reserved","policy":{"version":1,"mode":"best_effort"},"home_agent":"ready"}})",
       Error::InvalidDocument},
      {R"({"handle":"s1","backing_id":"s1.g1","release_token":"t","birth":null})", Error::InvalidDocument},
      {R"({"handle":"s1","backing_id":"s1.g1","release_token":"t","birth":{"version":1,"state":"reserved","policy":{"version":1,"mode":"best_effort"},"home_agent":"ready","reason":null,"x":1}})",
       Error::InvalidDocument},
      {R"({"error":"ShellCreateOriginConflict"})", Error::ShellCreateOriginConflict},
      {R"({"error":"ShellBirthPolicyConflict"})", Error::ShellBirthPolicyConflict},
      {R"({"error":"UnsupportedBirthPolicy"})", Error::UnsupportedBirthPolicy},
      {R"({"error":"name member is not accepted"})", Error::RpcError},
      {R"({"error":1})", Error::RpcError},
      {"[]", Error::ShellCreateResponseMustBeObject},
  };
  for (const auto& c : cases) {
    // Each reply is decoded from its text alone, with no socket involved.
    auto r = parseShellCreateIdentity(c.reply);
    EXPECT_EQ(r.has_value(), !c.error) << c.reply;
    if (!r && c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.reply;
    }
  }
  // Row 0 gives every value in more than one spelling; the identity must hold each of them once.
  auto id = parseShellCreateIdentity(cases[0].reply);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->handle, "s1");
  EXPECT_EQ(id->backing_id, "s1.g1");
  // Stops the test here when there is no token, because the next line dereferences it.
  ASSERT_NE(id->release_token, nullptr);
  EXPECT_EQ(id->release_token->token(), kToken);
  EXPECT_EQ(id->creation_epoch, "e1");
  ASSERT_TRUE(id->birth);
  EXPECT_EQ(id->birth->state, shell_birth_protocol::State::degraded_reserved);
  EXPECT_EQ(id->birth->reason, shell_birth_protocol::Reason::unsupported);
  // Takes a second reference to the token. deinit() then gives up the identity's own, and the text
  // must still be readable through extra until the drop() below.
  auto* extra = id->retainRelease();
  id->deinit();
  EXPECT_EQ(extra->token(), kToken) << "a retained token outlives the identity";
  extra->drop();
}

// Two spellings of a member may both be present only if they hold equal scalars. Numbers compare
// by value, so 1 and 1.0 agree, while "1" and 1 do not. Arrays and objects conflict even when they
// look identical, as [1] and [1] do. A single spelling is never a conflict.
TEST(ShellCreateCodec, AliasRule) {
  struct Case {
    const char* object;
    bool conflict;
  } cases[] = {
      {R"({"a":1,"b":1.0})", false}, {R"({"a":1,"b":2})", true},          {R"({"a":null,"b":null})", false},
      {R"({"a":"x","b":"x"})", false}, {R"({"a":"1","b":1})", true},      {R"({"a":[1],"b":[1]})", true},
      {R"({"a":{},"b":{}})", true},    {R"({"b":true})", false},          {R"({"a":true,"b":false})", true},
  };
  const std::string_view names[] = {"a", "b"};
  for (const auto& c : cases) {
    auto tree = readReply(c.object);
    ASSERT_TRUE(tree);
    auto v = aliasValues(tree->root(), names);
    // A failed result is the conflict, so v without a value must go with conflict set to true.
    EXPECT_EQ(!v, c.conflict) << c.object;
  }
  auto none = readReply("{}");
  // With neither name present the call succeeds and holds nothing, which keeps a missing member
  // apart from a conflict.
  EXPECT_FALSE(aliasValues(none->root(), names).value());
}

// An id is 32 lowercase hex digits, or 128 bits, so a repeat among eight ids would point to a
// generator that is not random rather than to chance.
TEST(ShellCreateCodec, RequestIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto id = generateCreateRequestId();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  // The set folds equal ids together, so a size of eight means all of them differ.
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(CreateIntent::fresh().id().size(), 32u);
}

// Collects one pair for each identity entry that names a predecessor; s1.g1 has none and is
// skipped. s2.g3 must come before s0.g4 as in the reply, so passing the entries through a sorted
// map would break callers that rely on the order.
TEST(ShellListCodec, ResurrectProvenance) {
  auto r = parseShellResurrectProvenance(
      R"({"shell_identity":{"s2.g3":{"resurrected_from":"s2.g1"},"s1.g1":{},"s0.g4":{"resurrected_from":"s0.g2"}}})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].successor, "s2.g3") << "in the reply's own order";
  EXPECT_EQ((*r)[0].predecessor, "s2.g1");
  EXPECT_EQ((*r)[1].successor, "s0.g4");
  struct Case {
    const char* reply;
    // A missing shell_identity is a valid reply with no pairs. One of the wrong type is an error,
    // as is a single bad entry inside it.
    std::optional<Error> error;
  } cases[] = {
      {R"({"shell_identity":{"s1.g1":{}}})", std::nullopt},
      {R"({"shells":[]})", std::nullopt},
      {R"({"shell_identity":{"s1.g1":"x"}})", Error::InvalidShellListResponse},
      {R"({"shell_identity":[]})", Error::InvalidShellListResponse},
      {R"({"shell_identity":{"s1.g1":{"resurrected_from":1}}})", Error::InvalidShellListResponse},
      {R"({"error":"x"})", Error::RpcError},
      {"[]", Error::InvalidShellListResponse},
  };
  for (const auto& c : cases) {
    auto p = parseShellResurrectProvenance(c.reply);
    EXPECT_EQ(p.has_value(), !c.error) << c.reply;
    // None of the accepted rows names a predecessor, so their lists must all be empty.
    if (p) {
      EXPECT_TRUE(p->empty());
    }
    if (!p && c.error) {
      EXPECT_EQ(p.error(), *c.error) << c.reply;
    }
  }
}

// A batch member lists names from the request. Each must be a string, be among those asked for,
// appear once and not be in the excluded list; one bad name refuses the whole member. A missing
// member is an empty list.
TEST(ShellKillCodec, BatchNamesAndCauses) {
  const std::vector<std::string> asked = {"s1", "s2", "s3"};
  struct Case {
    const char* reply;
    const char* member;
    // Names that may not appear in this member although they were asked for.
    std::vector<std::string> excluded;
    bool ok;
  } cases[] = {
      {R"({"failed":["s1","s2"]})", "failed", {}, true},
      {R"({"failed":["s1","s1"]})", "failed", {}, false},
      {R"({"failed":["s9"]})", "failed", {}, false},
      {R"({"failed":[1]})", "failed", {}, false},
      {R"({"failed":"s1"})", "failed", {}, false},
      {R"({"unresolved":["s1"]})", "unresolved", {"s1"}, false},
      {R"({})", "cancelled", {}, true},
  };
  for (const auto& c : cases) {
    auto tree = readReply(c.reply);
    ASSERT_TRUE(tree);
    auto names = decodeKillBatchNames(tree->root(), c.member, asked, c.excluded);
    EXPECT_EQ(names.has_value(), c.ok) << c.reply;
    if (!names) {
      // Every refusal gives the same error, whichever rule was broken.
      EXPECT_EQ(names.error(), Error::InvalidShellKillBatchResponse);
    }
  }
  auto tree = readReply(R"({"exit_pending":["s2"]})");
  // Here the list of failed names takes the place of the names asked for. s2 is awaiting exit but
  // did not fail, so the reply contradicts itself and is refused.
  std::vector<std::string> failed = {"s1"};
  EXPECT_FALSE(decodeKillBatchNames(tree->root(), "exit_pending", failed, {})) << "awaiting exit must be failed";

  // A cause name has 1 to 64 characters, starts with a letter and continues with letters, digits
  // or underscores. The 64 and 65 character words sit on either side of the limit.
  struct Word {
    std::string word;
    bool ok;
  } words[] = {{"a", true},   {std::string(64, 'k'), true}, {"", false}, {std::string(65, 'k'), false},
               {"1a", false}, {"_a", false},                {"a-b", false}, {"Kill_2", true}};
  for (const auto& w : words) EXPECT_EQ(isKillCauseName(w.word), w.ok) << w.word;
}

}  // namespace
}  // namespace kel::shell_rpc
