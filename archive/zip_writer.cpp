#include "archive/zip_writer.h"

#include <libdeflate.h>
#include <sys/stat.h>
#include <zip.h>

#include <array>
#include <memory>

#include "archive/entry_names.h"
#include "archive/zip_io.h"
#include "platform/date_format.h"

namespace tarsek::archive {
namespace {

constexpr uLong kUtf8NamesFlag = 1u << 11;
constexpr uLong kMadeByUnix = (3u << 8) | 45u;  // host system Unix, format version 4.5
constexpr size_t kStreamChunk = 65536;
constexpr uint64_t kZip64Threshold = 0xFFFFFFFFull;

// The DOS date (high half) and time (low half) of `date` in the device's local time, held
// to the years the format has.
uLong dosDateTime(platform::TimePoint date) {
  platform::LocalTime t = platform::localTime(date);
  if (t.year < 1980) {
    t = {1980, 1, 1, 0, 0, 0};
  } else if (t.year > 2107) {
    t = {2107, 12, 31, 23, 59, 58};
  }
  const auto day = static_cast<uLong>(((t.year - 1980) << 9) | (t.month << 5) | t.day);
  const auto time = static_cast<uLong>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
  return (day << 16) | time;
}

zip_fileinfo entryInfo(const platform::FileAttributes& attributes, bool folder) {
  zip_fileinfo info{};
  info.dosDate = dosDateTime(attributes.modificationDate);
  const uint32_t permissions = attributes.permissions & 07777;
  constexpr uLong kDosFolderAttribute = 0x10;
  info.external_fa = folder
                         ? (static_cast<uLong>(S_IFDIR | permissions) << 16) | kDosFolderAttribute
                         : static_cast<uLong>(S_IFREG | permissions) << 16;
  return info;
}

// Starts an entry, refusing names longer than the format holds; `raw` takes a ready Deflate
// stream, `stored` an entry without data. Readers decode a name marked UTF-8 as UTF-8 and may
// refuse the whole archive when it is not, so other names stay unmarked: read as the bytes
// they are, as entries made on Unix are.
int openEntry(zipFile zip, const std::string& name, const zip_fileinfo& info, bool raw, bool zip64,
              bool stored = false) {
  if (name.size() > ZipWriter::kMaxNameLength) {
    return ZipWriter::kNameTooLong;
  }
  return zipOpenNewFileInZip4_64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                 stored ? 0 : Z_DEFLATED, stored ? 0 : 9, raw ? 1 : 0, -MAX_WBITS,
                                 DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix,
                                 isValidUtf8(name) ? kUtf8NamesFlag : 0, zip64 ? 1 : 0);
}

void put16(std::string& out, uint64_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, uint64_t v) {
  put16(out, v & 0xFFFF);
  put16(out, (v >> 16) & 0xFFFF);
}
void put64(std::string& out, uint64_t v) {
  put32(out, v & 0xFFFFFFFF);
  put32(out, v >> 32);
}
uint64_t get(const std::string& in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(in[at + static_cast<size_t>(i)]);
  }
  return v;
}

}  // namespace

struct ZipWriter::Compressor {
  z_stream stream{};
  bool ready = false;
  std::string output;

  Compressor() {
    ready =
        deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Compressor() {
    if (ready) {
      deflateEnd(&stream);
    }
  }
  // Raw Deflate of `data` into `output`; false on failure.
  bool compress(std::string_view data) {
    if (!ready || deflateReset(&stream) != Z_OK) {
      return false;
    }
    output.resize(deflateBound(&stream, static_cast<uLong>(data.size())));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
      return false;
    }
    output.resize(stream.total_out);
    return true;
  }
};

ZipWriter::ZipWriter(platform::FileManager& files)
    : files_(files), compressor_(std::make_unique<Compressor>()) {}

ZipWriter::~ZipWriter() {
  if (zip_ != nullptr) {
    zipClose(static_cast<zipFile>(zip_), nullptr);
  }
}

int ZipWriter::open(const std::string& path) {
  zlib_filefunc64_def functions = fileFunctionsFor(files_);
  zip_ = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
  if (zip_ == nullptr) {
    return ZIP_ERRNO;
  }
  path_ = path;
  entries_ = 0;
  return ZIP_OK;
}

int ZipWriter::finishEntry(int written, int closed) {
  if (written == ZIP_OK && closed == ZIP_OK) {
    ++entries_;
  }
  return written != ZIP_OK ? written : closed;
}

int ZipWriter::addBuffer(const std::string& name, std::string_view data,
                         const platform::FileAttributes& attributes) {
  // Buffered entries are small (below 1 MiB): one call each of deflate and crc32 takes them.
  if (data.size() > UINT32_MAX / 2 || !compressor_->compress(data)) {
    return ZIP_INTERNALERROR;
  }
  const std::string& compressed = compressor_->output;
  const auto crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  // Raw: the Deflate stream is ours, minizip writes the headers around it.
  if (const int rc =
          openEntry(static_cast<zipFile>(zip_), name, entryInfo(attributes, false), true, false);
      rc != ZIP_OK) {
    return rc;
  }
  auto* zip = static_cast<zipFile>(zip_);
  const int written =
      zipWriteInFileInZip(zip, compressed.data(), static_cast<unsigned>(compressed.size()));
  return finishEntry(written, zipCloseFileInZipRaw64(zip, data.size(), crc));
}

int ZipWriter::addFolder(const std::string& name, const platform::FileAttributes& attributes) {
  if (name.empty() || name.back() != '/') {
    return ZIP_PARAMERROR;
  }
  auto* zip = static_cast<zipFile>(zip_);
  if (const int rc = openEntry(zip, name, entryInfo(attributes, true), false, false, true);
      rc != ZIP_OK) {
    return rc;
  }
  return finishEntry(ZIP_OK, zipCloseFileInZip(zip));
}

int ZipWriter::addFile(const std::string& name, const std::string& path) {
  const auto attributes = files_.attributesOfItem(path);
  auto reader = files_.openRegularFile(path);
  if (!attributes || !reader) {
    return ZIP_ERRNO;
  }
  int rc = openEntry(static_cast<zipFile>(zip_), name, entryInfo(*attributes, false), false,
                     attributes->size >= kZip64Threshold);
  if (rc != ZIP_OK) {
    return rc;
  }
  auto* zip = static_cast<zipFile>(zip_);
  auto buffer = std::make_unique<char[]>(kStreamChunk);
  while (rc == ZIP_OK) {
    const long got = reader->read(buffer.get(), kStreamChunk);
    if (got == 0) {
      break;
    }
    rc = got < 0 ? ZIP_ERRNO : zipWriteInFileInZip(zip, buffer.get(), static_cast<unsigned>(got));
  }
  return finishEntry(rc, zipCloseFileInZip(zip));
}

int ZipWriter::close() {
  if (zip_ == nullptr) {
    return ZIP_PARAMERROR;
  }
  const int rc = zipClose(static_cast<zipFile>(zip_), nullptr);
  zip_ = nullptr;
  if (rc != ZIP_OK) {
    return rc;
  }
  return entries_ > 0xFFFF ? addEndRecordsForManyEntries() : ZIP_OK;
}

// More than 65,535 entries do not fit the classic end record: readers then need the Zip64
// end record and its locator, which this minizip leaves out unless the archive is large.
int ZipWriter::addEndRecordsForManyEntries() {
  auto file = files_.openForWriting(path_, platform::WriteMode::existing);
  constexpr size_t kEndRecordSize = 22;
  constexpr size_t kLocatorSize = 20;
  if (!file || !file->seek(0, SEEK_END)) {
    return ZIP_ERRNO;
  }
  const int64_t size = file->tell();
  if (size < static_cast<int64_t>(kEndRecordSize + kLocatorSize)) {
    return ZIP_BADZIPFILE;
  }
  std::string tail(kEndRecordSize + kLocatorSize, '\0');
  const auto tailStart = size - static_cast<int64_t>(tail.size());
  if (!file->seek(tailStart, SEEK_SET) ||
      file->read(tail.data(), tail.size()) != static_cast<long>(tail.size())) {
    return ZIP_ERRNO;
  }
  if (get(tail, kLocatorSize, 4) != 0x06054b50) {
    return ZIP_BADZIPFILE;  // the archive carries a comment or is not ours
  }
  if (get(tail, 0, 4) == 0x07064b50) {
    return ZIP_OK;  // the Zip64 records are there already
  }
  const uint64_t directorySize = get(tail, kLocatorSize + 12, 4);
  const uint64_t directoryOffset = get(tail, kLocatorSize + 16, 4);
  const uint64_t zip64RecordOffset = static_cast<uint64_t>(size) - kEndRecordSize;

  std::string records;
  put32(records, 0x06064b50);  // Zip64 end of central directory record
  put64(records, 44);
  put16(records, kMadeByUnix);
  put16(records, 45);
  put32(records, 0);
  put32(records, 0);
  put64(records, entries_);
  put64(records, entries_);
  put64(records, directorySize);
  put64(records, directoryOffset);
  put32(records, 0x07064b50);  // its locator
  put32(records, 0);
  put64(records, zip64RecordOffset);
  put32(records, 1);
  put32(records, 0x06054b50);  // the classic end record, counts saturated
  put16(records, 0);
  put16(records, 0);
  put16(records, 0xFFFF);
  put16(records, 0xFFFF);
  put32(records, directorySize);
  put32(records, directoryOffset);
  put16(records, 0);
  if (!file->seek(static_cast<int64_t>(zip64RecordOffset), SEEK_SET) ||
      file->write(records.data(), records.size()) != static_cast<long>(records.size()) ||
      !file->synchronize() || !file->close()) {
    return ZIP_ERRNO;
  }
  return ZIP_OK;
}

}  // namespace tarsek::archive
