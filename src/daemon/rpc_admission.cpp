/*
 * Sorts a connection's first version request and builds the JSON objects that answer it. classify
 * first lets Scanner walk the raw text without building a tree; only when that finds a foreign
 * version is the payload parsed strictly and compared with the admitted release. metadata and
 * refusal assemble their objects in a fixed member order, passing each value through rpc_server's
 * string appender.
 */
#include "daemon/rpc_admission.h"

#include "base/build_order_marker.h"
#include "base/strict_json.h"

#include <vector>
#include "daemon/rpc_server.h"

namespace kel::rpc_admission {

namespace {

std::string_view ownVersion() { return build_order_marker::ownBuild().versionText(); }
std::string_view ownSha() { return build_order_marker::ownBuild().shaText(); }

// A small JSON tokeniser that tracks depth and reports the value after every
// depth-1 "expected_version" key. Gives up (no foreign version) on anything it
// cannot read.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  // Returns at the first string that is the value of a depth-1 "expected_version" key. In
  // {"a":{"expected_version":"9"},"expected_version":"8"} the inner key is met at depth 2 and
  // passed over, and "8" is compared with this build's version.
  bool foreign() {
    int depth = 0;
    bool expect_key = false;      // inside an object, before a key
    bool after_target = false;    // the previous key was "expected_version" at depth 1
    std::vector<char> stack;
    while (true) {
      skipWs();
      if (i_ >= s_.size()) return false;
      char c = s_[i_];
      if (c == '{' || c == '[') {
        stack.push_back(c);
        ++depth;
        ++i_;
        expect_key = (c == '{');
        // An object or array as the key's value cancels the match, so {"expected_version":["9"]}
        // advertises nothing.
        after_target = false;
        continue;
      }
      if (c == '}' || c == ']') {
        if (stack.empty()) return false;
        stack.pop_back();
        --depth;
        ++i_;
        // The outermost value has closed; text after it is not looked at.
        if (depth == 0) return false;
        expect_key = false;
        continue;
      }
      if (c == ',') {
        ++i_;
        // After a comma the next string is a key inside an object but one more value inside an
        // array, and the top of the stack tells which.
        expect_key = !stack.empty() && stack.back() == '{';
        continue;
      }
      if (c == ':') {
        ++i_;
        continue;
      }
      if (c == '"') {
        std::string str;
        if (!readString(str)) return false;
        if (expect_key) {
          expect_key = false;
          after_target = (depth == 1 && str == "expected_version");
          continue;
        }
        if (after_target) return !str.empty() && str != ownVersion();
        continue;
      }
      // a literal or a number
      std::size_t start = i_;
      while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != ' ' &&
             s_[i_] != '\n' && s_[i_] != '\t' && s_[i_] != '\r')
        ++i_;
      if (i_ == start) return false;
      // A number or a literal such as null in the version's place counts as no version.
      if (after_target) return false;
    }
  }

 private:
  void skipWs() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  bool readString(std::string& out) {
    ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (i_ >= s_.size()) return false;
        char e = s_[i_++];
        out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
        if (e == 'u') i_ += 4;
        continue;
      }
      out.push_back(c);
    }
    // The text ran out before the closing quote, which makes foreign() give up.
    return false;
  }
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

bool advertisesForeignVersion(std::string_view payload) { return Scanner(payload).foreign(); }

Result<Classification> classify(std::string_view payload) {
  // Payloads with no version, this build's own version or text the scan cannot read leave here, so
  // the strict parse is spent only on a foreign version.
  if (!advertisesForeignVersion(payload)) return Classification::ordinary;
  auto tree = strict_json::parseTree(payload);
  // Running out of memory says nothing about the client, so it is kept apart from a mismatch;
  // other parse errors count as one.
  if (!tree) return fail(tree.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::VersionMismatch);
  const auto& root = tree->root();
  if (root.kind != strict_json::Value::Kind::Object) return fail(Error::VersionMismatch);
  const auto* v = root.find("expected_version");
  // The match is on exact text: "0.3.29" goes on, while "0.3.28" or "0.3.29 " is refused.
  if (!v || v->kind != strict_json::Value::Kind::String || v->text != kAdmittedEarlierRelease)
    return fail(Error::VersionMismatch);
  const auto* h = root.find("expected_build_hash");
  // The build hash may be absent or an empty string. Anything else, a non-string value included,
  // refuses even the admitted release.
  if (h && !(h->kind == strict_json::Value::Kind::String && h->text.empty())) return fail(Error::VersionMismatch);
  return Classification::restricted;
}

std::string metadata(std::string_view build_hash, const Identity& identity) {
  std::string out = "{\"version\":";
  rpc_server::appendJsonStringValue(out, ownVersion());
  out += ",\"build_hash\":";
  rpc_server::appendJsonStringValue(out, build_hash);
  out += ",\"git_sha\":";
  rpc_server::appendJsonStringValue(out, ownSha());
  out += ",\"source_id\":";
  rpc_server::appendJsonStringValue(out, identity.source_id);
  // An unknown host name leaves the member out instead of writing null.
  if (identity.host_name) {
    out += ",\"host_name\":";
    rpc_server::appendJsonStringValue(out, *identity.host_name);
  }
  out += "}";
  return out;
}

std::string refusal(std::string_view build_hash) {
  std::string out = "{\"error\":";
  rpc_server::appendJsonStringValue(out, errorName(Error::VersionMismatch));
  out += ",\"version\":";
  rpc_server::appendJsonStringValue(out, ownVersion());
  out += ",\"build_hash\":";
  rpc_server::appendJsonStringValue(out, build_hash);
  out += ",\"git_sha\":";
  rpc_server::appendJsonStringValue(out, ownSha());
  out += "}";
  return out;
}

}  // namespace kel::rpc_admission
