#pragma once

#include <string>
#include <string_view>

namespace tarsek {

// `text` (a reply body, a header dump) fit for a log line: the values of JSON members and form
// fields whose names speak of tokens, codes, secrets, passwords, authorisation or e-mail, every
// e-mail address and every bearer token are replaced by "***" with their length, as in
// "***(163 chars)". Everything else stays as it was.
std::string maskSecrets(std::string_view text);

}  // namespace tarsek
