// The sentence every client of a session host prints when the host refused
// its connection as crowded (every place it keeps for connections that have
// not attached is held by one that speaks): one wording for every verb, each
// adding its own start and what it did not do. Client processes, any thread.
#pragma once

#include <string>
#include <string_view>

namespace kel::crowded_sentence {

// `head` is the verb's own start of the line ("attach refused: "), `name`
// the shell as the user named it, `untouched` what the verb did not do
// ("nothing was typed").
std::string of(std::string_view head, std::string_view name, std::string_view untouched);

}  // namespace kel::crowded_sentence
