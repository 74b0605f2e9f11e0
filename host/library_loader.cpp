#include "host/library_loader.h"

#include <dlfcn.h>

#include <string>

#include "platform/uikit/application.h"

namespace tarsek::host {

size_t loadInsertedLibraries(std::string_view list, std::FILE* errors) {
  // What the libraries' constructors look at to know they run inside an application.
  platform::uikit::UIApplication::setHostingApplication(true);
  size_t loaded = 0;
  while (!list.empty()) {
    const auto colon = list.find(':');
    const std::string path(list.substr(0, colon));
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    if (path.empty()) {
      continue;
    }
    // The handle is never closed: the library's hooks and observers live as long as the
    // application.
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      const char* reason = dlerror();
      std::fprintf(errors, "tarsek-host: cannot load %s: %s\n", path.c_str(),
                   reason != nullptr ? reason : "unknown error");
      continue;
    }
    ++loaded;
  }
  return loaded;
}

}  // namespace tarsek::host
