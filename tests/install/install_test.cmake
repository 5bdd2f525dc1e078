# Installs the build into a fresh prefix and checks what a user of the package
# relies on: a host built against the prefix alone (find_package and
# pkg-config, tests/install/consumer) links libvorn by its soname and loads the
# installed module; the installed vorn-host finds the installed module by
# itself; the systemd unit names the installed vorn-host.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... -DGENERATOR=...
#         -DCXX_COMPILER=... -DCXX_FLAGS=... -DLIBDIR=... -DMODULEDIR=...
#         -DVERSION=... -P install_test.cmake
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed (${status}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_file path)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endfunction()

# A program or module whose search path has an empty entry loads libraries
# from whatever folder it was started in.
function(expect_no_empty_search_path binary)
  run(readelf -d ${binary})
  string(REGEX MATCHALL "R(UN)?PATH[^[\n]*\\[[^]\n]*\\]" paths "${run_output}")
  foreach(entry ${paths})
    string(REGEX REPLACE "^[^[]*\\[(.*)\\]$" "\\1" list "${entry}")
    if(list STREQUAL "" OR list MATCHES "(^:|::|:$)")
      message(FATAL_ERROR "${binary} searches the current folder for libraries: ${entry}")
    endif()
  endforeach()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

string(REGEX MATCH "^[0-9]+" major ${VERSION})
expect_file(${prefix}/${LIBDIR}/libvorn.so.${VERSION})
expect_file(${prefix}/${LIBDIR}/libvorn.so.${major})
expect_file(${prefix}/${LIBDIR}/libvorn.so)
expect_file(${prefix}/${MODULEDIR}/libvorn_backup.so)
expect_file(${prefix}/bin/vorn-host)
expect_file(${prefix}/include/vorn/host/module_interface.h)
expect_file(${prefix}/include/vorn/host/tarnel/file.h)
expect_file(${prefix}/${LIBDIR}/pkgconfig/vorn.pc)
expect_file(${prefix}/${LIBDIR}/cmake/vorn/vornConfig.cmake)
expect_file(${prefix}/${LIBDIR}/cmake/vorn/vornConfigVersion.cmake)
foreach(binary ${BUILD_DIR}/bin/vorn-host ${BUILD_DIR}/lib/libvorn_backup.so
               ${prefix}/bin/vorn-host ${prefix}/${MODULEDIR}/libvorn_backup.so)
  expect_no_empty_search_path(${binary})
endforeach()
# What is private to the tree stays in it.
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
foreach(path ${installed})
  if(path MATCHES "(^|/)(core|backup|module|exclusions|collections|tests)/|internal|testing")
    message(FATAL_ERROR "installed a file private to the tree: ${path}")
  endif()
endforeach()

set(unit ${prefix}/lib/systemd/system/vorn-host-watch@.service)
expect_file(${unit})
file(READ ${unit} unit_text)
if(NOT unit_text MATCHES "\nExecStart=${prefix}/bin/vorn-host ")
  message(FATAL_ERROR "the unit does not start the installed vorn-host:\n${unit_text}")
endif()

# The consumer sees the prefix and nothing of the tree.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig)
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CXX_FLAGS}"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
foreach(consumer consumer_cmake consumer_pkgconfig)
  run(${WORK_DIR}/consumer/${consumer})
  if(NOT run_output MATCHES "consumer: ok")
    message(FATAL_ERROR "${consumer}: ${run_output}")
  endif()
  run(readelf -d ${WORK_DIR}/consumer/${consumer})
  if(NOT run_output MATCHES "NEEDED[^\n]*\\[libvorn\\.so\\.${major}\\]")
    message(FATAL_ERROR "${consumer} does not need libvorn by its soname:\n${run_output}")
  endif()
endforeach()

# The installed host loads the installed module without being told where.
file(WRITE ${WORK_DIR}/letter.txt "Dear reader")
run(${prefix}/bin/vorn-host --store ${WORK_DIR}/store backup ${WORK_DIR}/letter.txt)
run(${prefix}/bin/vorn-host --store ${WORK_DIR}/store list)
if(NOT run_output MATCHES "letter.txt")
  message(FATAL_ERROR "the installed host did not back the file up:\n${run_output}")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
