# Installs the built library into a scratch prefix, builds the consumer
# example against it with find_package(VeltoBuffer CONFIG), runs it, runs the
# installed velto program, and checks that pkg-config data was installed too.
file(REMOVE_RECURSE ${VELTO_WORK_DIR})
set(prefix ${VELTO_WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "command failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

if(NOT VELTO_BUILD_TYPE)
  set(VELTO_BUILD_TYPE Release)
endif()
run(${CMAKE_COMMAND} --install ${VELTO_BUILD_DIR} --prefix ${prefix} --config ${VELTO_BUILD_TYPE})
run(${CMAKE_COMMAND} -S ${VELTO_CONSUMER_SOURCE} -B ${VELTO_WORK_DIR}/build
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_BUILD_TYPE=${VELTO_BUILD_TYPE}
    "-DCMAKE_CXX_FLAGS=${VELTO_CONSUMER_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${VELTO_CONSUMER_FLAGS}")
run(${CMAKE_COMMAND} --build ${VELTO_WORK_DIR}/build)
run(${VELTO_WORK_DIR}/build/velto_consumer)
if(NOT last_output MATCHES "mark found at \\(97, 41\\), score 1\\.000: accepted")
  message(FATAL_ERROR "consumer printed unexpected output:\n${last_output}")
endif()

# The command-line program is installed with the library and runs from the
# prefix (it finds the library through its install RPATH).
if(EXISTS ${VELTO_BUILD_DIR}/tools/velto)
  if(NOT EXISTS ${prefix}/bin/velto)
    message(FATAL_ERROR "the velto program was not installed into ${prefix}/bin")
  endif()
  run(${prefix}/bin/velto --version)
  if(NOT last_output MATCHES "^velto \\(VeltoBuffer\\)")
    message(FATAL_ERROR "the installed velto printed unexpected output:\n${last_output}")
  endif()
endif()

file(GLOB_RECURSE pc_files ${prefix}/*/veltobuffer.pc)
if(NOT pc_files)
  message(FATAL_ERROR "veltobuffer.pc was not installed under ${prefix}")
endif()
# pkg-config finds the headers and the library in this prefix, not in the
# one configured at build time.
find_program(PKG_CONFIG_PROGRAM pkg-config)
if(PKG_CONFIG_PROGRAM)
  list(GET pc_files 0 pc_file)
  get_filename_component(pc_dir ${pc_file} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  run(${PKG_CONFIG_PROGRAM} --cflags --libs veltobuffer)
  string(STRIP "${last_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  foreach(flag IN LISTS flags)
    if(flag MATCHES "^-[IL](.*)")
      get_filename_component(dir "${CMAKE_MATCH_1}" REALPATH)
      get_filename_component(real_prefix "${prefix}" REALPATH)
      string(FIND "${dir}/" "${real_prefix}/" at)
      if(NOT at EQUAL 0)
        message(FATAL_ERROR "pkg-config points outside the install prefix ${prefix}: ${flag}")
      endif()
    endif()
  endforeach()
endif()
file(GLOB_RECURSE headers ${prefix}/include/veltobuffer/veltobuffer.h)
if(NOT headers)
  message(FATAL_ERROR "the umbrella header was not installed")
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
run(${CMAKE_COMMAND} -S ${io_source} -B ${io_source}/build
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_BUILD_TYPE=${VELTO_BUILD_TYPE}
    "-DCMAKE_CXX_FLAGS=${VELTO_CONSUMER_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${VELTO_CONSUMER_FLAGS}")
run(${CMAKE_COMMAND} --build ${io_source}/build)
run(${io_source}/build/io_consumer ${io_source})
if(NOT last_output MATCHES "io round trip 5 x 3, pixel \\(4, 2\\) = 180")
  message(FATAL_ERROR "the io consumer printed unexpected output:\n${last_output}")
endif()
message(STATUS "consumer built and ran against ${prefix}")
