# varnok_use_nlohmann_json(TARGET): TARGET reads and writes JSON with
# nlohmann-json.
#
# The mingw-w64 toolchain looks only in its own root, where Debian puts no
# nlohmann-json. The library is headers alone, the same for every target,
# so the cross build takes Debian's headers through a folder that holds
# nothing else: the host's /usr/include itself must never reach the cross
# build.
function(varnok_use_nlohmann_json target)
  if(CMAKE_CROSSCOMPILING AND WIN32)
    find_path(VARNOK_NLOHMANN_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(NOT VARNOK_NLOHMANN_JSON_INCLUDE)
      message(FATAL_ERROR "nlohmann/json.hpp not found: install nlohmann-json3-dev")
    endif()
    set(json_headers ${CMAKE_BINARY_DIR}/nlohmann-json-include)
    if(NOT EXISTS ${json_headers}/nlohmann)
      file(MAKE_DIRECTORY ${json_headers})
      file(CREATE_LINK ${VARNOK_NLOHMANN_JSON_INCLUDE}/nlohmann ${json_headers}/nlohmann SYMBOLIC)
    endif()
    target_include_directories(${target} SYSTEM PRIVATE ${json_headers})
  else()
    find_package(nlohmann_json 3.10 REQUIRED)
    target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json)
  endif()
endfunction()
