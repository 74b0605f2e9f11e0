#pragma once

#include <cstdio>
#include <string_view>

namespace tarsek::host {

// The environment variable that names the libraries to load into the host application,
// separated by colons, as the device's loader reads its list.
inline constexpr char kInsertLibrariesVariable[] = "TARSEK_INSERT_LIBRARIES";

// Loads every library named in `list` (colon-separated; empty names are skipped), in order,
// with every symbol bound at once and visible to the libraries loaded after it; their
// constructors run on the calling thread before this returns. A library that cannot be loaded
// is reported on `errors` as "tarsek-host: cannot load <path>: <reason>" and the others are
// still loaded. The libraries stay loaded for the life of the process. Returns how many were
// loaded. Marks the toolkit as hosting an application first
// (`UIApplication::setHostingApplication`). Call on the main thread, with the platform ready,
// before the application launches.
size_t loadInsertedLibraries(std::string_view list, std::FILE* errors);

}  // namespace tarsek::host
