#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace tarsek::tools {

// Reads one secret, a line of `input`: on a terminal after `prompt` on stderr with echo
// turned off, otherwise as it comes (a pipe or a file, one secret a line). The line break is
// dropped; nothing at the end of the input. Secrets never come from the command line, where
// other users of the machine and the shell's history see them.
std::optional<std::string> readSecretLine(std::FILE* input, const std::string& prompt);

}  // namespace tarsek::tools
