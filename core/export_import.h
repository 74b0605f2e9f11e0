#pragma once

#include <optional>
#include <string>

#include "core/engine_context.h"
#include "platform/url.h"
#include "tarsek/backup_manager.h"

namespace tarsek {

class Catalogue;

// Hands backup files out and takes them in. Blocking; called from background queues.
class ExportImport {
 public:
  ExportImport(const EngineContext& context, Catalogue& catalogue);

  // The file URL of the backup file for sharing or uploading. Errors: 404 "Backup không tồn
  // tại", 404 "File backup không tồn tại. Có thể backup chưa hoàn tất hoặc bị lỗi.".
  [[nodiscard]] std::optional<platform::Url> prepareBackupForExport(const std::string& backupID,
                                                                    const std::string& backupName,
                                                                    Error* error);
  // Copies the backup file to `toPath`. Errors: 404 "Backup not found", 400 "Backup chưa được
  // nén", the file manager's copy error.
  [[nodiscard]] bool exportBackupWithID(const std::string& backupID, const std::string& toPath,
                                        Error* error);
  // Takes a ".tarsekbackup" file into the backup root with a fresh sidecar. Errors: 404 "File
  // không tồn tại", 400 "Chỉ hỗ trợ file .tarsekbackup", 400 "Cấu trúc backup không hợp lệ",
  // 400 "File backup không hợp lệ", the copy or unpacking error, 500 with the write's
  // description when the sidecar cannot be written (the copied file is removed again).
  [[nodiscard]] bool importBackupFromURL(const platform::Url& url, Error* error);

 private:
  void logAppLifecycle(const std::string& message);

  const EngineContext& context_;
  Catalogue& catalogue_;
};

}  // namespace tarsek
