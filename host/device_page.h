#pragma once

#include <span>
#include <string_view>

namespace tarsek::host {

// A file of the device's web page, compiled into the executable.
struct DevicePageFile {
  std::string_view path;  // "/index.html", "/device.js", ...
  std::string_view contentType;
  std::string_view content;
};

std::span<const DevicePageFile> devicePageFiles();

}  // namespace tarsek::host
