# package_versions.cmake: read by cpack (CPACK_PROJECT_CONFIG_FILE, see cmake/packaging.cmake)
# before it builds the packages. The DEB generator takes one version, CPACK_DEBIAN_PACKAGE_VERSION,
# for every package of a run, and names the component it is about to package in
# CPACK_DEB_PACKAGE_COMPONENT; each time it does, the version of that component's program
# (CPACK_PACKAGE_VERSION_<COMPONENT>) becomes the package's version.
macro(package_version_for_component variable access value)
  if("${access}" STREQUAL "MODIFIED_ACCESS")
    string(TOUPPER "${value}" package_component)
    if(DEFINED "CPACK_PACKAGE_VERSION_${package_component}")
      set(CPACK_DEBIAN_PACKAGE_VERSION "${CPACK_PACKAGE_VERSION_${package_component}}")
    endif()
  endif()
endmacro()
if(CPACK_GENERATOR STREQUAL "DEB")
  variable_watch(CPACK_DEB_PACKAGE_COMPONENT package_version_for_component)
endif()
