#include "cli/up_verb.h"

#include "cli/new_verb.h"

namespace kel::up_verb {

void runUp(const command::UpArgs& args) { new_verb::runStart(args, new_verb::StartVerb{}); }

}  // namespace kel::up_verb
