# packaging.cmake: the install rules of both programs and their Debian packages (included by the
# root CMakeLists.txt after the programs).
#
#   cmake --install BUILD [--prefix P]   installs the programs to P/bin, nothing else
#   cpack -G DEB (in BUILD)              one package per program, each with its own version
#
# Each program is an install component of its own name; only the two programs have install
# rules (tests, benchmarks, fuzz targets and the test tools have none, and GoogleTest and Google
# Benchmark come from the system's packages, not from subprojects with rules of their own).
include(GNUInstallDirs)

set(packaged_programs "")
if(TARGET zorvid)
  install(TARGETS zorvid RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT zorvid)
  list(APPEND packaged_programs zorvid)
endif()
if(TARGET ledrin)
  install(TARGETS ledrin RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT ledrin)
  list(APPEND packaged_programs ledrin)
endif()
if(NOT packaged_programs)
  return()
endif()

set(PACKAGE_MAINTAINER "zorvid and ledrin maintainers <maintainers@localhost>" CACHE STRING
    "The Maintainer field of the Debian packages: a name and a mail address in <>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvid-ledrin)
set(CPACK_PACKAGE_VENDOR "zorvid and ledrin maintainers")
set(CPACK_PACKAGE_CONTACT "${PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${packaged_programs})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Depends: the packages of the shared libraries the binaries link, as dpkg-shlibdeps (dpkg-dev)
# finds them. A program linked statically (zorvid's Release build) links none and so depends on
# no package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_ZORVID_PACKAGE_NAME zorvid)
set(CPACK_COMPONENT_ZORVID_DESCRIPTION
    "Trigram-indexed text search for large source trees, with an index server")
set(CPACK_DEBIAN_LEDRIN_PACKAGE_NAME ledrin)
set(CPACK_COMPONENT_LEDRIN_DESCRIPTION
    "Console program over the brenlo core library (logging, settings, JSON, crypto)")

# Each package carries its program's version. The DEB generator has one version setting for all
# the packages of a run, so cmake/package_versions.cmake, which cpack reads before it packages,
# sets it for each program's package from these.
set(CPACK_PACKAGE_VERSION_ZORVID "${ZORVID_VERSION}")
set(CPACK_PACKAGE_VERSION_LEDRIN "${LEDRIN_VERSION}")
list(GET packaged_programs 0 first_program)
string(TOUPPER "${first_program}" first_program)
set(CPACK_PACKAGE_VERSION "${CPACK_PACKAGE_VERSION_${first_program}}")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_SOURCE_DIR}/cmake/package_versions.cmake")

include(CPack)

# The install and package tests (label "packaging"; cmake/tests/). Sanitizer builds leave them
# out: what they check does not change with the instrumentation, and no instrumented build is
# installed or shipped.
if(BUILD_TESTING AND NOT SANITIZE)
  set(program_versions "")
  foreach(program IN LISTS packaged_programs)
    string(TOUPPER "${program}" program_upper)
    list(APPEND program_versions "${program}=${CPACK_PACKAGE_VERSION_${program_upper}}")
  endforeach()
  add_test(NAME install_programs
           COMMAND bash "${CMAKE_SOURCE_DIR}/cmake/tests/install_test.sh" "${CMAKE_BINARY_DIR}"
                   "${CMAKE_SOURCE_DIR}" ${program_versions})
  add_test(NAME package_programs
           COMMAND bash "${CMAKE_SOURCE_DIR}/cmake/tests/package_test.sh" "${CMAKE_BINARY_DIR}"
                   ${program_versions})
  set_tests_properties(install_programs package_programs PROPERTIES LABELS packaging TIMEOUT 300)
endif()
