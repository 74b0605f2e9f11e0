#pragma once

#include <string>
#include <string_view>

namespace tarsek {

// `text` (a reply body, a header dump) fit for a log line: the values of JSON members and form
// fields whose names speak of tokens, codes, secrets, passwords, authorisation or e-mail, every
// e-mail address and every bearer token are replaced by "***" with their length, as in
// "***(163 chars)". Everything else stays as it was.
std::string maskSecrets(std::string_view text);

// The most bytes of a reply (a body, a header dump) that one log line carries.
inline constexpr size_t kLogExcerptLength = 400;

// `text` masked as `maskSecrets` does, then cut to at most kLogExcerptLength bytes, never
// inside a UTF-8 character, with "… (N bytes)" after a cut (N the length of `text`). Masking
// comes first, so a cut cannot leave part of a secret unmasked.
std::string maskedExcerpt(std::string_view text);

}  // namespace tarsek
