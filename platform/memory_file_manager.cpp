#include "platform/memory_file_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_set>

#include "platform/file_error.h"
#include "platform/text.h"

namespace tarsek::platform {
namespace {

// The limits of Linux file systems, so that a path refused on disk is refused here too.
constexpr size_t kNameMax = 255;
constexpr size_t kPathMax = 4096;  // counts the terminating NUL: 4095 bytes fit
constexpr int kMaxLinks = 40;
constexpr uint64_t kFolderSize = 4096;
constexpr uint32_t kFolderPermissions = 0755;

struct Node;
using NodePtr = std::shared_ptr<Node>;

struct Node {
  FileType type = FileType::regular;
  std::string data;                        // a file's bytes
  std::string destination;                 // a link's destination, as given
  std::map<std::string, NodePtr> entries;  // a folder's entries, in byte order of their names
  uint32_t permissions = 0;
  TimePoint creationDate;
  TimePoint modificationDate;
  bool excludedFromBackup = false;
};

// Where a path leads: the folder chain down to the folder that holds the last component, that
// component's name, and the node there (null when nothing is there yet).
struct Place {
  int err = 0;
  std::vector<NodePtr> chain;  // empty for the root itself
  std::string name;            // empty for the root, "." or ".." when the path ends so
  NodePtr node;
  bool trailingSlash = false;

  Node& folder() const { return *chain.back(); }
  // The root, or a path ending in "." or "..": no entry of any folder to add, remove or rename.
  bool unnamed() const { return chain.empty() || name == "." || name == ".."; }
};

std::deque<std::string> components(std::string_view path) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    if (end > start) {
      parts.emplace_back(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return parts;
}

// The tree and what handles and enumerators share with the manager. Every member function
// expects `mutex` to be held.
struct MemoryTree {
  const Clock* clock = nullptr;
  TimePoint fixedTime;
  std::mutex mutex;
  NodePtr root;
  std::optional<uint64_t> freeSpace = UINT64_MAX;
  std::optional<uint64_t> spaceLimit;  // the most file bytes the tree may hold

  TimePoint now() const { return clock != nullptr ? clock->now() : fixedTime; }

  NodePtr makeNode(FileType type, uint32_t permissions) const {
    auto node = std::make_shared<Node>();
    node->type = type;
    node->permissions = permissions;
    node->creationDate = node->modificationDate = now();
    return node;
  }

  void touch(Node& folder) const { folder.modificationDate = now(); }

  // The bytes of every file reachable from the root, a file with several names once.
  uint64_t usedBytes() const {
    uint64_t used = 0;
    std::unordered_set<const Node*> seen;
    std::vector<const Node*> folders{root.get()};
    while (!folders.empty()) {
      const Node* folder = folders.back();
      folders.pop_back();
      for (const auto& entry : folder->entries) {
        const Node* node = entry.second.get();
        if (node->type == FileType::directory) {
          folders.push_back(node);
        } else if (node->type == FileType::regular && seen.insert(node).second) {
          used += node->data.size();
        }
      }
    }
    return used;
  }

  // How many of `growth` more bytes the space limit lets the tree take.
  uint64_t roomFor(uint64_t growth) const {
    if (!spaceLimit) {
      return growth;
    }
    const uint64_t used = usedBytes();
    return used >= *spaceLimit ? 0 : std::min(growth, *spaceLimit - used);
  }

  // Resolves `path` component by component as the kernel does: symbolic links inside the path
  // are followed (the last one only when `followLast` or a trailing slash asks for it), ".."
  // goes up from where a link led, and a relative path starts at the root. Kept whole: each
  // component's step (dot, missing, link, last) changes the state the next one reads.
  Place resolve(std::string_view path, bool followLast) const {
    Place place;
    if (path.empty()) {
      place.err = ENOENT;
      return place;
    }
    if (path.size() >= kPathMax) {
      place.err = ENAMETOOLONG;
      return place;
    }
    place.trailingSlash = path.size() > 1 && path.back() == '/';
    std::deque<std::string> pending = components(path);
    std::vector<NodePtr> folders{root};
    int links = 0;
    while (!pending.empty()) {
      std::string part = std::move(pending.front());
      pending.pop_front();
      const bool last = pending.empty();
      if (part == "." || part == "..") {
        if (part == ".." && folders.size() > 1) {
          folders.pop_back();
        }
        if (last) {
          place.node = folders.back();
          folders.pop_back();
          place.chain = std::move(folders);
          place.name = part;
          if (place.chain.empty()) {
            place.name.clear();  // the root itself
          }
          return place;
        }
        continue;
      }
      if (part.size() > kNameMax) {
        place.err = ENAMETOOLONG;
        return place;
      }
      Node& folder = *folders.back();
      const auto found = folder.entries.find(part);
      if (found == folder.entries.end()) {
        if (!last) {
          place.err = ENOENT;
          return place;
        }
        place.chain = std::move(folders);
        place.name = std::move(part);
        return place;
      }
      const NodePtr& child = found->second;
      if (child->type == FileType::symbolicLink && (!last || followLast || place.trailingSlash)) {
        if (++links > kMaxLinks) {
          place.err = ELOOP;
          return place;
        }
        if (child->destination.empty()) {
          place.err = ENOENT;
          return place;
        }
        if (child->destination.front() == '/') {
          folders.resize(1);
        }
        std::deque<std::string> inner = components(child->destination);
        pending.insert(pending.begin(), inner.begin(), inner.end());
        continue;
      }
      if (last) {
        place.chain = std::move(folders);
        place.name = std::move(part);
        place.node = child;
        break;
      }
      if (child->type != FileType::directory) {
        place.err = ENOTDIR;
        return place;
      }
      folders.push_back(child);
    }
    if (!place.node && place.name.empty()) {
      // Only slashes, or a link that led to the root: the path names the folder reached.
      place.node = folders.back();
      folders.pop_back();
      place.chain = std::move(folders);
      if (!place.chain.empty()) {
        place.name = ".";
      }
    }
    if (place.trailingSlash && place.node && place.node->type != FileType::directory) {
      place.err = ENOTDIR;
    }
    return place;
  }

  // The node at `path`, or the errno of the failed look-up (lstat and stat).
  int find(const std::string& path, bool follow, NodePtr* out) const {
    Place place = resolve(path, follow);
    if (place.err != 0) {
      return place.err;
    }
    if (!place.node) {
      return ENOENT;
    }
    *out = std::move(place.node);
    return 0;
  }

  // mkdir(2)
  int makeFolder(const std::string& path, uint32_t permissions, NodePtr* made = nullptr) {
    Place place = resolve(path, false);
    if (place.err != 0) {
      return place.err;
    }
    if (place.node) {
      return EEXIST;  // a dangling link is in the way too
    }
    NodePtr folder = makeNode(FileType::directory, permissions);
    place.folder().entries.emplace(place.name, folder);
    touch(place.folder());
    if (made != nullptr) {
      *made = std::move(folder);
    }
    return 0;
  }

  // Why nothing may be made at `place` as symlink(2) and link(2) make a name, or 0.
  static int newNameRefusal(const Place& place) {
    if (place.err != 0) {
      return place.err;
    }
    if (place.node || place.unnamed()) {
      return EEXIST;
    }
    return place.trailingSlash ? ENOENT : 0;
  }

  // symlink(2)
  int makeLink(const std::string& destination, const std::string& path, NodePtr* made) {
    Place place = resolve(path, false);
    if (const int err = newNameRefusal(place); err != 0) {
      return err;
    }
    NodePtr link = makeNode(FileType::symbolicLink, 0777);
    link->destination = destination;
    place.folder().entries.emplace(place.name, link);
    touch(place.folder());
    *made = std::move(link);
    return 0;
  }

  // open(2) of a file: `create` is O_CREAT, `exclusive` O_EXCL (a last link is then not
  // followed), `truncate` O_TRUNC. A folder cannot be opened for writing.
  int openFile(const std::string& path, bool create, bool exclusive, bool truncate,
               uint32_t permissions, NodePtr* out) {
    Place place = resolve(path, !exclusive);
    if (place.err != 0) {
      return place.err;
    }
    if (place.node) {
      if (exclusive) {
        return EEXIST;
      }
      if (place.node->type == FileType::directory) {
        return EISDIR;
      }
      if (truncate) {
        place.node->data.clear();
        place.node->modificationDate = now();
      }
      *out = std::move(place.node);
      return 0;
    }
    if (!create) {
      return ENOENT;
    }
    if (place.trailingSlash) {
      return EISDIR;
    }
    NodePtr file = makeNode(FileType::regular, permissions);
    place.folder().entries.emplace(place.name, file);
    touch(place.folder());
    *out = std::move(file);
    return 0;
  }

  // The checks of rename(2) for moving `from` onto `to`, which must not be followed.
  static int renameRefusal(const Place& from, const Place& to) {
    if (from.unnamed() || to.unnamed()) {
      return EBUSY;
    }
    if (from.node->type == FileType::directory) {
      if (to.node && to.node->type != FileType::directory) {
        return ENOTDIR;
      }
      for (const NodePtr& folder : to.chain) {
        if (folder == from.node) {
          return EINVAL;  // a folder cannot go inside itself
        }
      }
      if (to.node && !to.node->entries.empty()) {
        return ENOTEMPTY;
      }
      return 0;
    }
    if (to.node && to.node->type == FileType::directory) {
      return EISDIR;
    }
    return to.trailingSlash ? ENOTDIR : 0;
  }

  // rename(2)
  int rename(const std::string& from, const std::string& to) {
    Place source = resolve(from, false);
    if (source.err != 0) {
      return source.err;
    }
    if (!source.node) {
      return ENOENT;
    }
    Place target = resolve(to, false);
    if (target.err != 0) {
      return target.err;
    }
    if (target.node == source.node) {
      return 0;
    }
    if (const int refusal = renameRefusal(source, target); refusal != 0) {
      return refusal;
    }
    source.folder().entries.erase(source.name);
    target.folder().entries[target.name] = source.node;
    touch(source.folder());
    touch(target.folder());
    return 0;
  }

  // link(2): one more entry for the node at `from`, which is not a folder, where nothing is.
  int link(const std::string& from, const std::string& to) {
    NodePtr node;
    if (const int err = find(from, false, &node); err != 0) {
      return err;
    }
    if (node->type == FileType::directory) {
      return EPERM;
    }
    Place target = resolve(to, false);
    if (const int err = newNameRefusal(target); err != 0) {
      return err;
    }
    target.folder().entries[target.name] = std::move(node);
    touch(target.folder());
    return 0;
  }

  // Removes an item and everything below it in one step; nothing here can stop it halfway.
  int removeTree(const std::string& path) {
    Place place = resolve(path, false);
    if (place.err != 0) {
      return place.err;
    }
    if (!place.node) {
      return ENOENT;
    }
    if (place.unnamed()) {
      return place.chain.empty() ? EBUSY : EINVAL;
    }
    place.folder().entries.erase(place.name);
    touch(place.folder());
    return 0;
  }

  // The copy `PosixFileManager` makes, step for step (so a folder copied into itself fails the
  // same way): links as links, folders made 0700 and given their permissions and date after
  // their entries, files made exclusively with the source's permissions and date.
  int copyTree(const std::string& from, const std::string& to, uint32_t mask) {
    NodePtr source;
    if (const int err = find(from, false, &source); err != 0) {
      return err;
    }
    if (source->type == FileType::symbolicLink) {
      NodePtr link;
      if (const int err = makeLink(source->destination, to, &link); err != 0) {
        return err;
      }
      link->modificationDate = source->modificationDate;
      return 0;
    }
    if (source->type == FileType::directory) {
      NodePtr copy;
      if (const int err = makeFolder(to, 0700, &copy); err != 0) {
        return err;
      }
      std::vector<std::string> names;
      for (const auto& entry : source->entries) {
        names.push_back(entry.first);
      }
      for (const std::string& name : names) {
        if (const int err = copyTree(appendingPathComponent(from, name),
                                     appendingPathComponent(to, name), mask);
            err != 0) {
          return err;
        }
      }
      copy->permissions = source->permissions & (mask | ((mask & 0444) >> 2));
      copy->modificationDate = source->modificationDate;
      return 0;
    }
    NodePtr copy;
    if (const int err = openFile(to, true, true, false, 0600, &copy); err != 0) {
      return err;
    }
    if (roomFor(source->data.size()) < source->data.size()) {
      return ENOSPC;
    }
    copy->data = source->data;
    copy->permissions = source->permissions & mask;
    copy->modificationDate = source->modificationDate;
    return 0;
  }
};

}  // namespace

struct MemoryFileManager::Tree : MemoryTree {};

namespace {

class MemoryHandle final : public FileHandle {
 public:
  MemoryHandle(std::shared_ptr<MemoryTree> tree, NodePtr file, bool writable)
      : tree_(std::move(tree)), file_(std::move(file)), writable_(writable) {}

  long read(void* buffer, size_t length) override {
    std::lock_guard lock(tree_->mutex);
    if (!open_) {
      errno = EBADF;
      return -1;
    }
    const std::string& data = file_->data;
    if (position_ >= static_cast<int64_t>(data.size())) {
      return 0;
    }
    const size_t take = std::min(length, data.size() - static_cast<size_t>(position_));
    std::memcpy(buffer, data.data() + position_, take);
    position_ += static_cast<int64_t>(take);
    return static_cast<long>(take);
  }

  long write(const void* bytes, size_t length) override {
    std::lock_guard lock(tree_->mutex);
    if (!open_ || !writable_) {
      errno = EBADF;
      return -1;
    }
    if (length == 0) {
      return 0;  // an empty write moves nothing, not even the end past a seek
    }
    std::string& data = file_->data;
    const auto at = static_cast<size_t>(position_);
    if (data.size() < at + length) {
      // A full volume takes what fits and refuses the rest, as a disk does.
      const uint64_t growth = at + length - data.size();
      const uint64_t room = tree_->roomFor(growth);
      if (room < growth) {
        errno = ENOSPC;
        const uint64_t end = data.size() + room;
        if (end <= at) {
          return -1;
        }
        length = static_cast<size_t>(end - at);
      }
    }
    if (data.size() < at + length) {
      data.resize(at + length);  // a gap after a seek past the end reads as zeros
    }
    std::memcpy(data.data() + at, bytes, length);
    position_ += static_cast<int64_t>(length);
    file_->modificationDate = tree_->now();
    return static_cast<long>(length);
  }

  bool seek(int64_t offset, int whence) override {
    std::lock_guard lock(tree_->mutex);
    if (!open_) {
      return false;
    }
    int64_t base = 0;
    if (whence == SEEK_CUR) {
      base = position_;
    } else if (whence == SEEK_END) {
      base = static_cast<int64_t>(file_->data.size());
    } else if (whence != SEEK_SET) {
      return false;
    }
    if (base + offset < 0) {
      return false;
    }
    position_ = base + offset;
    return true;
  }

  int64_t tell() override {
    std::lock_guard lock(tree_->mutex);
    return open_ ? position_ : -1;
  }

  bool synchronize() override {
    std::lock_guard lock(tree_->mutex);
    return open_;
  }

  bool close() override {
    std::lock_guard lock(tree_->mutex);
    open_ = false;
    return true;
  }

 private:
  std::shared_ptr<MemoryTree> tree_;
  NodePtr file_;  // stays readable after the file is removed or replaced, as on disk
  bool writable_;
  bool open_ = true;
  int64_t position_ = 0;
};

// Walks as `PosixFileManager`'s enumerator does: a folder's names are read when the walk
// enters it, and an entry is entered when it is a folder at the moment it is yielded.
class MemoryEnumerator final : public DirectoryEnumerator {
 public:
  MemoryEnumerator(std::shared_ptr<MemoryTree> tree, const NodePtr& top) : tree_(std::move(tree)) {
    levels_.push_back(Level{"", top, namesOf(*top), 0});
  }

  std::optional<std::string> nextObject() override {
    std::lock_guard lock(tree_->mutex);
    if (pending_) {
      levels_.push_back(Level{pending_->first, pending_->second, namesOf(*pending_->second), 0});
      pending_.reset();
    }
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next == level.names.size()) {
        levels_.pop_back();
        continue;
      }
      const std::string& name = level.names[level.next++];
      std::string relative = level.prefix.empty() ? name : level.prefix + "/" + name;
      const auto found = level.folder->entries.find(name);
      if (found != level.folder->entries.end() && found->second->type == FileType::directory) {
        pending_.emplace(relative, found->second);
      }
      return relative;
    }
    return std::nullopt;
  }

  void skipDescendants() override {
    std::lock_guard lock(tree_->mutex);
    pending_.reset();
  }

 private:
  struct Level {
    std::string prefix;
    NodePtr folder;
    std::vector<std::string> names;
    size_t next;
  };
  static std::vector<std::string> namesOf(const Node& folder) {
    std::vector<std::string> names;
    names.reserve(folder.entries.size());
    for (const auto& entry : folder.entries) {
      names.push_back(entry.first);
    }
    return names;
  }

  std::shared_ptr<MemoryTree> tree_;
  std::vector<Level> levels_;
  std::optional<std::pair<std::string, NodePtr>> pending_;
};

// What a copy and a move both require before they act: something at `from`, nothing at `to`
// (a link counts as itself). With the tree's lock held.
bool canTransfer(const MemoryTree& tree, const std::string& from, const std::string& to,
                 const char* action, Error* error) {
  NodePtr node;
  if (const int err = tree.find(from, false, &node); err != 0) {
    setError(error, fileError(err, action, from, false));
    return false;
  }
  if (tree.find(to, false, &node) == 0) {
    setError(error, fileError(EEXIST, action, to, true));
    return false;
  }
  return true;
}

}  // namespace

MemoryFileManager::MemoryFileManager(const Clock& clock) : tree_(std::make_shared<Tree>()) {
  tree_->clock = &clock;
  tree_->root = tree_->makeNode(FileType::directory, kFolderPermissions);
}

MemoryFileManager::MemoryFileManager(TimePoint fixedTime) : tree_(std::make_shared<Tree>()) {
  tree_->fixedTime = fixedTime;
  tree_->root = tree_->makeNode(FileType::directory, kFolderPermissions);
}

MemoryFileManager::~MemoryFileManager() = default;

bool MemoryFileManager::fileExists(const std::string& path, bool* isDirectory) {
  std::lock_guard lock(tree_->mutex);
  NodePtr node;
  if (tree_->find(path, true, &node) != 0) {
    return false;
  }
  if (isDirectory != nullptr) {
    *isDirectory = node->type == FileType::directory;
  }
  return true;
}

bool MemoryFileManager::createDirectory(const std::string& path, bool withIntermediates,
                                        Error* error, mode_t mode) {
  std::lock_guard lock(tree_->mutex);
  // The steps of `PosixFileManager::createDirectory`, so that the same folder fails first.
  const auto isFolder = [this](const std::string& at) {
    NodePtr node;
    return tree_->find(at, true, &node) == 0 && node->type == FileType::directory;
  };
  std::vector<std::string> missing{path};
  if (withIntermediates) {
    if (isFolder(path)) {
      return true;
    }
    while (true) {
      const std::string parent = deletingLastPathComponent(missing.back());
      if (parent.empty() || parent == missing.back() || isFolder(parent)) {
        break;
      }
      missing.push_back(parent);
    }
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const int err = tree_->makeFolder(*it, mode & 07777);
    if (err != 0 && !(withIntermediates && err == EEXIST && isFolder(*it))) {
      setError(error, fileError(err, "saved", *it, true));
      return false;
    }
  }
  return true;
}

std::optional<std::vector<std::string>> MemoryFileManager::contentsOfDirectory(
    const std::string& path, Error* error) {
  std::lock_guard lock(tree_->mutex);
  NodePtr folder;
  int err = tree_->find(path, true, &folder);
  if (err == 0 && folder->type != FileType::directory) {
    err = ENOTDIR;
  }
  if (err != 0) {
    setError(error, fileError(err, "opened", path, false));
    return std::nullopt;
  }
  std::vector<std::string> names;
  names.reserve(folder->entries.size());
  for (const auto& entry : folder->entries) {
    names.push_back(entry.first);
  }
  return names;
}

std::unique_ptr<DirectoryEnumerator> MemoryFileManager::enumerator(const std::string& path) {
  std::lock_guard lock(tree_->mutex);
  NodePtr folder;
  if (tree_->find(path, true, &folder) != 0 || folder->type != FileType::directory) {
    return nullptr;
  }
  return std::make_unique<MemoryEnumerator>(tree_, folder);
}

bool MemoryFileManager::copyItem(const std::string& from, const std::string& to, Error* error,
                                 mode_t permissionMask) {
  std::lock_guard lock(tree_->mutex);
  if (!canTransfer(*tree_, from, to, "copied", error)) {
    return false;
  }
  if (const int err = tree_->copyTree(from, to, permissionMask & 07777); err != 0) {
    tree_->removeTree(to);  // no half-made copy stays behind
    setError(error, fileError(err, "copied", from, true));
    return false;
  }
  return true;
}

bool MemoryFileManager::moveItem(const std::string& from, const std::string& to, Error* error) {
  std::lock_guard lock(tree_->mutex);
  if (!canTransfer(*tree_, from, to, "moved", error)) {
    return false;
  }
  if (const int err = tree_->rename(from, to); err != 0) {
    setError(error, fileError(err, "moved", from, true));
    return false;
  }
  return true;
}

bool MemoryFileManager::replaceItem(const std::string& from, const std::string& to, Error* error) {
  std::lock_guard lock(tree_->mutex);
  if (const int err = tree_->rename(from, to); err != 0) {
    setError(error, fileError(err, "moved", from, true));
    return false;
  }
  return true;
}

bool MemoryFileManager::linkItem(const std::string& from, const std::string& to, Error* error) {
  std::lock_guard lock(tree_->mutex);
  if (const int err = tree_->link(from, to); err != 0) {
    setError(error, fileError(err, "linked", err == EEXIST ? to : from, true));
    return false;
  }
  return true;
}

bool MemoryFileManager::removeItem(const std::string& path, Error* error) {
  std::lock_guard lock(tree_->mutex);
  if (const int err = tree_->removeTree(path); err != 0) {
    setError(error, fileError(err, "removed", path, true));
    return false;
  }
  return true;
}

std::optional<FileAttributes> MemoryFileManager::attributesOfItem(const std::string& path,
                                                                  Error* error) {
  std::lock_guard lock(tree_->mutex);
  NodePtr node;
  if (const int err = tree_->find(path, false, &node); err != 0) {
    setError(error, fileError(err, "opened", path, false));
    return std::nullopt;
  }
  FileAttributes attributes;
  attributes.type = node->type;
  switch (node->type) {
    case FileType::directory:
      attributes.size = kFolderSize;
      break;
    case FileType::symbolicLink:
      attributes.size = node->destination.size();
      break;
    default:
      attributes.size = node->data.size();
      break;
  }
  attributes.permissions = node->permissions;
  attributes.creationDate = node->creationDate;
  attributes.modificationDate = node->modificationDate;
  return attributes;
}

std::optional<std::string> MemoryFileManager::contentsAtPath(const std::string& path) {
  std::lock_guard lock(tree_->mutex);
  NodePtr node;
  if (tree_->find(path, true, &node) != 0 || node->type != FileType::regular) {
    return std::nullopt;
  }
  return node->data;
}

bool MemoryFileManager::writeAtomically(const std::string& path, std::string_view data,
                                        Error* error, mode_t mode) {
  std::lock_guard lock(tree_->mutex);
  // The temporary file of the disk version is never seen here (the lock is held throughout),
  // but its name is checked: it is where a missing folder or an overlong name shows first.
  const std::string folder = deletingLastPathComponent(path);
  const std::string temp = appendingPathComponent(folder.empty() ? "." : folder,
                                                  "." + lastPathComponent(path) + ".tmp-XXXXXX");
  Place tempPlace = tree_->resolve(temp, false);
  int err = tempPlace.err;
  if (err == 0 && tempPlace.unnamed()) {
    err = EEXIST;
  }
  Place target;
  if (err == 0) {
    target = tree_->resolve(path, false);
    err = target.err;
  }
  if (err == 0) {
    // A new file stands in for the temporary one in the rename's checks.
    Place source = tempPlace;
    source.node = tree_->makeNode(FileType::regular, static_cast<uint32_t>(mode) & 07777);
    err = MemoryTree::renameRefusal(source, target);
    if (err == 0 && tree_->roomFor(data.size()) < data.size()) {
      err = ENOSPC;  // the temporary file needs its room while the old content still stands
    }
    if (err == 0) {
      source.node->data.assign(data.data(), data.size());
      target.folder().entries[target.name] = source.node;
      tree_->touch(target.folder());
    }
  }
  if (err != 0) {
    setError(error, fileError(err, "saved", path, true));
    return false;
  }
  return true;
}

std::unique_ptr<FileHandle> MemoryFileManager::openForReading(const std::string& path) {
  std::lock_guard lock(tree_->mutex);
  NodePtr node;
  if (tree_->find(path, true, &node) != 0 || node->type != FileType::regular) {
    return nullptr;
  }
  return std::make_unique<MemoryHandle>(tree_, std::move(node), false);
}

std::unique_ptr<FileHandle> MemoryFileManager::openRegularFile(const std::string& path) {
  std::lock_guard lock(tree_->mutex);
  NodePtr node;
  if (tree_->find(path, false, &node) != 0 || node->type != FileType::regular) {
    return nullptr;
  }
  return std::make_unique<MemoryHandle>(tree_, std::move(node), false);
}

std::unique_ptr<FileHandle> MemoryFileManager::openForWriting(const std::string& path,
                                                              WriteMode mode, mode_t permissions) {
  std::lock_guard lock(tree_->mutex);
  const bool truncate = mode == WriteMode::truncate;
  const bool exclusive = mode == WriteMode::createNew;
  NodePtr node;
  if (tree_->openFile(path, truncate || exclusive, exclusive, truncate, permissions & 07777,
                      &node) != 0) {
    return nullptr;
  }
  return std::make_unique<MemoryHandle>(tree_, std::move(node), true);
}

bool MemoryFileManager::setExcludedFromBackup(const std::string& path, bool excluded,
                                              Error* error) {
  std::lock_guard lock(tree_->mutex);
  NodePtr node;
  if (const int err = tree_->find(path, true, &node); err != 0) {
    setError(error, fileError(err, "changed", path, true));
    return false;
  }
  node->excludedFromBackup = excluded;
  return true;
}

std::optional<uint64_t> MemoryFileManager::freeSpaceForPath(const std::string& path) {
  std::lock_guard lock(tree_->mutex);
  NodePtr node;
  if (tree_->find(path, true, &node) != 0) {
    return std::nullopt;
  }
  return tree_->freeSpace;
}

void MemoryFileManager::setFreeSpace(std::optional<uint64_t> bytes) {
  std::lock_guard lock(tree_->mutex);
  tree_->freeSpace = bytes;
}

void MemoryFileManager::setSpaceLimit(std::optional<uint64_t> bytes) {
  std::lock_guard lock(tree_->mutex);
  tree_->spaceLimit = bytes;
}

uint64_t MemoryFileManager::usedSpace() {
  std::lock_guard lock(tree_->mutex);
  return tree_->usedBytes();
}

bool MemoryFileManager::createSymbolicLink(const std::string& path, const std::string& destination,
                                           Error* error) {
  std::lock_guard lock(tree_->mutex);
  NodePtr link;
  if (const int err = tree_->makeLink(destination, path, &link); err != 0) {
    setError(error, fileError(err, "saved", path, true));
    return false;
  }
  return true;
}

std::optional<std::string> MemoryFileManager::destinationOfSymbolicLink(const std::string& path,
                                                                        Error* error) {
  std::lock_guard lock(tree_->mutex);
  NodePtr node;
  int err = tree_->find(path, false, &node);
  if (err == 0 && node->type != FileType::symbolicLink) {
    err = EINVAL;  // what readlink(2) says of anything else
  }
  if (err != 0) {
    setError(error, fileError(err, "opened", path, false));
    return std::nullopt;
  }
  return node->destination;
}

bool MemoryFileManager::setModificationDate(const std::string& path, TimePoint date, Error* error) {
  std::lock_guard lock(tree_->mutex);
  NodePtr node;
  if (const int err = tree_->find(path, true, &node); err != 0) {
    setError(error, fileError(err, "changed", path, true));
    return false;
  }
  node->modificationDate = date;
  return true;
}

bool MemoryFileManager::setPermissions(const std::string& path, uint32_t permissions,
                                       Error* error) {
  std::lock_guard lock(tree_->mutex);
  NodePtr node;
  if (const int err = tree_->find(path, true, &node); err != 0) {
    setError(error, fileError(err, "changed", path, true));
    return false;
  }
  node->permissions = permissions & 07777;
  return true;
}

bool MemoryFileManager::isExcludedFromBackup(const std::string& path) {
  std::lock_guard lock(tree_->mutex);
  NodePtr node;
  return tree_->find(path, true, &node) == 0 && node->excludedFromBackup;
}

}  // namespace tarsek::platform
