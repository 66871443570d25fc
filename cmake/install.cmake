# Installs the library, its header, a pkg-config file and a CMake package.
include(CMakePackageConfigHelpers)

# libkesh is installed beside the library: a RUNPATH of $ORIGIN finds it
# from any prefix, both for the linker and at run time.
set_target_properties(mortix PROPERTIES INSTALL_RPATH "$ORIGIN")
target_link_options(mortix PRIVATE -Wl,--enable-new-dtags)

install(TARGETS mortix EXPORT libmortixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT libmortixTargets
  NAMESPACE libmortix::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/libmortix)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/libmortixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/libmortixConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/libmortix)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/libmortixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/libmortixConfig.cmake
  ${PROJECT_BINARY_DIR}/libmortixConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/libmortix)

file(RELATIVE_PATH MORTIX_PC_TO_PREFIX
  /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" MORTIX_PC_TO_PREFIX "${MORTIX_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/libmortix.pc.in
  ${PROJECT_BINARY_DIR}/libmortix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/libmortix.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
