# Finds what the veltobuffer Python package is built with: Debian's
# interpreter /usr/bin/python3 (its numpy, pytest and Dask are the ones the
# tests use; a python3 found earlier on PATH may be another interpreter), its
# headers, numpy and pybind11. Sets VELTO_PYTHON_FOUND.
#
# Another interpreter is chosen with -DPython3_EXECUTABLE=/path/to/python3.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The interpreter the Python package is built for")
endif()
find_package(Python3 QUIET COMPONENTS Interpreter Development.Module NumPy)
if(Python3_FOUND)
  find_package(pybind11 CONFIG QUIET)
endif()
if(Python3_FOUND AND pybind11_FOUND)
  set(VELTO_PYTHON_FOUND ON)
else()
  set(VELTO_PYTHON_FOUND OFF)
endif()
