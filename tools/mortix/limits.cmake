# The collector's limits: configuration, retention, flood control,
# compression, report cap, privileges and service notification, as one
# static library the tool links.  Included from the tool's CMakeLists.
find_package(PkgConfig REQUIRED)
pkg_check_modules(INIH REQUIRED IMPORTED_TARGET inih)
pkg_check_modules(ZSTD IMPORTED_TARGET libzstd)
pkg_check_modules(SYSTEMD IMPORTED_TARGET libsystemd)
find_package(CLI11 CONFIG QUIET)
if(NOT CLI11_FOUND)
  find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp)
  if(NOT CLI11_INCLUDE_DIR)
    message(FATAL_ERROR "libcli11-dev is needed for the mortix tool")
  endif()
  add_library(mortix_cli11 INTERFACE)
  target_include_directories(mortix_cli11 SYSTEM INTERFACE ${CLI11_INCLUDE_DIR})
  add_library(CLI11::CLI11 ALIAS mortix_cli11)
endif()

add_library(mortix_limits STATIC
  ${CMAKE_CURRENT_LIST_DIR}/collect_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/retention.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flood.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compress.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report_cap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/privileges.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notify.cpp)
target_include_directories(mortix_limits PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# 32-bit targets: readdir and stat fail with EOVERFLOW on large inode
# numbers and file sizes without the 64-bit interfaces, and crash times
# past 2038 need a 64-bit time_t.
target_compile_definitions(mortix_limits PRIVATE _FILE_OFFSET_BITS=64 _TIME_BITS=64)
target_link_libraries(mortix_limits PUBLIC nlohmann_json::nlohmann_json PRIVATE PkgConfig::INIH)

if(ZSTD_FOUND)
  target_link_libraries(mortix_limits PRIVATE PkgConfig::ZSTD)
  target_compile_definitions(mortix_limits PUBLIC MORTIX_HAVE_ZSTD=1)
else()
  message(STATUS "mortix: libzstd not found: Compress=yes and reading .zst crash files are left out")
endif()
if(SYSTEMD_FOUND)
  target_link_libraries(mortix_limits PRIVATE PkgConfig::SYSTEMD)
  target_compile_definitions(mortix_limits PUBLIC MORTIX_HAVE_SYSTEMD=1)
else()
  message(STATUS "mortix: libsystemd not found: service notification (sd_notify) is left out")
endif()

install(FILES ${PROJECT_SOURCE_DIR}/dist/mortix-collect.service
  DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/dist/collect.conf
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/mortix)
