// The remote half of `kel label`: the request that labels the shell on the
// host, handed to the runner.
#include "cli/remote_runner.h"

namespace kel::remote_runner {

using std::string;
using std::string_view;

RemoteVerb remoteLabelRequest(string_view name, std::optional<string_view> expect_backing,
                              command::Words label_words) {
  RemoteVerb v;
  v.words = {"label", "--expect-backing", string(expect_backing.value_or(name)), string(name)};
  for (string_view w : label_words) v.words.emplace_back(w);
  v.bound_ms = 30000;
  v.timeout_sentence = "label timed out; the remote did not answer";
  return v;
}

void runRemoteLabel(string_view home, const RemoteHandle& remote, std::optional<string_view> expect_backing,
                    command::Words label_words) {
  runRemoteVerb(home, remote, remoteLabelRequest(remote.name, expect_backing, label_words));
}

}  // namespace kel::remote_runner
