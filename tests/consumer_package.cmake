# Installs the built library into a scratch prefix and uses it the ways a
# consumer does:
#  - the consumer example and a program that calls every exported class, built
#    with find_package(VeltoBuffer CONFIG), with the package's version rule;
#  - that program compiled as C++20 with the flags pkg-config gives;
#  - the installed velto program, its version and the SONAME;
#  - the .pc file of a build whose library folder is an absolute path;
#  - the source tree added to a parent project with add_subdirectory.
file(REMOVE_RECURSE ${VELTO_WORK_DIR})
set(prefix ${VELTO_WORK_DIR}/prefix)
set(package_source ${VELTO_SOURCE_DIR}/tests/package)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "command failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_every_export program)
  run(${program})
  if(NOT last_output MATCHES "every export linked and working")
    message(FATAL_ERROR "${program} printed unexpected output:\n${last_output}")
  endif()
endfunction()

if(NOT VELTO_BUILD_TYPE)
  set(VELTO_BUILD_TYPE Release)
endif()
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" _ "${VELTO_VERSION}")
set(major ${CMAKE_MATCH_1})
set(minor ${CMAKE_MATCH_2})
set(other_minor "")
if(major EQUAL 0 AND minor GREATER 0)
  math(EXPR previous "${minor} - 1")
  set(other_minor 0.${previous})
endif()
set(compiler_args -DCMAKE_CXX_COMPILER=${VELTO_CXX_COMPILER})

# ---------------------------------------------------------------- find_package
run(${CMAKE_COMMAND} --install ${VELTO_BUILD_DIR} --prefix ${prefix} --config ${VELTO_BUILD_TYPE})
run(${CMAKE_COMMAND} -S ${VELTO_CONSUMER_SOURCE} -B ${VELTO_WORK_DIR}/build ${compiler_args}
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_BUILD_TYPE=${VELTO_BUILD_TYPE}
    "-DCMAKE_CXX_FLAGS=${VELTO_CONSUMER_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${VELTO_CONSUMER_FLAGS}")
run(${CMAKE_COMMAND} --build ${VELTO_WORK_DIR}/build)
run(${VELTO_WORK_DIR}/build/velto_consumer)
if(NOT last_output MATCHES "mark found at \\(97, 41\\), score 1\\.000: accepted")
  message(FATAL_ERROR "consumer printed unexpected output:\n${last_output}")
endif()

run(${CMAKE_COMMAND} -S ${package_source} -B ${VELTO_WORK_DIR}/package ${compiler_args}
    -DVELTO_CONSUME=package
    -DVELTO_VERSION=${VELTO_VERSION}
    -DVELTO_OTHER_MINOR=${other_minor}
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_BUILD_TYPE=${VELTO_BUILD_TYPE}
    "-DCMAKE_CXX_FLAGS=${VELTO_CONSUMER_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${VELTO_CONSUMER_FLAGS}")
run(${CMAKE_COMMAND} --build ${VELTO_WORK_DIR}/package)
expect_every_export(${VELTO_WORK_DIR}/package/every_export)

# ---------------------------------------------------------------- installed files
file(GLOB_RECURSE headers ${prefix}/include/veltobuffer/veltobuffer.h)
if(NOT headers)
  message(FATAL_ERROR "the umbrella header was not installed")
endif()
file(STRINGS ${prefix}/include/veltobuffer/version.h version_line REGEX "VELTOBUFFER_VERSION_STRING")
if(NOT version_line MATCHES "\"${VELTO_VERSION}\"")
  message(FATAL_ERROR "the installed version.h says ${version_line}, the project ${VELTO_VERSION}")
endif()
file(GLOB_RECURSE license ${prefix}/share/doc/veltobuffer/LICENSE)
if(NOT license)
  message(FATAL_ERROR "the licence was not installed")
endif()
# The ABI policy: a 0.x library's SONAME carries major.minor, later ones the major.
if(major EQUAL 0)
  set(soname libveltobuffer.so.${major}.${minor})
else()
  set(soname libveltobuffer.so.${major})
endif()
file(GLOB_RECURSE libraries ${prefix}/*/libveltobuffer.so.${VELTO_VERSION})
if(NOT libraries)
  message(FATAL_ERROR "libveltobuffer.so.${VELTO_VERSION} was not installed under ${prefix}")
endif()
list(GET libraries 0 library)
find_program(OBJDUMP_PROGRAM objdump)
if(OBJDUMP_PROGRAM)
  run(${OBJDUMP_PROGRAM} -p ${library})
  if(NOT last_output MATCHES "SONAME +${soname}\n")
    message(FATAL_ERROR "the library's SONAME is not ${soname}:\n${last_output}")
  endif()
endif()

# The command-line program is installed with the library and runs from the
# prefix (it finds the library through its install RPATH).
if(EXISTS ${VELTO_BUILD_DIR}/tools/velto)
  if(NOT EXISTS ${prefix}/bin/velto)
    message(FATAL_ERROR "the velto program was not installed into ${prefix}/bin")
  endif()
  run(${prefix}/bin/velto --version)
  if(NOT last_output STREQUAL "velto (VeltoBuffer) ${VELTO_VERSION}\n")
    message(FATAL_ERROR "the installed velto printed unexpected output:\n${last_output}")
  endif()
endif()

# ---------------------------------------------------------------- pkg-config
file(GLOB_RECURSE pc_files ${prefix}/*/veltobuffer.pc)
if(NOT pc_files)
  message(FATAL_ERROR "veltobuffer.pc was not installed under ${prefix}")
endif()
find_program(PKG_CONFIG_PROGRAM pkg-config)
if(PKG_CONFIG_PROGRAM)
  list(GET pc_files 0 pc_file)
  get_filename_component(pc_dir ${pc_file} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  run(${PKG_CONFIG_PROGRAM} --cflags veltobuffer)
  string(STRIP "${last_output}" cflags)
  # The consumer chooses its language standard; the library's headers need C++17 or later.
  if(cflags MATCHES "-std=")
    message(FATAL_ERROR "pkg-config's Cflags set the consumer's language standard: ${cflags}")
  endif()
  run(${PKG_CONFIG_PROGRAM} --libs veltobuffer)
  string(STRIP "${last_output}" libs)
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  separate_arguments(libs UNIX_COMMAND "${libs}")
  # pkg-config finds the headers and the library in this prefix, not in the
  # one configured at build time.
  get_filename_component(real_prefix "${prefix}" REALPATH)
  set(libdir "")
  foreach(flag IN LISTS cflags libs)
    if(flag MATCHES "^-[IL](.*)")
      get_filename_component(dir "${CMAKE_MATCH_1}" REALPATH)
      string(FIND "${dir}/" "${real_prefix}/" at)
      if(NOT at EQUAL 0)
        message(FATAL_ERROR "pkg-config points outside the install prefix ${prefix}: ${flag}")
      endif()
      if(flag MATCHES "^-L")
        set(libdir "${dir}")
      endif()
    endif()
  endforeach()
  # This pkg-config reads no License field; the field is there for those that do.
  file(STRINGS ${pc_file} license_line REGEX "^License:")
  if(NOT license_line STREQUAL "License: MIT")
    message(FATAL_ERROR "the .pc file states the licence '${license_line}'")
  endif()
  separate_arguments(consumer_flags UNIX_COMMAND "${VELTO_CONSUMER_FLAGS}")
  run(${VELTO_CXX_COMPILER} -std=c++20 ${consumer_flags} ${cflags} ${package_source}/every_export.cpp ${libs}
      -Wl,-rpath,${libdir} -o ${VELTO_WORK_DIR}/every_export_pkgconfig)
  expect_every_export(${VELTO_WORK_DIR}/every_export_pkgconfig)

  # An absolute library folder is written into the .pc file as it stands.
  set(absolute_libdir ${VELTO_WORK_DIR}/absolute/lib64)
  run(${CMAKE_COMMAND} -S ${VELTO_SOURCE_DIR} -B ${VELTO_WORK_DIR}/absolute/build ${compiler_args}
      -DCMAKE_INSTALL_PREFIX=${VELTO_WORK_DIR}/absolute/usr
      -DCMAKE_INSTALL_LIBDIR=${absolute_libdir}
      -DVELTO_BUILD_TESTS=OFF -DVELTO_BUILD_TOOLS=OFF -DVELTO_BUILD_EXAMPLES=OFF)
  set(ENV{PKG_CONFIG_PATH} ${VELTO_WORK_DIR}/absolute/build)
  run(${PKG_CONFIG_PROGRAM} --variable=libdir veltobuffer)
  string(STRIP "${last_output}" got_libdir)
  run(${PKG_CONFIG_PROGRAM} --variable=includedir veltobuffer)
  string(STRIP "${last_output}" got_includedir)
  if(NOT got_libdir STREQUAL absolute_libdir OR NOT got_includedir STREQUAL "${VELTO_WORK_DIR}/absolute/usr/include")
    message(FATAL_ERROR "with CMAKE_INSTALL_LIBDIR=${absolute_libdir} the .pc file gives libdir ${got_libdir}, "
                        "includedir ${got_includedir}")
  endif()
endif()

# ---------------------------------------------------------------- add_subdirectory
# No build type given: the parent's cache must keep it empty (checked by the
# parent project), and installing the parent installs nothing of VeltoBuffer.
run(${CMAKE_COMMAND} -S ${package_source} -B ${VELTO_WORK_DIR}/parent ${compiler_args}
    -DVELTO_CONSUME=subdirectory -DVELTO_SOURCE_DIR=${VELTO_SOURCE_DIR})
run(${CMAKE_COMMAND} --build ${VELTO_WORK_DIR}/parent --parallel 8)
expect_every_export(${VELTO_WORK_DIR}/parent/every_export)
run(${CMAKE_COMMAND} --install ${VELTO_WORK_DIR}/parent --prefix ${VELTO_WORK_DIR}/parent-prefix)
file(GLOB_RECURSE parent_installed ${VELTO_WORK_DIR}/parent-prefix/*)
if(parent_installed)
  message(FATAL_ERROR "installing the parent project installed VeltoBuffer's files: ${parent_installed}")
endif()

# VeltoBuffer::io is installed and exported beside the core: a program that
# links only it writes and reads back a PNG (or a BMP without PNG support).
set(io_source ${VELTO_WORK_DIR}/io_consumer)
file(MAKE_DIRECTORY ${io_source})
file(WRITE ${io_source}/CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.25)
project(VeltoIoConsumer LANGUAGES CXX)
find_package(VeltoBuffer CONFIG REQUIRED)
add_executable(io_consumer main.cpp)
target_link_libraries(io_consumer PRIVATE VeltoBuffer::io)
]=])
file(WRITE ${io_source}/main.cpp [=[
#include <veltobuffer/imageio.h>
#include <cstdio>
int main(int, char** argv) {
    COwnerBuffer image(5, 3);
    for (int i = 0; i < image.GetDataSize(); ++i) image.GetDataAddress()[i] = static_cast<unsigned char>(i * 9);
    const bool png = CImageIO::HasFormat(CImageIO::formatPng) != 0;
    const CString name(std::string(argv[1]) + (png ? "/x.png" : "/x.bmp"));
    CImageBuffer back;
    if (!CImageIO::SaveGray(name, image) || !CImageIO::Load(name, back)) return 1;
    std::printf("io round trip %d x %d, pixel (4, 2) = %d\n", back.GetWidth(), back.GetHeight(),
                *back.GetDataAddress(4, 2));
    return 0;
}
]=])
run(${CMAKE_COMMAND} -S ${io_source} -B ${io_source}/build ${compiler_args}
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_BUILD_TYPE=${VELTO_BUILD_TYPE}
    "-DCMAKE_CXX_FLAGS=${VELTO_CONSUMER_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${VELTO_CONSUMER_FLAGS}")
run(${CMAKE_COMMAND} --build ${io_source}/build)
run(${io_source}/build/io_consumer ${io_source})
if(NOT last_output MATCHES "io round trip 5 x 3, pixel \\(4, 2\\) = 180")
  message(FATAL_ERROR "the io consumer printed unexpected output:\n${last_output}")
endif()

message(STATUS "consumers built and ran against ${prefix} and as a subproject")
