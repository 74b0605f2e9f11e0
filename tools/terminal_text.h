#pragma once

#include <string>
#include <string_view>

namespace tarsek::tools {

// `text` as it may be shown on a terminal: names and messages come from the host's files and
// backups, and a crafted one must not move the cursor, clear the screen, reorder what follows
// or fake lines of its own. Valid UTF-8 that prints stays as it is; a backslash becomes "\\";
// tab, line feed and carriage return become "\t", "\n" and "\r"; other control bytes and each
// byte that is not part of valid UTF-8 become "\xNN"; C1 controls, line and paragraph
// separators and the direction marks, embeddings, overrides and isolates become "\uNNNN".
std::string printableText(std::string_view text);

}  // namespace tarsek::tools
