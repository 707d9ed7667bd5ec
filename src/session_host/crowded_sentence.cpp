#include "session_host/crowded_sentence.h"

namespace kel::crowded_sentence {

std::string of(std::string_view head, std::string_view name, std::string_view untouched) {
  std::string s(head);
  s += "the session host of '";
  s += name;
  s += "' refused the connection at once: every place it keeps for connections that have not attached is held by "
       "one that is speaking; ";
  s += untouched;
  s += "; try again once one has ended";
  return s;
}

}  // namespace kel::crowded_sentence
