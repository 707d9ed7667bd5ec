// `_mobile-file-read-v1`, run over SSH by a phone app (declared in
// cli/cli_verbs.h): the verb's whole work is the relay folder's.
#include <unistd.h>

#include "cli/cli_verbs.h"
#include "relay/mobile_file_read.h"

namespace kel::cli_verbs {

void runMobileFileRead(const command::MobileFileReadArgs&) { ::_exit(mobile_file_read::run()); }

}  // namespace kel::cli_verbs
