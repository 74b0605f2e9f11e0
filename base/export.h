#pragma once

// Marks what the engine library exports to the host and the tools. Everything else in the
// library is hidden, so a host that loads it sees only these names.
#define TARSEK_EXPORT __attribute__((visibility("default")))
