# Holds each folder's code to its one namespace, so that a name says where it
# lives: run by ctest as
#   cmake -DSOURCE_DIR=... -P check_namespaces.cmake
#
# Every `namespace tarnik...` a source file opens must be its folder's below,
# or one level inside it for a family of helpers (`le`, `skeleton`,
# `testing`), never another folder's namespace and never deeper. A block that
# only declares another folder's classes ahead is allowed: a header may name a
# type it does not define. Every offence is listed.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "check_namespaces: SOURCE_DIR is not set")
endif()

set(folder_namespaces
  "runtime=tarnik"
  "core/text=tarnik::core"
  "core/compression=tarnik::core"
  "core/files=tarnik::core"
  "core/search=tarnik::core"
  "container/format=tarnik::qor"
  "container/text=tarnik::qor"
  "container=tarnik::qor"
  "container/sections=tarnik::qor"
  "documents/office=tarnik::core::documents"
  "documents/osm=tarnik::qor::pbf"
  "opening=tarnik::qor"
  "engine=tarnik::qor"
  "investigation=tarnik::qor::investigation"
  "investigation/output=tarnik::qor::investigation"
  "app=tarnik::qor::app"
  "mcp=tarnik::qor::mcp"
  "cli=tarnik::qor::cli")

set(all_namespaces "")
foreach(entry IN LISTS folder_namespaces)
  string(REGEX REPLACE "^[^=]*=" "" name "${entry}")
  list(APPEND all_namespaces "${name}")
endforeach()

set(offences "")
foreach(entry IN LISTS folder_namespaces)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 folder)
  list(GET pair 1 expected)
  if(NOT IS_DIRECTORY ${SOURCE_DIR}/${folder})
    continue()
  endif()
  file(GLOB files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp)
  foreach(file IN LISTS files)
    file(READ ${SOURCE_DIR}/${file} text)
    # Blocks that only declare classes ahead: `namespace x {` then lines of
    # `class Name;` or `struct Name;` up to its closing brace.
    string(REGEX REPLACE "\nnamespace tarnik[a-z_:]* {\n((class|struct) [A-Za-z_0-9]+;\n)+}[^\n]*" "\n" text "\n${text}")
    string(REGEX MATCHALL "\nnamespace tarnik[a-z_:]* {" opened "${text}")
    foreach(line IN LISTS opened)
      string(REGEX REPLACE "^\nnamespace ([a-z_:]+) {$" "\\1" name "${line}")
      set(allowed FALSE)
      if(name STREQUAL expected)
        set(allowed TRUE)
      elseif(name MATCHES "^${expected}::[a-z_]+$")
        list(FIND all_namespaces "${name}" other)
        if(other EQUAL -1)
          set(allowed TRUE)
        endif()
      endif()
      if(NOT allowed)
        list(APPEND offences "${file}: namespace ${name} (the folder's is ${expected})")
      endif()
    endforeach()
  endforeach()
endforeach()

if(offences)
  list(LENGTH offences count)
  list(JOIN offences "\n  " listed)
  message(FATAL_ERROR "check_namespaces: ${count} offences:\n  ${listed}")
endif()
message(STATUS "check_namespaces: every folder's code is in its namespace")
