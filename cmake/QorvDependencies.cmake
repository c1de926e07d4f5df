# Third-party libraries come from the system (Debian packages); none is vendored.
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.10 CONFIG REQUIRED)

# BLIS ships no CMake configuration. Debian installs its builds side by side
# (serial, pthread, OpenMP) and points the plain names at one of them through
# alternatives; the library wants the serial build, which starts no threads and
# reads no environment, so it names that build's directory for the header and,
# through the run path, for the shared library at run time.
include(GNUInstallDirs)
find_path(BLIS_INCLUDE_DIR blis.h
  PATHS /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/blis-serial NO_DEFAULT_PATH REQUIRED)
find_library(BLIS_LIBRARY NAMES blis
  PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/blis-serial NO_DEFAULT_PATH REQUIRED)
get_filename_component(QORV_BLIS_LIBRARY_DIR "${BLIS_LIBRARY}" DIRECTORY)
if(NOT TARGET qorv::blis)
  add_library(qorv::blis UNKNOWN IMPORTED)
  set_target_properties(qorv::blis PROPERTIES
    IMPORTED_LOCATION "${BLIS_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${BLIS_INCLUDE_DIR}")
endif()
set(CMAKE_BUILD_RPATH "${QORV_BLIS_LIBRARY_DIR}")
set(CMAKE_INSTALL_RPATH "${QORV_BLIS_LIBRARY_DIR}")

if(QORV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QORV_BUILD_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()

if(QORV_BUILD_PYTHON)
  find_package(Python 3.13 REQUIRED COMPONENTS Interpreter Development.Module NumPy)
elseif(QORV_BUILD_TESTS)
  find_package(Python 3 REQUIRED COMPONENTS Interpreter)
endif()
