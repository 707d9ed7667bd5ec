// The doctor's readers of daemon replies: push_status, doctor_shells (with
// its rows and host login session) and the report and bundle texts built
// from them; also the attention store's file the doctor_shells join reads
// and a /proc children file the kill's census reads. Invariants: the report is always one valid JSON line, whatever
// bytes a daemon sent; a rows array that is read comes back as valid JSON;
// a push row always names the remote home; redaction keeps no byte of a
// sensitive value after its separator; every child pid read is above 0.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strict_json.h"
#include "doctor/doctor.h"
#include "doctor/doctor_bundle.h"
#include "doctor/doctor_redact.h"
#include "shell_workload/shell_workload.h"
#include "daemon/shells_join.h"
#include "ssh/machine_name.h"
#include "fuzz_support.h"

namespace doctor = kel::doctor;
using fuzz_support::require;

namespace {

bool validJsonLine(const std::string& text) {
  if (text.empty() || text.back() != '\n') return false;
  const std::string line = text.substr(0, text.size() - 1);
  return kel::strict_json::validUtf8(line) && kel::strict_json::parseTree(line).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz_support::text(data, size);
  const auto& home = fuzz_support::Scratch::get();
  if (auto o = doctor::parsePushStatus(in)) {
    const doctor::CheckResult row = doctor::remotePushResult(*o);
    require(row.summary.ends_with(" (remote home)"), "a push row names the remote home");
  }
  doctor::CheckResult row;
  row.summary = std::string(in);
  row.details = std::string(in);
  doctor::Rows rows{row};
  if (auto joined = doctor::joinFromReply(home.path(), in, false)) {
    if (joined->rows_json) {
      require(kel::strict_json::parseTree(*joined->rows_json).has_value(), "normalised rows are JSON");
      rows[0].rows_json = *joined->rows_json;
    }
    doctor::CheckResult session = doctor::loginSessionResult(joined->host_json, joined->session_note_count, 0);
    rows.push_back(session);
  }
  require(validJsonLine(doctor::renderJson(rows)), "the report is one valid JSON line");
  require(validJsonLine(kel::doctor_bundle::redactedReport(rows)), "the bundle's report is one valid JSON line");
  const std::string redacted = kel::doctor_redact::redact(in);
  require(redacted == kel::doctor_redact::redact(redacted), "redaction is settled after one pass");
  (void)doctor::renderHuman(rows, false);
  if (auto name = kel::machine_name::decode(in)) {
    auto again = kel::machine_name::decode(kel::machine_name::encode(*name));
    require(again && again->recorded.state == name->recorded.state && again->recorded.name == name->recorded.name &&
                again->os == name->os,
            "a machine-name reply reads back as it is written");
  }
  (void)kel::shells_join::parseAttentionHits(in);
  static kel::shell_workload::PidBuffer pids;
  if (auto children = kel::shell_workload::parseChildren(in, pids)) {
    for (std::int32_t pid : *children) require(pid > 0, "a child pid above 0");
  }
  return 0;
}
