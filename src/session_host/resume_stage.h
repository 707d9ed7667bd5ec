// Program resume table staging: every change of the host's table of
// programs that asked to be resumed becomes one JSON document, handed to the
// background store writer, so that a later host of the same shell can
// relaunch them. An empty table is handed over as a removal.
//
// The document, without whitespace or line end:
//   {"schema":1,"uid":U,"records":[{"owner":{"pid":P,"start":S,"micros":M,
//    "boot":B},"accepted_s":A,"ancestry":[...],"argv":[...],"cwd":null or
//    {"path":D,"source":"report"|"owner"}}, ...]}
// records by ascending seq (stable); numbers in full decimal; a byte string
// that is not valid UTF-8 is written as an array of its byte values.
//
// The table and the store writer belong to the program-resume service; this
// module reads records through `RecordView` and hands the result to
// `Stage`. Loop thread only; never touches the file system.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kel::resume_stage {

enum class CwdSource : std::uint8_t { report = 0, owner = 1 };

struct RecordView {
  std::int32_t owner = 0;
  std::uint64_t start = 0;
  std::uint64_t micros = 0;
  std::string_view boot;  // 36 bytes
  std::int64_t accepted_s = 0;
  std::uint64_t seq = 0;
  std::span<const std::int32_t> ancestry;
  std::vector<std::string_view> argv;  // at least one
  std::optional<CwdSource> cwd_source;
  std::string_view cwd;  // when cwd_source is set
};

// The document for a non-empty table; OutOfMemory only.
Result<std::string> encodeDocument(std::span<const RecordView> records, std::uint32_t uid);

// A document to write, or none to remove the store file.
using Stage = std::function<void(std::optional<std::string> document)>;

// Stages the table once, or logs "program resume record encode failed" and
// stages nothing.
void stageResumeTable(std::span<const RecordView> records, std::uint32_t uid, const Stage& stage);

}  // namespace kel::resume_stage
