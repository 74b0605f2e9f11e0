#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The values that packing and unpacking hand to their callers and to each other.
namespace tarsek {

// An entry that was not extracted: its name in the archive and what was wrong with it.
struct EntryProblem {
  std::string entry;
  std::string problem;
};

// What packing stored: the file and folder entries written, and every item below the folder
// that has no entry (its path relative to the folder, and why).
struct PackSummary {
  uint64_t files = 0;
  uint64_t folders = 0;
  std::vector<EntryProblem> leftOut;
  // The errno of the first write to the archive that failed (ENOSPC: the volume filled); 0
  // when none did.
  int writeError = 0;
};

// An item of the folder being packed that is written while the rest is packed: it becomes the
// archive's last entry, packed as any other once `ready` says it is there. `ready` is called
// once, on the packing thread, when the walk of the folder is over and every other item went to
// the writer, so that what it writes into the folder (the item, and its write's temporary file)
// is seen by no walk; false means the item is not there, and the packing fails.
struct TrailingEntry {
  std::string relative;  // its path below the folder
  std::function<bool()> ready;
};

// Where an entry lies in its archive, to read it again without a walk.
struct EntryLocation {
  uint64_t directoryOffset = 0;
  uint64_t entryNumber = 0;
};

// Whether an outline keeps an entry's contents: its path below the destination and its
// declared size.
using KeepContents = std::function<bool(const std::string& relative, uint64_t size)>;

}  // namespace tarsek
