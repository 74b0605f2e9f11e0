# Writes OUTPUT, a C++ source that holds the files of the device's page (INPUTS, a list of
# paths under SOURCE_DIR) as string literals, for tarsek-device to serve without a file tree.
string(REPLACE "," ";" INPUTS "${INPUTS}")
set(body "")
foreach(input IN LISTS INPUTS)
  file(READ "${SOURCE_DIR}/${input}" content)
  get_filename_component(name "${input}" NAME)
  get_filename_component(extension "${input}" LAST_EXT)
  if(extension STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(extension STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(extension STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(extension STREQUAL ".svg")
    set(type "image/svg+xml")
  else()
    set(type "application/octet-stream")
  endif()
  string(FIND "${content}" ")tarsek_page\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${input} holds the literal's closing delimiter")
  endif()
  string(APPEND body "    {\"/${name}\", \"${type}\", R\"tarsek_page(${content})tarsek_page\"},\n")
endforeach()
file(WRITE "${OUTPUT}.new"
     "// Generated from host/web by embed_files.cmake.\n"
     "#include \"host/device_page.h\"\n\n"
     "namespace tarsek::host {\n\n"
     "namespace {\n"
     "constexpr DevicePageFile kFiles[] = {\n"
     "${body}"
     "};\n"
     "}  // namespace\n\n"
     "std::span<const DevicePageFile> devicePageFiles() {\n"
     "  return kFiles;\n"
     "}\n\n"
     "}  // namespace tarsek::host\n")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
