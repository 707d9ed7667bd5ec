// `_mobile-file-read-v1`, run over SSH by a phone app (declared in
// cli/mobile_file_read_verb.h): the verb's whole work is the relay folder's.
#include <unistd.h>

#include "cli/mobile_file_read_verb.h"
#include "relay/mobile_file_read.h"

namespace kel::mobile_file_read_verb {

void runMobileFileRead(const command::MobileFileReadArgs&) { ::_exit(mobile_file_read::run()); }

}  // namespace kel::mobile_file_read_verb
