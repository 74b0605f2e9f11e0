#include "tools/secret_input.h"

#include <termios.h>
#include <unistd.h>

namespace tarsek::tools {

std::optional<std::string> readSecretLine(std::FILE* input, const std::string& prompt) {
  const int fd = fileno(input);
  termios saved{};
  const bool terminal = isatty(fd) == 1 && tcgetattr(fd, &saved) == 0;
  if (terminal) {
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  std::string line;
  bool any = false;
  for (int c = std::fgetc(input); c != EOF; c = std::fgetc(input)) {
    any = true;
    if (c == '\n') {
      break;
    }
    line.push_back(static_cast<char>(c));
  }
  if (terminal) {
    tcsetattr(fd, TCSAFLUSH, &saved);
  }
  if (!any) {
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

}  // namespace tarsek::tools
