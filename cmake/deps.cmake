# The tools' third-party libraries, found once for every folder under
# tools/, the tests and the fuzzers.
find_package(PkgConfig REQUIRED)

# Header-only libraries: nlohmann-json and CLI11.  The cross build's find
# root hides the host's packages; the headers are architecture independent,
# so reach each through a directory of its own, which keeps the host's C
# headers out of the cross build's path.
function(mortix_host_header_dir name header_dir out)
  set(dir ${CMAKE_BINARY_DIR}/host-include/${name})
  file(MAKE_DIRECTORY ${dir})
  get_filename_component(leaf ${header_dir} NAME)
  if(NOT EXISTS ${dir}/${leaf})
    file(CREATE_LINK ${header_dir} ${dir}/${leaf} SYMBOLIC)
  endif()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

find_package(nlohmann_json 3 QUIET)
if(NOT nlohmann_json_FOUND)
  if(NOT EXISTS /usr/include/nlohmann/json.hpp)
    message(FATAL_ERROR "nlohmann-json3-dev is needed for the mortix tool")
  endif()
  mortix_host_header_dir(json /usr/include/nlohmann json_dir)
  add_library(mortix_nlohmann_json INTERFACE)
  target_include_directories(mortix_nlohmann_json SYSTEM INTERFACE ${json_dir})
  add_library(nlohmann_json::nlohmann_json ALIAS mortix_nlohmann_json)
endif()

find_package(CLI11 CONFIG QUIET)
if(NOT CLI11_FOUND)
  find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp)
  if(NOT CLI11_INCLUDE_DIR AND EXISTS /usr/include/CLI/CLI.hpp)
    mortix_host_header_dir(cli11 /usr/include/CLI CLI11_INCLUDE_DIR)
  elseif(NOT CLI11_INCLUDE_DIR)
    message(FATAL_ERROR "libcli11-dev is needed for the mortix tool")
  endif()
  add_library(mortix_cli11 INTERFACE)
  target_include_directories(mortix_cli11 SYSTEM INTERFACE ${CLI11_INCLUDE_DIR})
  add_library(CLI11::CLI11 ALIAS mortix_cli11)
endif()

pkg_check_modules(INIH REQUIRED IMPORTED_TARGET inih)
pkg_check_modules(ZSTD IMPORTED_TARGET libzstd)
if(NOT ZSTD_FOUND)
  message(STATUS "mortix: libzstd not found: Compress=yes and reading .zst crash files are left out")
endif()
pkg_check_modules(SYSTEMD IMPORTED_TARGET libsystemd)
if(NOT SYSTEMD_FOUND)
  message(STATUS "mortix: libsystemd not found: service notification (sd_notify) is left out")
endif()
