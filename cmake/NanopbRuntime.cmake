# Finds the nanopb runtime (pb_encode, pb_decode) that the committed generator
# output links against, and defines kelpo_nanopb as the one target to link.
#
# No Python package ships the runtime's C sources, so it comes from the system:
# Debian's and Fedora's packages both install a CMake package configuration.
# The generator is pinned (scripts/regen_nanopb.sh), the runtime is whatever the
# distribution ships, so the two are checked against each other here rather than
# by an #error deep inside the build.

find_package(nanopb CONFIG QUIET)
if(NOT nanopb_FOUND)
  message(FATAL_ERROR "nanopb runtime not found: install libnanopb-dev (Debian/Ubuntu) or nanopb-devel (Fedora), or point nanopb_DIR at its CMake package")
endif()

# Debian ships only the static library, Fedora only the shared one.
if(TARGET nanopb::protobuf-nanopb-static)
  set(_kelpo_nanopb_target nanopb::protobuf-nanopb-static)
elseif(TARGET nanopb::protobuf-nanopb)
  set(_kelpo_nanopb_target nanopb::protobuf-nanopb)
else()
  message(FATAL_ERROR "nanopb ${nanopb_VERSION} at ${nanopb_DIR} defines neither nanopb::protobuf-nanopb-static nor nanopb::protobuf-nanopb")
endif()

# The generated .pb.c files name the runtime interface they were written for.
function(_kelpo_header_version file regex out)
  file(STRINGS "${file}" line LIMIT_COUNT 1 REGEX "${regex}")
  string(REGEX MATCH "[0-9]+" version "${line}")
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

_kelpo_header_version("${CMAKE_CURRENT_SOURCE_DIR}/generated_nanopb/kelpo_schema/v1/wire/header.pb.c"
                      "^#if PB_PROTO_HEADER_VERSION != [0-9]+" _kelpo_generated_version)
get_target_property(_kelpo_nanopb_includes ${_kelpo_nanopb_target} INTERFACE_INCLUDE_DIRECTORIES)
set(_kelpo_pb_h "")
foreach(dir IN LISTS _kelpo_nanopb_includes)
  if(NOT _kelpo_pb_h AND EXISTS "${dir}/pb.h")
    set(_kelpo_pb_h "${dir}/pb.h")
  endif()
endforeach()
if(NOT _kelpo_pb_h)
  message(FATAL_ERROR "nanopb ${nanopb_VERSION} at ${nanopb_DIR}: no pb.h in ${_kelpo_nanopb_includes}")
endif()
_kelpo_header_version("${_kelpo_pb_h}" "^#define PB_PROTO_HEADER_VERSION [0-9]+" _kelpo_runtime_version)
if(NOT _kelpo_runtime_version STREQUAL _kelpo_generated_version)
  message(FATAL_ERROR "nanopb ${nanopb_VERSION} (${_kelpo_pb_h}) has PB_PROTO_HEADER_VERSION ${_kelpo_runtime_version}, the generated code needs ${_kelpo_generated_version}: install a nanopb 0.4.x runtime")
endif()
message(STATUS "nanopb runtime ${nanopb_VERSION} (${_kelpo_nanopb_target}), header version ${_kelpo_runtime_version}")

add_library(kelpo_nanopb INTERFACE)
target_link_libraries(kelpo_nanopb INTERFACE ${_kelpo_nanopb_target})
