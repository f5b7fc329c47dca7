# The libraries kestravo links, the same in every build: libssh2 and yaml-cpp from the pinned
# sources of deps/ (built once per compiler into a cache outside the clone by deps/build.sh),
# OpenSSL's libcrypto from the system, or also from the pinned sources for a portable build,
# and the header-only Asio, toml++ and nlohmann/json.
#
# KESTRAVO_DEPS_PREFIX names a prefix built beforehand; by default configuring builds or
# reuses one. The targets this defines: kestravo::libssh2, kestravo::yaml_cpp,
# kestravo::header_only.

option(KESTRAVO_PORTABLE "Link everything statically for the portable wheels (zig toolchain)" OFF)
set(KESTRAVO_OPENSSL_TARGET "" CACHE STRING "OpenSSL Configure target of a portable build")
set(KESTRAVO_DEPS_PREFIX "" CACHE PATH "A prefix that deps/build.sh made (default: made now)")

if(NOT KESTRAVO_DEPS_PREFIX)
    set(deps_arguments --cc ${CMAKE_C_COMPILER} --cxx ${CMAKE_CXX_COMPILER})
    if(CMAKE_TOOLCHAIN_FILE)
        list(APPEND deps_arguments --toolchain ${CMAKE_TOOLCHAIN_FILE})
    endif()
    if(KESTRAVO_PORTABLE)
        if(NOT KESTRAVO_OPENSSL_TARGET)
            message(FATAL_ERROR "A portable build needs KESTRAVO_OPENSSL_TARGET (its toolchain file sets it)")
        endif()
        list(APPEND deps_arguments --openssl ${KESTRAVO_OPENSSL_TARGET})
    endif()
    message(STATUS "Pinned libssh2 and yaml-cpp: deps/build.sh ${deps_arguments}")
    # The script runs the same cmake (and ninja) as this build, which pip's isolated build
    # environment may have put outside PATH.
    get_filename_component(cmake_dir ${CMAKE_COMMAND} DIRECTORY)
    set(path_changes --modify PATH=path_list_prepend:${cmake_dir})
    if(CMAKE_MAKE_PROGRAM)
        get_filename_component(make_dir ${CMAKE_MAKE_PROGRAM} DIRECTORY)
        list(APPEND path_changes --modify PATH=path_list_prepend:${make_dir})
    endif()
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env ${path_changes}
                bash ${PROJECT_SOURCE_DIR}/deps/build.sh ${deps_arguments}
        OUTPUT_VARIABLE deps_prefix
        OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE deps_result)
    if(NOT deps_result EQUAL 0)
        message(FATAL_ERROR "deps/build.sh failed (${deps_result}); its output is above")
    endif()
    set(KESTRAVO_DEPS_PREFIX ${deps_prefix})
endif()
message(STATUS "Pinned libraries from ${KESTRAVO_DEPS_PREFIX}")

list(PREPEND CMAKE_PREFIX_PATH ${KESTRAVO_DEPS_PREFIX})
if(KESTRAVO_PORTABLE)
    set(OPENSSL_ROOT_DIR ${KESTRAVO_DEPS_PREFIX})
    set(OPENSSL_USE_STATIC_LIBS ON)
endif()
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
# Only the prefix's, even in a build folder that once found the system's copies.
foreach(package libssh2 yaml-cpp)
    unset(${package}_DIR CACHE)
    find_package(${package} CONFIG REQUIRED NO_DEFAULT_PATH PATHS ${KESTRAVO_DEPS_PREFIX})
endforeach()
add_library(kestravo::libssh2 ALIAS libssh2::libssh2_static)
add_library(kestravo::yaml_cpp ALIAS yaml-cpp::yaml-cpp)

# Header-only libraries: a portable build's prefix carries copies (a cross compiler must not
# see this machine's /usr/include), an sdist carries them in deps/include, and otherwise they
# are the system's. toml++ stays header-only even where the system has its compiled library.
add_library(kestravo_header_only INTERFACE)
add_library(kestravo::header_only ALIAS kestravo_header_only)
foreach(header asio.hpp toml++/toml.h nlohmann/json.hpp)
    string(MAKE_C_IDENTIFIER ${header} variable)
    find_path(KESTRAVO_INCLUDE_${variable} ${header}
              HINTS ${KESTRAVO_DEPS_PREFIX}/include ${PROJECT_SOURCE_DIR}/deps/include
              NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    if(NOT KESTRAVO_INCLUDE_${variable} IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
        target_include_directories(kestravo_header_only SYSTEM INTERFACE
                                   ${KESTRAVO_INCLUDE_${variable}})
    endif()
endforeach()
target_compile_definitions(kestravo_header_only INTERFACE TOML_HEADER_ONLY=1)
