#pragma once

#include <functional>
#include <optional>
#include <string>

// What the cloud operations hand back.
namespace tarsek {

// Completion of an upload: true only when the service took the file. Main queue, unless the
// upload ended before its first request (missing credentials), when it runs on the caller's
// thread before the call returns.
using UploadCompletion = std::function<void(bool success)>;

// What the validity check of the stored refresh token found.
enum class TokenValidity {
  valid,        // the service gave an access token
  invalid,      // not configured, or the service rejected the grant: configure again
  unreachable,  // no answer, a time-out, 429 or a server error: try again later
};

// Completion of the validity check, on the main queue. `message` is empty exactly when the
// result is `valid`.
using TokenValidityCompletion =
    std::function<void(TokenValidity result, const std::optional<std::string>& message)>;

// Receives the progress of a download (status, progress from 0.0 to 1.0, detail) on the main
// queue.
using TransferProgressBlock =
    std::function<void(const std::string& status, float progress, const std::string& detail)>;

}  // namespace tarsek
