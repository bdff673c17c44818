# packaging.cmake: the install rules of both programs and their Debian packages (included by the
# root CMakeLists.txt after the programs).
#
#   cmake --install BUILD [--prefix P]   installs the programs to P/bin, nothing else
#   cpack -G DEB (in BUILD)              one package per program: the program, and its
#                                        copyright and changelog in /usr/share/doc/<program>
#
# Each package's version is its program's version followed by a part that grows with the
# project's history, read from the checkout when the packages are made
# (cmake/package_versions.cmake); the documents come from cmake/deb/ (cmake/package_docs.cmake).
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

# The project has no mail address of its own: the default names one under ".invalid", a
# top-level domain reserved never to exist, so that nothing is ever sent to a stranger's host
# (lintian refuses a host name of one word, as "localhost").
# Build folders configured before keep the former default, "maintainers@localhost", as their
# cached value: that value gives way to the new default, any other value stays.
if(PACKAGE_MAINTAINER STREQUAL "zorvid and ledrin maintainers <maintainers@localhost>")
  unset(PACKAGE_MAINTAINER CACHE)
endif()
set(PACKAGE_MAINTAINER "zorvid and ledrin maintainers <maintainers@zorvid.invalid>" CACHE STRING
    "The Maintainer field of the Debian packages: a name and a mail address in <>")

set(CPACK_GENERATOR DEB)
# The values reach cpack as written here (the descriptions hold quotes and line breaks).
set(CPACK_VERBATIM_VARIABLES ON)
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

# A package's description: its first line is the synopsis, the paragraphs after it the extended
# description (cpack indents them as the control file wants). Lines stay under 80 columns, and
# none starts with "." (a control statement there).
set(CPACK_DEBIAN_ZORVID_PACKAGE_NAME zorvid)
set(CPACK_COMPONENT_ZORVID_DESCRIPTION [=[
Trigram-indexed text search for large source trees, with an index server
zorvid searches the files of a tree for regular expressions or fixed strings
and prints the matching lines: plain, grouped by file, as vim quickfix lines,
as JSON lines, as counts or as lists of files. It follows the ignore rules of
a tree (its .gitignore and .ignore files and the git index), hidden files,
file types and globs, and reads text in legacy encodings.

On large trees "zorvid index" keeps a trigram index of the tree in its .zorvid
directory, so that a search reads only the files that can match, and
"zorvid serve" keeps that index open and current while files change and
answers the tree's searches over a loopback connection.]=])
set(CPACK_DEBIAN_LEDRIN_PACKAGE_NAME ledrin)
set(CPACK_COMPONENT_LEDRIN_DESCRIPTION [=[
Console program over the brenlo core library (logging, settings, JSON, crypto)
ledrin sets up the core library's log for its program id (standard error or
rotating log files, configured by logging.conf and the BL_LOG_* variables) and
reads the library's shared command line: --help, --check-config, --config-file
and the --setup-db options.

The core library provides error values with causes and locations, file paths,
atomic file writes, settings files, configuration profiles, XDG directories,
JSON values with schema validation, and cryptography on OpenSSL (SHA-256,
HMAC, PBKDF2, AES, RSA keys, signatures and certificates). The program is
written for Windows; this package is its build for Linux over the project's
own layer of the Windows interfaces.]=])

# The copyright file's comment on code of other projects that each program holds: the header
# libraries it compiles, and the libraries of a program linked statically (zorvid's Release
# build). Continuation lines start with a space.
set(CPACK_PROJECT_STATIC_PROGRAMS "")
if(TARGET zorvid)
  get_target_property(zorvid_static zorvid ZORVID_STATIC_LINK)
  if(zorvid_static)
    list(APPEND CPACK_PROJECT_STATIC_PROGRAMS zorvid)
    set(CPACK_PROJECT_COPYRIGHT_COMMENT_ZORVID [=[
This build of zorvid is linked statically: it holds code of
 the GNU C library, the GNU C++ runtime, RE2, PCRE2 and ICU, and of the header
 library JSON for Modern C++. Their copyright notices and licences are in the
 copyright files of the Debian packages they come from: libc6-dev,
 libstdc++-12-dev, libre2-dev, libpcre2-dev, libicu-dev and nlohmann-json3-dev.]=])
  else()
    set(CPACK_PROJECT_COPYRIGHT_COMMENT_ZORVID [=[
zorvid holds code of the header library JSON for Modern C++,
 whose copyright notice and licence are in the copyright file of the Debian
 package nlohmann-json3-dev.]=])
  endif()
endif()
set(CPACK_PROJECT_COPYRIGHT_COMMENT_LEDRIN [=[
ledrin holds code of the header libraries RapidJSON and
 Boost; their copyright notices and licences are in the copyright files of the
 Debian packages rapidjson-dev and libboost1.81-dev.]=])
set(CPACK_PROJECT_DEB_TEMPLATES "${CMAKE_SOURCE_DIR}/cmake/deb")
set(CPACK_PROJECT_BINDIR "${CMAKE_INSTALL_BINDIR}")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_SOURCE_DIR}/cmake/package_docs.cmake")

# Each package carries its program's version, followed by the part that grows with the history
# of the checkout in CPACK_PROJECT_CHECKOUT. The DEB generator has one version setting for all
# the packages of a run, so cmake/package_versions.cmake, which cpack reads before it packages,
# sets it for each program's package from these.
set(CPACK_PACKAGE_VERSION_ZORVID "${ZORVID_VERSION}")
set(CPACK_PACKAGE_VERSION_LEDRIN "${LEDRIN_VERSION}")
list(GET packaged_programs 0 first_program)
string(TOUPPER "${first_program}" first_program)
set(CPACK_PACKAGE_VERSION "${CPACK_PACKAGE_VERSION_${first_program}}")
set(CPACK_PROJECT_CHECKOUT "${CMAKE_SOURCE_DIR}")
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
                   "${CMAKE_SOURCE_DIR}" ${program_versions})
  # The history is read the same way for every package: one program's (zorvid's, the quicker
  # to package) stands for all.
  list(GET program_versions 0 first_program_version)
  add_test(NAME package_versions_follow_history
           COMMAND bash "${CMAKE_SOURCE_DIR}/cmake/tests/package_history_test.sh"
                   "${CMAKE_BINARY_DIR}" "${first_program_version}")
  set_tests_properties(install_programs package_programs package_versions_follow_history
                       PROPERTIES LABELS packaging TIMEOUT 300)
endif()
