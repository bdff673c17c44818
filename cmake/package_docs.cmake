# package_docs.cmake: run by cpack (CPACK_PRE_BUILD_SCRIPTS, see cmake/packaging.cmake) once the
# programs are staged, before the Debian packages are made of them. It adds to each package the
# files Debian asks of every package, in /usr/share/doc/<package>:
#   copyright      machine-readable (cmake/deb/copyright.in), with the years of the history
#   changelog.gz   one entry: the package's version and the commit it was built from, dated
#                  as that commit (as the packaging where the tree held changes not yet
#                  committed; cmake/deb/changelog.in), compressed as Debian wants
# and, for a program linked statically, a lintian override: the ELF type of a static
# position-independent program is that of a shared object, which lintian then takes for a
# shared library that names no library it needs.
# The version and the facts of the history come from cmake/package_versions.cmake.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(package_file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(package_dir_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
foreach(package_component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER "${package_component}" upper)
  set(package "${CPACK_DEBIAN_${upper}_PACKAGE_NAME}")
  set(package_version "${CPACK_PACKAGE_VERSION_${upper}}")
  set(package_comment "${CPACK_PROJECT_COPYRIGHT_COMMENT_${upper}}")
  set(share "${CPACK_TEMPORARY_DIRECTORY}/${package_component}${CPACK_PACKAGING_INSTALL_PREFIX}")
  string(APPEND share "/share")
  set(doc "${share}/doc/${package}")
  file(MAKE_DIRECTORY "${doc}")
  file(CHMOD "${share}" "${share}/doc" "${doc}" PERMISSIONS ${package_dir_mode})

  configure_file("${CPACK_PROJECT_DEB_TEMPLATES}/copyright.in" "${doc}/copyright" @ONLY
                 FILE_PERMISSIONS ${package_file_mode})

  # gzip -9 -n: the highest compression, and no name or time of the uncompressed file in the
  # header, so the same entry compresses to the same bytes.
  set(changelog "${CPACK_TOPLEVEL_DIRECTORY}/${package}.changelog")
  configure_file("${CPACK_PROJECT_DEB_TEMPLATES}/changelog.in" "${changelog}" @ONLY)
  execute_process(COMMAND gzip -9 -n -c "${changelog}" OUTPUT_FILE "${doc}/changelog.gz"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip could not compress the changelog of ${package}: ${status}")
  endif()
  file(CHMOD "${doc}/changelog.gz" PERMISSIONS ${package_file_mode})

  # (cpack reads its scripts under the oldest policies: no IN_LIST.)
  list(FIND CPACK_PROJECT_STATIC_PROGRAMS "${package_component}" static)
  if(static GREATER -1)
    set(overrides "${share}/lintian/overrides")
    file(MAKE_DIRECTORY "${overrides}")
    file(CHMOD "${share}/lintian" "${overrides}" PERMISSIONS ${package_dir_mode})
    set(program "${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_PROJECT_BINDIR}/${package_component}")
    string(REGEX REPLACE "^/+" "" program "${program}")
    file(WRITE "${overrides}/${package}"
         "# ${program} is a static position-independent program, not a shared library.\n"
         "${package}: shared-library-lacks-prerequisites [${program}]\n")
    file(CHMOD "${overrides}/${package}" PERMISSIONS ${package_file_mode})
  endif()
endforeach()
