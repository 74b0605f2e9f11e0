#include "tarsek/library.h"

namespace tarsek {

const char* libraryVersion() {
  return TARSEK_VERSION;
}

}  // namespace tarsek
