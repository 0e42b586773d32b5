# googletest_from_source.cmake: GoogleTest for a cross build, compiled from the
# sources that Debian's googletest package installs (/usr/src/googletest), as
# there is no prebuilt GoogleTest for the target. Defines GTest::gtest and
# GTest::gtest_main, the targets that find_package(GTest) gives natively.
set(VARNOK_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
if(NOT EXISTS ${VARNOK_GOOGLETEST_SOURCE}/googletest/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${VARNOK_GOOGLETEST_SOURCE} (Debian package googletest)")
endif()

set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${VARNOK_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

foreach(target gtest gtest_main)
  # Our warning options (-Werror, -Wpedantic, ...) are for our code, not for
  # GoogleTest's; and its headers are included as system headers, as they are
  # when installed.
  set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS "")
  get_target_property(includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set_property(TARGET ${target} PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${includes})
endforeach()
