// nlohmann::json for tests, with its heaviest templates compiled once.
//
// Every test unit that parsed or dumped a document compiled its own copy of
// basic_json's members, the lexer, the parser and the serializer, sanitized;
// support/json.cpp instantiates them once in the support library and every
// unit that includes this header instead of <nlohmann/json.hpp> calls that
// copy. The declarations cover nlohmann::json read from the inputs the tests
// parse: std::string, and a character array, pointer or std::string_view (all
// read through const char*).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
extern template class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
extern template class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;
extern template class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;
