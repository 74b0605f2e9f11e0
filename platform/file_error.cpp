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
    case EDQUOT:
      return kOutOfSpaceErrorCode;  // NSFileWriteOutOfSpaceError
    case EROFS:
      return 642;  // NSFileWriteVolumeReadOnlyError
    default:
      return writing ? 512 : 256;  // Unknown
  }
}

Error fileError(int err, const char* action, const std::string& path, bool writing) {
  return Error(kCocoaErrorDomain, fileErrorCode(err, writing),
               format("The file \u201c%s\u201d couldn\u2019t be %s. (%s)",
                      lastPathComponent(path).c_str(), action, std::strerror(err)));
}

bool isNoSpaceErrno(int err) {
  return err == ENOSPC || err == EDQUOT;
}

bool isWriteFailure(const Error& error) {
  if (error.domain != kCocoaErrorDomain) {
    return false;
  }
  switch (error.code) {
    case kNoSuchFileErrorCode:
    case 512:
    case 513:
    case kFileExistsErrorCode:
    case kOutOfSpaceErrorCode:
    case 642:
      return true;
    default:
      return false;
  }
}

bool isOutOfSpace(const Error& error) {
  return error.domain == kCocoaErrorDomain && error.code == kOutOfSpaceErrorCode;
}

}  // namespace tarsek::platform
