#include "archive/zip_io.h"

#include <cstdio>
#include <memory>

namespace tarsek::archive {
namespace {

struct Stream {
  std::unique_ptr<platform::FileHandle> handle;
  bool writing = false;
  bool failed = false;
};

platform::FileManager& filesOf(voidpf opaque) { return *static_cast<platform::FileManager*>(opaque); }
Stream& streamOf(voidpf stream) { return *static_cast<Stream*>(stream); }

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
    stream->handle = filesOf(opaque).openForWriting(
        path, create ? platform::WriteMode::truncate : platform::WriteMode::existing);
  }
  return stream->handle ? stream.release() : nullptr;
}

uLong ZCALLBACK readFile(voidpf, voidpf stream, void* buffer, uLong size) {
  const long got = streamOf(stream).handle->read(buffer, size);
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
  const int64_t position = streamOf(stream).handle->tell();
  return position < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(position);
}

long ZCALLBACK seekFile(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  int whence = SEEK_SET;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
    whence = SEEK_CUR;
  } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
    whence = SEEK_END;
  }
  return streamOf(stream).handle->seek(static_cast<int64_t>(offset), whence) ? 0 : -1;
}

int ZCALLBACK closeFile(voidpf, voidpf stream) {
  std::unique_ptr<Stream> owned(&streamOf(stream));
  // An archive that was written reaches storage before anyone renames or trusts it.
  const bool synced = !owned->writing || owned->handle->synchronize();
  const bool closed = owned->handle->close() && synced;
  return closed && !owned->failed ? 0 : -1;
}

int ZCALLBACK errorFile(voidpf, voidpf stream) { return streamOf(stream).failed ? 1 : 0; }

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
