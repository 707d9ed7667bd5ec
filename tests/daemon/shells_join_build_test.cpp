// The shells join over fixture inputs: which ids become rows and in which
// order, each row's lineage and flags, every finding and note, a query's
// selection, and the two renderings of a report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strict_json.h"
#include "daemon/alloc_failure.h"
#include "daemon/shells_join.h"
#include "session_host/crowded_sentence.h"

namespace kel::shells_join {
namespace shells_join_build_test {

using session_state::DestructiveOperation;
using session_state::DestructiveOperationKind;
using session_state::DestructiveOperationOutcome;
using session_state::DestructiveOperationPhase;
using session_state::SessionState;
using session_state::ShellSlot;

// Builds a slot whose handle is the text before the first dot, so "s1.g1" gives the handle "s1".
// An id without a dot becomes its own handle, because substr then takes the whole string.
ShellSlot slot(std::string backing, bool materialized = true) {
  ShellSlot s;
  // The handle has to be cut before the next line moves the string away.
  s.handle = backing.substr(0, backing.find('.'));
  s.backing_id = std::move(backing);
  s.materialized = materialized;
  return s;
}

// Builds a finished removal record. The operation id comes from the backing id, so two removals of
// one backing share an id. The lineage root is left at its default, and a test that needs one sets
// it afterwards.
DestructiveOperation removal(std::string backing, DestructiveOperationKind kind = DestructiveOperationKind::requested_kill) {
  DestructiveOperation op;
  op.id = "op-" + backing;
  op.backing_id = std::move(backing);
  op.kind = kind;
  op.phase = DestructiveOperationPhase::completed;
  op.outcome = DestructiveOperationOutcome::removed;
  return op;
}

// Holds a state and the inputs that point at it. The pointer refers to this object's own member,
// so a copied Fixture would still read the state of the one it was copied from. Tests change state
// and in freely between builds, and each build joins whatever they hold at that moment.
struct Fixture {
  SessionState state;
  Inputs in;
  Fixture() { in.state = &state; }
  // A failed join marks the test as failed and yields an empty report, so the error result is
  // never dereferenced here.
  Report build(std::optional<std::string_view> query = std::nullopt) {
    auto r = shells_join::build(in, query);
    EXPECT_TRUE(r);
    return r ? std::move(*r) : Report{};
  }
};

// Keeps the report's row order, so comparing the result checks the order as well as the
// membership.
std::vector<std::string> ids(const Report& r) {
  std::vector<std::string> out;
  for (const auto& row : r.rows) out.push_back(row.backing_id);
  return out;
}

// A handle is reused once its shell is gone: each generation's row names the
// removal that ended that generation, and a generation without a record of
// its own the removal that ended its lineage, never an earlier record of the
// same handle.
TEST(ShellsJoinBuild, TombstoneKindIsTheRemovalOfThatBacking) {
  // Sets the first generation of the lineage that the removal ended. With root 2, a removal of
  // s7.g4 accounts for g2, g3 and g4, but not for g1.
  auto rooted = [](std::string backing, DestructiveOperationKind kind, std::uint64_t root) {
    auto op = removal(std::move(backing), kind);
    op.lineage_root_generation = root;
    return op;
  };
  Fixture f;
  // s0.g3 has two records on purpose, and the first in list order decides its kind. The s7 records
  // describe two lineages of one handle: g1 alone, then g2 to g4.
  f.state.destructive_operations = {
      rooted("s0.g1", DestructiveOperationKind::journal_death, 1),
      rooted("s0.g2", DestructiveOperationKind::requested_kill, 2),
      rooted("s0.g3", DestructiveOperationKind::requested_kill, 3),
      removal("s0.g3", DestructiveOperationKind::journal_death),
      rooted("s7.g1", DestructiveOperationKind::journal_death, 1),
      rooted("s7.g4", DestructiveOperationKind::explicit_release, 2),
  };
  // No removal names s7.g3, so this attention entry is what gives it a row. Its kind then has to
  // come from the lineage that contains it.
  f.in.attention = {{"s7.g3", "working"}};
  auto r = f.build();
  // A missing row and a row without a kind would both come back as nullopt. The added failure
  // tells them apart.
  auto kindOf = [&](std::string_view id) -> std::optional<std::string> {
    for (const auto& row : r.rows) {
      if (row.backing_id == id) return row.tombstone_kind;
    }
    ADD_FAILURE() << "no row " << id;
    return std::nullopt;
  };
  EXPECT_EQ(kindOf("s0.g1"), "journal_death");
  EXPECT_EQ(kindOf("s0.g2"), "requested_kill");
  EXPECT_EQ(kindOf("s0.g3"), "requested_kill");  // its first record; the host's death folded after
  EXPECT_EQ(kindOf("s7.g3"), "explicit_release");  // ended with the lineage s7.g2..g4
  EXPECT_EQ(kindOf("s7.g1"), "journal_death");
}

TEST(ShellsJoinBuild, RowsAndLineage) {
  Fixture none;
  auto empty = none.build();
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_TRUE(empty.mismatches.empty() && empty.agent_notes.empty() && empty.session_notes.empty());
  EXPECT_EQ(formatDetails(empty), "no shells");
  EXPECT_EQ(formatRowsJson(empty), "[]");
  EXPECT_TRUE(shells_join::build(Inputs{}, std::nullopt));  // no state at all

  // A live shell with its socket: one clean "current" row.
  Fixture live;
  live.state.shell_slots = {slot("s1.g1")};
  live.in.sockets = {"s1.g1"};
  auto clean = live.build();
  ASSERT_EQ(clean.rows.size(), 1u);
  EXPECT_EQ(clean.rows[0].lineage, "current");
  // A current row is its own successor. A retired or indeterminate row has none.
  EXPECT_EQ(clean.rows[0].successor, std::optional<std::string>("s1.g1"));
  EXPECT_TRUE(clean.rows[0].advertised && clean.rows[0].socket);
  EXPECT_TRUE(clean.mismatches.empty());
  EXPECT_EQ(formatDetails(clean),
            "s1.g1 handle=s1 advertised=yes socket=yes attention=- lineage=current successor=s1.g1 session=unknown "
            "responsible=unknown\n");

  // Each source in its turn, empty names ignored, one row per id at its
  // first source.
  Fixture many;
  // s2.g1 is only reserved, so it is not advertised and the slots give it no row. It appears
  // later, when the attention list names it.
  many.state.shell_slots = {slot("s1.g1"), slot("s2.g1", false)};
  many.state.destructive_operations = {removal("s3.g1")};
  many.in.sockets = {"", "s4.g1", "s1.g1"};
  many.in.attention = {{"s2.g1", "working"}, {"s4.g1", "blocked"}};
  many.in.close_intents = {"s5.g1", "s3.g1"};
  auto r = many.build();
  // Slots give s1.g1. Sockets skip the empty name, add s4.g1 and find s1.g1 already present.
  // Attention adds s2.g1, removals add s3.g1, and the close intents add s5.g1 because s3.g1
  // already has its row.
  EXPECT_EQ(ids(r), (std::vector<std::string>{"s1.g1", "s4.g1", "s2.g1", "s3.g1", "s5.g1"}));
  EXPECT_EQ(r.rows[2].lineage, "current");  // a reserved slot holds it
  EXPECT_FALSE(r.rows[2].advertised);
  EXPECT_EQ(r.rows[3].tombstone_kind, std::optional<std::string>("requested_kill"));
  EXPECT_EQ(r.rows[3].lineage, "retired");
  EXPECT_FALSE(r.rows[3].successor);
  // A close intent alone proves neither life nor removal, so the lineage stays open instead of
  // being called retired.
  EXPECT_EQ(r.rows[4].lineage, "indeterminate");
  const std::string d = " \u2014 ";
  // Findings follow row order, and one row can raise several: s4.g1 has attention and a socket but
  // no slot, so it gets two. s2.g1 is reported although a reserved slot holds it, since the test
  // for attention is whether the backing is advertised.
  EXPECT_EQ(r.mismatches,
            (std::vector<std::string>{
                "attention_without_slot: s4.g1" + d +
                    "durable attention remains after the advertised roster dropped this backing; Command Center must "
                    "not mint a row",
                "leftover_socket: s4.g1" + d + "dod socket without a slot is inventory, not a reattach row",
                "attention_without_slot: s2.g1" + d +
                    "durable attention remains after the advertised roster dropped this backing; Command Center must "
                    "not mint a row",
                "close_intent_retired: s3.g1" + d +
                    "client close-intent still names a released lineage; attach will fatal lineage retired",
                "close_intent_unresolved: s5.g1" + d +
                    "client arrangement names this backing but this KEL_HOME has no slot, socket, attention, or "
                    "tombstone; doctor the session host",
            }));
  const std::string details = formatDetails(r);
  // The detail line leaves out optional columns that have no value. This retired row prints its
  // tombstone and close intent but no successor, while the clean row above printed a successor and
  // neither of the others.
  EXPECT_NE(details.find("s3.g1 handle=s3 advertised=no socket=no attention=- lineage=retired tombstone=requested_kill "
                         "close_intent=yes session=unknown responsible=unknown\n"),
            std::string::npos)
      << details;
  // The leading newline in the pattern checks that the finding starts a line of its own.
  EXPECT_NE(details.find("\nleftover_socket: s4.g1"), std::string::npos);
  const std::string json = formatRowsJson(r);
  auto rows = strict_json::parseTree(json);
  ASSERT_TRUE(rows) << json;
  ASSERT_EQ(rows->root().count, 5u);
  // Unlike the detail line, the JSON keeps absent values as explicit nulls or false, so a reader
  // finds the same keys in a row with no tombstone or agent. The closing comma shows that further
  // rows follow.
  EXPECT_TRUE(formatRowsJson(r).starts_with(
      R"([{"backing_id":"s1.g1","handle":"s1","advertised":true,"socket":true,"attention":null,"lineage":"current","successor":"s1.g1","tombstone":null,"close_intent":false,"agent":null,"login_session":{"state":"unknown","keychain":"unprobed"},"responsible":{"state":"unknown"}},)"))
      << formatRowsJson(r);
}

TEST(ShellsJoinBuild, QueriesSelectAndAnUnnamedOneIsUnresolvable) {
  Fixture f;
  f.state.shell_slots = {slot("s1.g2")};
  f.in.sockets = {"s1.g1", "s1.g2", "s2.g1"};
  // A bare handle selects every generation of it. s1.g2 comes first although the socket list names
  // s1.g1 first, because slots are read before sockets.
  EXPECT_EQ(ids(f.build("s1")), (std::vector<std::string>{"s1.g2", "s1.g1"}));
  EXPECT_EQ(ids(f.build("s1.g1")), (std::vector<std::string>{"s1.g1"}));
  // An empty query selects nothing and, unlike an unknown id, gets no row made up for it.
  EXPECT_TRUE(f.build("").rows.empty());
  // An id that no source names still gets one row, so the caller receives an explicit answer. Its
  // lineage is indeterminate, since finding no trace is not proof of removal.
  auto nobody = f.build("s9.g4");
  ASSERT_EQ(ids(nobody), (std::vector<std::string>{"s9.g4"}));
  EXPECT_EQ(nobody.rows[0].lineage, "indeterminate");
  EXPECT_EQ(nobody.mismatches,
            (std::vector<std::string>{"unresolvable: s9.g4 \u2014 no slot, socket, attention, tombstone, or "
                                      "close-intent names this id (absence is not retirement)"}));
  // A dotted id that is no backing id is its own handle and matches only itself.
  f.in.sockets = {"a.b"};
  auto odd = f.build("a");
  // "a" is not the handle of "a.b", so the socket is not selected. The single row here is the one
  // made for an unmatched query.
  EXPECT_EQ(ids(odd), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids(f.build("a.b")), (std::vector<std::string>{"a.b"}));
  EXPECT_EQ(f.build("a.b").rows[0].handle, "a.b");
}

TEST(ShellsJoinBuild, AgentAndSessionNotes) {
  Fixture f;
  f.state.shell_slots = {slot("s1.g1"), slot("s2.g1"), slot("s3.g1"), slot("s4.g1")};
  // A blocked grant with one pending declaration. It raises two notes, one for the waiting client
  // and one for the grant, and the row's admission reason becomes pending_client.
  AgentReport blocked;
  blocked.owner = Owner::per_handle_export;
  blocked.state = AgentState::unknown;
  blocked.capability = AgentCapability{};
  blocked.capability->source = AdmissionSource::grant_blocked;
  blocked.capability->pending_declarations = 1;
  // The owner is left at its default, which is printed as inherited. That selects the advice about
  // the external host agent, whereas the bare report below, with the same state but its own
  // export, is told to check agent forwarding.
  AgentReport host_policy;
  host_policy.state = AgentState::unreachable;
  host_policy.capability = AgentCapability{};
  host_policy.capability->source = AdmissionSource::host_policy;
  host_policy.capability->policy_error = "wrong_mode";
  host_policy.capability->retained_host_relays = 2;
  // Without a capability the host's policy and admission are unknown, which earns a note of its
  // own beside the unreachable one.
  AgentReport bare;
  bare.state = AgentState::unreachable;
  bare.owner = Owner::per_handle_export;
  // A client that opted out is a deliberate state. The exact comparison below has no entry for
  // s4.g1, so this report must stay silent.
  AgentReport opted;
  opted.state = AgentState::no_client;
  opted.capability = AgentCapability{};
  opted.capability->opted_out = true;
  // The inputs hold pointers to these local reports, so the reports have to outlive every build
  // that uses them.
  f.in.agents = {{"s1.g1", &blocked}, {"s2.g1", &host_policy}, {"s3.g1", &bare}, {"s4.g1", &opted}};
  Session unsupported;
  unsupported.kind = Session::Kind::observed;
  unsupported.asid = -7;
  unsupported.flags = 0x01;
  // The row prints the responsible process by its name, Terminal. The session shows as -7, and
  // these flags read as graphic=no.
  f.in.sessions = {{"s1.g1", unsupported, Responsible{"Terminal", 42, true}}};
  auto r = f.build();
  const std::string d = " \u2014 ";
  // Notes are grouped by row. Within s2.g1 the order is fixed too: reachability, then the policy
  // error, then the retained relays.
  EXPECT_EQ(r.agent_notes,
            (std::vector<std::string>{
                "agent_pending_client: s1.g1" + d + "a client declaration is pending; grant and host admissions are blocked",
                "agent_creation_grant: s1.g1 admission=grant_blocked retained_grant_relays=0" + d +
                    "pending or revoked grants block grant admission; retained grant relays may still sign; home and "
                    "client authority are reported separately",
                "agent_unreachable: s2.g1" + d +
                    "the host signing agent socket is missing or unreachable on fresh connections; check the external "
                    "host agent (owner: inherited)",
                "agent_policy_invalid: s2.g1 reason=wrong_mode",
                "agent_retained_host_relays: s2.g1 count=2" + d +
                    "these open relays retain host signing authority; current admission and the separate list probe do "
                    "not identify their signer",
                "agent_unreachable: s3.g1" + d +
                    "the agent does not answer on fresh connections; check agent forwarding and reattach (owner: "
                    "per_handle_export)",
                "agent_metadata_unknown: s3.g1" + d +
                    "host policy, admission and retained authority unknown; upgrade the session daemon for version-3 "
                    "diagnostics",
            }));
  EXPECT_TRUE(r.mismatches.empty());
  // A host without a console GUI never raises the session note.
  EXPECT_TRUE(r.session_notes.empty());
  // The shell's session is the same as before. Only the host's ability to show a GUI changes, and
  // that alone brings out the note.
  f.in.host_gui_available = true;
  r = f.build();
  ASSERT_EQ(r.session_notes.size(), 1u);
  EXPECT_TRUE(r.session_notes[0].starts_with("session_no_graphic_access: s1.g1" + d + "this shell is in audit session -7,"))
      << r.session_notes[0];
  const std::string details = formatDetails(r);
  EXPECT_NE(details.find(" agent=unknown agent_owner=per_handle_export agent_source=grant_blocked "
                         "agent_policy=absent agent_declarers=0 agent_clients=0 "
                         "agent_retained_host_relays=0 agent_admission_reason=pending_client "
                         "agent_list_evidence=separate_connection session=-7 graphic=no responsible=Terminal\n"),
            std::string::npos)
      << details;
  EXPECT_TRUE(strict_json::parseTree(formatRowsJson(r))) << formatRowsJson(r);
}

// A shell whose host refused a question as crowded is noted with what was
// not read: both questions, or only the login session's when the agent was
// read first (its report then stands in the row).
TEST(ShellsJoinBuild, ACrowdedHostsNoteSaysWhatWasNotRead) {
  Fixture f;
  f.state.shell_slots = {slot("s1.g1"), slot("s2.g1")};
  AgentReport read;
  read.state = AgentState::no_client;
  f.in.agents = {{"s2.g1", &read}};
  // The flag says whether the agent had been read before the host refused. It is false for s1.g1,
  // so both answers are missing, and true for s2.g1, so only the login session is.
  f.in.crowded = {{"s1.g1", false}, {"s2.g1", true}};
  const auto r = f.build();
  const std::string d = " \u2014 ";
  std::vector<std::string> crowded;
  // Keeps only the crowded notes, so other notes about the s2.g1 report do not enter the
  // comparison.
  for (const auto& n : r.agent_notes)
    if (n.starts_with("agent_host_crowded: ")) crowded.push_back(n);
  // The expected text is built with the same sentence helper and an empty first argument, so the
  // test fixes which facts are named and leaves the shared wording to the helper.
  EXPECT_EQ(crowded,
            (std::vector<std::string>{
                "agent_host_crowded: s1.g1" + d + crowded_sentence::of("", "s1.g1", "its agent and login session were not read"),
                "agent_host_crowded: s2.g1" + d + crowded_sentence::of("", "s2.g1", "its login session was not read"),
            }));
}

// The agent columns of a row: what the report found, then the host's
// answer when it has one, in the detail line and in the row's JSON.
TEST(ShellsJoinBuild, AgentColumnsInDetailsAndRows) {
  Fixture f;
  f.state.shell_slots = {slot("s1.g1"), slot("s2.g1"), slot("s3.g1")};
  // Fills nearly every column, so the two renderings can be compared value by value. The exported
  // form with the tilde is the path in both, while the resolved path appears only in the JSON.
  AgentReport served;
  served.owner = Owner::per_handle_export;
  served.state = AgentState::keyed;
  served.identities = 2;
  served.exported = "~/.kel/agent/s1.sock";
  served.path = "/home/u/.kel/agent/s1.sock";
  // The trailing newline is deliberate. The detail line must show it as a backslash and an n so
  // that the row stays on one line, and the JSON must escape it.
  served.upstream = "/tmp/ssh-abc/agent.7\n";
  served.target_kind = TargetKind::daemon_served;
  served.well_known_name = "1Password";
  served.approval_gated = true;
  AgentCapability c;
  c.source = AdmissionSource::home_daemon;
  c.policy = "enabled";
  // The policy's home, socket and consent are JSON fields only. The detail line goes straight from
  // the policy to the declarers.
  c.home = "/home/u";
  c.socket = "/run/host.sock";
  c.consent = "persistent-host-signing-v1";
  c.declarers = 1;
  c.clients = 2;
  c.key_record = "published";
  // The missing fourth value is the reason: "none" in the detail line and null in the JSON. The
  // anchor "sshd" is shown in the JSON only, and s1.g0 is the backing the grant was restored from.
  c.creator_grant = AgentGrant{"displaced", "/tmp/ssh-abc/agent.7", "direct", std::nullopt, "sshd", "s1.g0"};
  c.retained_grant_relays = 3;
  AgentHome home;
  home.kind = AgentHome::Kind::inspected;
  home.outcome = "unavailable";
  home.reason = "capacity";
  home.source_hex = std::string(32, 'a');
  // This text goes into the row's JSON as an object under "inspected", not as a quoted string. The
  // detail line uses the separate outcome, reason and source fields instead.
  home.status_json = R"({"version":1,"outcome":"unavailable"})";
  c.home_agent = home;
  // A provider with no path prints unknown in the detail line and null in the JSON.
  c.provider = true;
  c.retained_home_relays = 4;
  c.retained_declared_relays = 5;
  c.pending_declarations = 6;
  // This copies the capability, as the home agent was copied into it above, so anything set on c
  // after this line would not reach the report.
  served.capability = c;
  // With no capability the detail line ends its agent columns after the target kind, without even
  // the list evidence. The JSON keeps that field and writes nulls for the host's answers.
  AgentReport forwarded;
  forwarded.owner = Owner::legacy_global_export;
  forwarded.state = AgentState::empty;
  forwarded.exported = "~/.kel/agent.sock";
  forwarded.target = "/tmp/ssh-x/agent.1";
  forwarded.target_kind = TargetKind::forwarded_channel;
  // Everything is left at its default, which renders as an unknown state with an inherited owner.
  AgentReport inherited;
  f.in.agents = {{"s1.g1", &served}, {"s2.g1", &forwarded}, {"s3.g1", &inherited}};
  auto r = f.build();
  const std::string details = formatDetails(r);
  EXPECT_NE(details.find(
                " agent=keyed "
                "agent_owner=per_handle_export agent_path=~/.kel/agent/s1.sock agent_target_kind=daemon_served "
                "agent_upstream=/tmp/ssh-abc/agent.7\\n agent_name=1Password identities=2 approval_gated=yes "
                "agent_source=home_daemon agent_policy=enabled agent_declarers=1 agent_clients=2 "
                "agent_retained_host_relays=0 agent_key_record=published agent_grant_restored_from=s1.g0 "
                "agent_grant=displaced agent_grant_lifetime=selected_upstream agent_grant_origin=direct "
                "agent_grant_revocation_scope=new_admissions agent_grant_reason=none agent_retained_grant_relays=3 "
                "agent_pending_declarations=6 agent_home_provider=1password agent_home_provider_path=unknown "
                "agent_retained_home_relays=4 agent_retained_declared_relays=5 agent_home=unavailable "
                "agent_home_reason=capacity agent_home_source=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa "
                "agent_list_evidence=separate_connection session=unknown responsible=unknown\n"),
            std::string::npos)
      << details;
  EXPECT_NE(details.find(" agent=empty "
                         "agent_owner=legacy_global_export agent_path=~/.kel/agent.sock "
                         "agent_target=/tmp/ssh-x/agent.1 agent_target_kind=forwarded_channel session=unknown"),
            std::string::npos)
      << details;
  EXPECT_NE(details.find(" agent=unknown agent_owner=inherited session=unknown"),
            std::string::npos)
      << details;

  const std::string json = formatRowsJson(r);
  auto rows = strict_json::parseTree(json);
  ASSERT_TRUE(rows) << json;
  // One unbroken fragment fixes the field order as well as the values. The pending declarations
  // appear as a count while the admission reason stays null, because this admission came from the
  // home daemon and was not blocked.
  EXPECT_NE(json.find(R"("agent":{"owner":"per_handle_export","state":"keyed","identities":2,)"
                      R"("path":"~/.kel/agent/s1.sock","resolved":"/home/u/.kel/agent/s1.sock","target":null,)"
                      R"("target_kind":"daemon_served","upstream":"/tmp/ssh-abc/agent.7\n","well_known":"1Password",)"
                      R"("approval_gated":true,"agent_source":"home_daemon","agent_policy":"enabled",)"
                      R"("agent_policy_error":null,"agent_declarers":1,"agent_clients":2,)"
                      R"("agent_retained_host_relays":0,"agent_policy_home":"/home/u",)"
                      R"("agent_policy_socket":"/run/host.sock","agent_policy_consent":"persistent-host-signing-v1",)"
                      R"("creator_grant":{"state":"displaced","path":"/tmp/ssh-abc/agent.7","origin":"direct",)"
                      R"("lifetime":"selected_upstream","revocation_scope":"new_admissions","reason":null,)"
                      R"("anchor":"sshd","restored_from":"s1.g0"},"agent_retained_grant_relays":3,)"
                      R"("agent_admission_reason":null,"agent_key_record":"published",)"
                      R"("agent_retained_home_relays":4,"agent_retained_declared_relays":5,)"
                      R"("agent_home":{"inspected":{"version":1,"outcome":"unavailable"}},)"
                      R"("agent_remote_opt_out":false,"agent_pending_declarations":6,)"
                      R"("agent_home_provider":"1password","agent_home_provider_path":null,)"
                      R"("agent_list_evidence":"separate_connection"})"),
            std::string::npos)
      << json;
  // Without a host answer: the six nulls, and no policy home or grant.
  EXPECT_NE(json.find(R"("approval_gated":false,"agent_source":null,"agent_policy":null,"agent_policy_error":null,)"
                      R"("agent_declarers":null,"agent_clients":null,"agent_retained_host_relays":null,)"
                      R"("agent_list_evidence":"separate_connection"})"),
            std::string::npos)
      << json;
}

TEST(ShellsJoinBuild, IdsWithControlBytesAreEscapedEverywhere) {
  Fixture f;
  const std::string nl = "s7\n.g1";
  // This id has no dot, so the whole string, escape byte included, is also the handle. Both
  // columns of its detail line must therefore be escaped.
  const std::string esc = "s8\x1b[2J";
  AgentReport dangling;
  dangling.state = AgentState::dangling;
  f.in.sockets = {nl, esc};
  // Agents are matched to rows by the raw bytes. Escaping happens when text is produced, so an
  // escaped key here would not find its row.
  f.in.agents = {{nl, &dangling}};
  auto r = f.build();
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0].backing_id, nl);  // the report keeps the raw bytes
  for (const auto* list : {&r.mismatches, &r.agent_notes}) {
    for (const auto& line : *list) {
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
  }
  EXPECT_EQ(r.mismatches[0], "leftover_socket: s7\\n.g1 \u2014 dod socket without a slot is inventory, not a reattach row");
  EXPECT_TRUE(r.agent_notes[0].starts_with("agent_dangling: s7\\n.g1 ")) << r.agent_notes[0];
  const std::string details = formatDetails(r);
  EXPECT_NE(details.find("s8\\x1b[2J handle=s8\\x1b[2J "), std::string::npos) << details;
  // Only the escape byte can be ruled out for the whole text, since newlines legitimately separate
  // the detail lines.
  EXPECT_EQ(details.find('\x1b'), std::string::npos);
  const std::string json = formatRowsJson(r);
  auto rows = strict_json::parseTree(json);
  ASSERT_TRUE(rows);
  // Parsing the JSON gives the original bytes back, so escaping loses nothing.
  EXPECT_EQ(rows->root().items[0].find("backing_id")->text, nl);
}


// Every allocation of a join over every source fails in its turn: each
// failure is OutOfMemory with no report, and whatever the join built before
// it is freed again.
TEST(ShellsJoinBuild, AnAllocationFailureAnywhereLeavesNothingBehind) {
  // The inputs touch each source, and the reports carry optional strings, a grant and a home
  // agent, so that building rows, findings and notes all allocate. An id with a newline brings in
  // the escaping path as well.
  Fixture f;
  f.state.shell_slots = {slot("s1.g1"), slot("s2.g1", false), slot("s3.g2")};
  f.state.destructive_operations = {removal("s4.g1"), removal("s3.g1", DestructiveOperationKind::requested_kill)};
  f.in.sockets = {"s1.g1", "s5.g1", "s6\n.g1"};
  f.in.attention = {{"s2.g1", "working"}, {"s5.g1", "blocked"}};
  f.in.close_intents = {"s4.g1", "s7.g1"};
  AgentReport keyed;
  keyed.owner = Owner::per_handle_export;
  keyed.state = AgentState::keyed;
  keyed.identities = 2;
  keyed.exported = "~/.kel/agent/s1.sock";
  keyed.upstream = "/tmp/ssh-abc/agent.7";
  keyed.capability = AgentCapability{};
  keyed.capability->source = AdmissionSource::grant_blocked;
  keyed.capability->pending_declarations = 1;
  keyed.capability->retained_host_relays = 2;
  keyed.capability->policy_error = "wrong_mode";
  keyed.capability->creator_grant = AgentGrant{"revoked", "/tmp/a", "direct", "gone", "sshd", "s1.g0"};
  keyed.capability->home_agent = AgentHome{AgentHome::Kind::inspected, "unavailable", "gone", std::nullopt, "{}"};
  AgentReport bare;
  bare.owner = Owner::per_handle_export;
  bare.state = AgentState::unreachable;
  AgentReport dangling;
  dangling.state = AgentState::dangling;
  f.in.agents = {{"s1.g1", &keyed}, {"s2.g1", &bare}, {"s6\n.g1", &dangling}};
  Session apart;
  apart.kind = Session::Kind::observed;
  apart.asid = -7;
  f.in.sessions = {{"s1.g1", apart, Responsible{"Terminal", 42, true}}};
  f.in.host_gui_available = true;
  // Whatever the first join sets up once for the process is not its leak.
  const Report whole = f.build();
  // If one of these lists were empty, the loop below would never fail an allocation made for it.
  ASSERT_FALSE(whole.agent_notes.empty() || whole.mismatches.empty() || whole.session_notes.empty());

  std::uint64_t failures = 0;
  // Each round lets one more allocation succeed before the failure. If a join needs 50
  // allocations, rounds 1 to 50 each fail one, and round 51 runs to the end without firing and
  // leaves the loop.
  for (std::uint64_t nth = 1;; ++nth) {
    test::alloc_failure::arm(nth);
    auto r = shells_join::build(f.in, std::nullopt);
    // Both readings are taken before disarming and before any assertion, since assertions and
    // their messages may allocate themselves.
    const bool fired = test::alloc_failure::fired();
    const std::int64_t live_after_call = test::alloc_failure::live();
    test::alloc_failure::disarm();
    if (!fired) {
      ASSERT_TRUE(r) << "allocation " << nth;
      EXPECT_EQ(formatDetails(*r), formatDetails(whole));
      break;
    }
    ++failures;
    ASSERT_FALSE(r) << "allocation " << nth << " failed but the join reported";
    EXPECT_EQ(r.error(), Error::OutOfMemory) << "allocation " << nth;
    // A failed join holds only an error, so no block may remain. The count is not checked on
    // success, where the report rightly owns memory.
    EXPECT_EQ(live_after_call, 0) << "allocation " << nth << " failed and left blocks behind";
    // Bounds the loop in case the armed failure keeps firing and the join never gets through.
    ASSERT_LT(nth, 100000u) << "the join never completed";
  }
  EXPECT_GT(failures, 20u) << failures;  // the fixture is rich enough to fail in many places
}

}  // namespace
}  // namespace kel::shells_join
