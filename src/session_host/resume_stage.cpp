/*
 * Turns the table of resumable programs into one compact JSON string and passes it to a callback.
 * stageResumeTable chooses between removal, encoding and, on failure, a log line; encodeDocument
 * orders the records and writes them by hand, with byteString for the fields that may hold
 * arbitrary bytes.
 */
#include "session_host/resume_stage.h"

#include <algorithm>
#include <new>

#include "base/log.h"
#include "base/out_of_memory.h"
#include "base/strict_json.h"

namespace kel::resume_stage {
namespace {

// The bytes FF 61 are not valid UTF-8 and come out as [255,97]. The unsigned cast keeps bytes from
// 0x80 up from printing as negative numbers.
void byteString(std::string& out, std::string_view s) {
  if (!strict_json::validUtf8(s)) {
    out += '[';
    for (std::size_t k = 0; k < s.size(); ++k) {
      if (k) out += ',';
      out += std::to_string(static_cast<unsigned char>(s[k]));
    }
    out += ']';
    return;
  }
  strict_json::writeString(out, s, strict_json::string_policy::kShortForms);
}

}  // namespace

Result<std::string> encodeDocument(std::span<const RecordView> records, std::uint32_t uid) {
  return out_of_memory::attempt([&]() -> Result<std::string> {
    // Sorting pointers leaves the caller's span untouched and copies no record; they stay valid
    // because the span outlives the call.
    std::vector<const RecordView*> order;
    order.reserve(records.size());
    for (const auto& r : records) order.push_back(&r);
    std::stable_sort(order.begin(), order.end(), [](const RecordView* a, const RecordView* b) { return a->seq < b->seq; });
    std::string out = "{\"schema\":1,\"uid\":" + std::to_string(uid) + ",\"records\":[";
    for (std::size_t k = 0; k < order.size(); ++k) {
      const RecordView& r = *order[k];
      if (k) out += ',';
      out += "{\"owner\":{\"pid\":" + std::to_string(r.owner) + ",\"start\":" + std::to_string(r.start) +
             ",\"micros\":" + std::to_string(r.micros) + ",\"boot\":";
      byteString(out, r.boot);
      out += "},\"accepted_s\":" + std::to_string(r.accepted_s) + ",\"ancestry\":[";
      for (std::size_t a = 0; a < r.ancestry.size(); ++a) {
        if (a) out += ',';
        out += std::to_string(r.ancestry[a]);
      }
      out += "],\"argv\":[";
      for (std::size_t a = 0; a < r.argv.size(); ++a) {
        if (a) out += ',';
        byteString(out, r.argv[a]);
      }
      out += "],\"cwd\":";
      // Without a source, `cwd` is ignored even if it holds text.
      if (!r.cwd_source) {
        out += "null";
      } else {
        out += "{\"path\":";
        byteString(out, r.cwd);
        out += *r.cwd_source == CwdSource::owner ? ",\"source\":\"owner\"}" : ",\"source\":\"report\"}";
      }
      out += '}';
    }
    out += "]}";
    return out;
  });
}

void stageResumeTable(std::span<const RecordView> records, std::uint32_t uid, const Stage& stage) {
  if (records.empty()) {
    stage(std::nullopt);
    return;
  }
  auto doc = encodeDocument(records, uid);
  // On failure `stage` is not called, so neither a new document nor a removal is requested.
  if (!doc) {
    log::default_log.warn("program resume record encode failed err={}", errorName(doc.error()));
    return;
  }
  stage(std::move(*doc));
}

}  // namespace kel::resume_stage
