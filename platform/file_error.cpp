#include "platform/file_error.h"

#include <cerrno>
#include <cstring>

#include "platform/text.h"

namespace tarsek::platform {

long fileErrorCode(int err, bool writing) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      // NSFileNoSuchFileError / NSFileReadNoSuchFileError
      return writing ? kNoSuchFileErrorCode : 260;
    case EEXIST:
    case ENOTEMPTY:
      return kFileExistsErrorCode;  // NSFileWriteFileExistsError
    case EACCES:
    case EPERM:
      return writing ? 513 : 257;  // NoPermission
    case ENOSPC:
      return 640;  // NSFileWriteOutOfSpaceError
    default:
      return writing ? 512 : 256;  // Unknown
  }
}

Error fileError(int err, const char* action, const std::string& path, bool writing) {
  return Error(kCocoaErrorDomain, fileErrorCode(err, writing),
               format("The file \u201c%s\u201d couldn\u2019t be %s. (%s)",
                      lastPathComponent(path).c_str(), action, std::strerror(err)));
}

}  // namespace tarsek::platform
