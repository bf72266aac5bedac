# The Python module `tavrenox`: the pure-Python package in python/tavrenox/ and the pybind11
# extension tavrenox._tavrenox built from python/src/*.cpp, assembled in <build>/python/tavrenox/
# so that PYTHONPATH=<build>/python imports it. Built with Debian's /usr/bin/python3 (the first
# python3 on PATH may be another interpreter without Debian's packages).
#
# Not built in the sanitizer and fuzzing builds: an extension built with AddressSanitizer loads only
# into an interpreter started with the sanitizer runtime preloaded, which is not how anyone runs
# Python.

set(TAVRENOX_PYTHON_BUILT OFF)
if(TAVRENOX_PYTHON AND (TAVRENOX_SANITIZE OR TAVRENOX_FUZZ))
  message(STATUS "Python module: not built in the sanitizer and fuzzing builds")
elseif(TAVRENOX_PYTHON)
  if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python interpreter the module is built for")
  endif()
  find_package(Python3 COMPONENTS Interpreter Development.Module NumPy)
  if(Python3_FOUND)
    find_package(pybind11 CONFIG)
  endif()
  if(Python3_FOUND AND pybind11_FOUND)
    set(TAVRENOX_PYTHON_BUILT ON)
  else()
    message(STATUS "Python module: not built (needs python3-dev, python3-numpy and pybind11-dev: scripts/install-deps)")
  endif()
endif()

if(TAVRENOX_PYTHON_BUILT)
  set(TAVRENOX_PYTHON_PACKAGE_DIR ${PROJECT_BINARY_DIR}/python/tavrenox)

  # Every python/src/*.cpp is one area of the extension; new files are picked up at the next build.
  file(GLOB tavrenox_binding_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/src/*.cpp)
  pybind11_add_module(tavrenox_python MODULE NO_EXTRAS ${tavrenox_binding_sources})
  target_link_libraries(tavrenox_python PRIVATE tavrenox_core)
  target_compile_definitions(tavrenox_python PRIVATE TAVRENOX_VERSION="${PROJECT_VERSION}")
  set_target_properties(tavrenox_python PROPERTIES OUTPUT_NAME _tavrenox
                        LIBRARY_OUTPUT_DIRECTORY ${TAVRENOX_PYTHON_PACKAGE_DIR})

  # The pure-Python files, copied into the build tree's package (new files included: the glob is
  # checked at every build).
  file(GLOB_RECURSE tavrenox_python_files CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/python/tavrenox
       ${PROJECT_SOURCE_DIR}/python/tavrenox/*.py)
  set(tavrenox_python_copies)
  foreach(file IN LISTS tavrenox_python_files)
    set(copy ${TAVRENOX_PYTHON_PACKAGE_DIR}/${file})
    add_custom_command(OUTPUT ${copy}
                       COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/python/tavrenox/${file} ${copy}
                       DEPENDS ${PROJECT_SOURCE_DIR}/python/tavrenox/${file}
                       COMMENT "Copying python/tavrenox/${file}")
    list(APPEND tavrenox_python_copies ${copy})
  endforeach()
  add_custom_target(tavrenox_python_package ALL DEPENDS ${tavrenox_python_copies})
  add_dependencies(tavrenox_python tavrenox_python_package)

  # Installed into Debian python3's package folder under the install prefix:
  # /usr/local/lib/python3.X/dist-packages for the default prefix.
  set(TAVRENOX_PYTHON_INSTALL_DIR
      "lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/dist-packages"
      CACHE STRING "Folder under the install prefix that receives the Python package")
  install(TARGETS tavrenox_python LIBRARY DESTINATION ${TAVRENOX_PYTHON_INSTALL_DIR}/tavrenox)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/tavrenox/ DESTINATION ${TAVRENOX_PYTHON_INSTALL_DIR}/tavrenox
          FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
endif()
