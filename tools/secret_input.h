#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace tarsek::tools {

// Reads one secret, a line of `input`: from a terminal after `prompt` on stderr with echo off,
// else as it comes (a pipe or a file, a secret a line); line break dropped, nothing at the end.
// Secrets never come from the command line, where other users and the shell's history see them.
std::optional<std::string> readSecretLine(std::FILE* input, const std::string& prompt);

}  // namespace tarsek::tools
