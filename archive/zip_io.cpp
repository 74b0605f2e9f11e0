#include "archive/zip_io.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace tarsek::archive {
namespace {

// The reader asks for a few bytes at a time (every header field on its own), so reads are
// served from one buffered window of the file; writes go straight through.
struct Stream {
  static constexpr size_t kWindow = 65536;

  std::unique_ptr<platform::FileHandle> handle;
  bool writing = false;
  bool failed = false;
  std::string window;
  int64_t windowStart = 0;
  int64_t position = 0;  // logical position of a reading stream

  long readBuffered(char* out, size_t size) {
    size_t done = 0;
    while (done < size) {
      const int64_t windowEnd = windowStart + static_cast<int64_t>(window.size());
      if (position >= windowStart && position < windowEnd) {
        const auto offset = static_cast<size_t>(position - windowStart);
        const size_t take = std::min(size - done, window.size() - offset);
        std::memcpy(out + done, window.data() + offset, take);
        done += take;
        position += static_cast<int64_t>(take);
        continue;
      }
      if (size - done >= kWindow) {
        // Large reads (entry data) skip the window.
        if (!handle->seek(position, SEEK_SET)) {
          return -1;
        }
        const long got = handle->read(out + done, size - done);
        if (got <= 0) {
          return got < 0 ? -1 : static_cast<long>(done);
        }
        done += static_cast<size_t>(got);
        position += got;
        continue;
      }
      window.resize(kWindow);
      if (!handle->seek(position, SEEK_SET)) {
        return -1;
      }
      const long got = handle->read(window.data(), kWindow);
      window.resize(got > 0 ? static_cast<size_t>(got) : 0);
      windowStart = position;
      if (got <= 0) {
        return got < 0 ? -1 : static_cast<long>(done);
      }
    }
    return static_cast<long>(done);
  }
};

platform::FileManager& filesOf(voidpf opaque) {
  return *static_cast<platform::FileManager*>(opaque);
}
Stream& streamOf(voidpf stream) {
  return *static_cast<Stream*>(stream);
}

voidpf ZCALLBACK openFile(voidpf opaque, const void* filename, int mode) {
  if (filename == nullptr) {
    return nullptr;
  }
  const std::string path = static_cast<const char*>(filename);
  auto stream = std::make_unique<Stream>();
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
    stream->handle = filesOf(opaque).openForReading(path);
  } else {
    const bool create = (mode & ZLIB_FILEFUNC_MODE_CREATE) != 0;
    stream->writing = true;
    // Archives hold keychain items, so one that is made is its owner's only from the start.
    stream->handle = filesOf(opaque).openForWriting(
        path, create ? platform::WriteMode::truncate : platform::WriteMode::existing,
        platform::kOwnerOnlyFileMode);
  }
  return stream->handle ? stream.release() : nullptr;
}

uLong ZCALLBACK readFile(voidpf, voidpf stream, void* buffer, uLong size) {
  Stream& s = streamOf(stream);
  const long got =
      s.writing ? s.handle->read(buffer, size) : s.readBuffered(static_cast<char*>(buffer), size);
  if (got < 0) {
    streamOf(stream).failed = true;
    return 0;
  }
  return static_cast<uLong>(got);
}

uLong ZCALLBACK writeFile(voidpf, voidpf stream, const void* buffer, uLong size) {
  const long wrote = streamOf(stream).handle->write(buffer, size);
  if (wrote < 0 || static_cast<uLong>(wrote) != size) {
    streamOf(stream).failed = true;
    return wrote < 0 ? 0 : static_cast<uLong>(wrote);
  }
  return size;
}

ZPOS64_T ZCALLBACK tellFile(voidpf, voidpf stream) {
  Stream& s = streamOf(stream);
  const int64_t position = s.writing ? s.handle->tell() : s.position;
  return position < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(position);
}

long ZCALLBACK seekFile(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  int whence = SEEK_SET;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
    whence = SEEK_CUR;
  } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
    whence = SEEK_END;
  }
  Stream& s = streamOf(stream);
  if (!s.writing && whence != SEEK_END) {
    // Reading streams move only their logical position; the next read seeks.
    s.position = (whence == SEEK_SET ? 0 : s.position) + static_cast<int64_t>(offset);
    return 0;
  }
  if (!s.handle->seek(static_cast<int64_t>(offset), whence)) {
    return -1;
  }
  if (!s.writing) {
    s.position = s.handle->tell();
  }
  return 0;
}

int ZCALLBACK closeFile(voidpf, voidpf stream) {
  std::unique_ptr<Stream> owned(&streamOf(stream));
  // An archive that was written reaches storage before anyone renames or trusts it.
  const bool synced = !owned->writing || owned->handle->synchronize();
  const bool closed = owned->handle->close() && synced;
  return closed && !owned->failed ? 0 : -1;
}

int ZCALLBACK errorFile(voidpf, voidpf stream) {
  return streamOf(stream).failed ? 1 : 0;
}

}  // namespace

zlib_filefunc64_def fileFunctionsFor(platform::FileManager& files) {
  zlib_filefunc64_def functions{};
  functions.zopen64_file = openFile;
  functions.zread_file = readFile;
  functions.zwrite_file = writeFile;
  functions.ztell64_file = tellFile;
  functions.zseek64_file = seekFile;
  functions.zclose_file = closeFile;
  functions.zerror_file = errorFile;
  functions.opaque = &files;
  return functions;
}

}  // namespace tarsek::archive
