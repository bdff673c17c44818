# package_versions.cmake: read by cpack (CPACK_PROJECT_CONFIG_FILE, see cmake/packaging.cmake)
# before it builds the packages; it gives each package its version.
#
# A package's version is its program's version followed by "+git<count>.<hash>": the number of
# commits in the history of the checkout's HEAD and HEAD's short hash, read when the packages are
# made, not when the build was configured, so that a build folder packaged again after more
# commits gets the version of what it packages. dpkg sorts "1.0.8+git971.<hash>" after
# "1.0.8+git970.<hash>" and both after "1.0.8", so each package of a later commit upgrades the
# package of an earlier one (two commits with the same count, on two branches, are ordered by
# their hashes, that is in no useful order). A checkout with changes not yet committed adds
# ".dirty<UTC time of packaging, YYYYMMDDhhmmss>": after the package of its commit, before that
# of the next, and each packaging of the changed tree after the one before. Where the history
# cannot be read (a source tree with no git history of its own, a shallow clone that knows
# only its last commits, no git program, git refusing the checkout) each package carries its
# program's version alone, with a warning: such packages cannot be ordered among themselves.
#
# The facts of the history also go into the changelog and copyright files that
# cmake/package_docs.cmake writes into each package: PACKAGE_HISTORY_NOTE (the changelog entry's
# lines), PACKAGE_HISTORY_DATE (its date, RFC 2822) and PACKAGE_HISTORY_YEARS (the years of the
# copyright notice).

# package_git(OUT ARGS...): runs git in the checkout; OUT is its output without the trailing
# newline, or unset when git failed, with git's message in OUT_ERROR.
function(package_git out)
  execute_process(COMMAND "${package_git_program}" -C "${CPACK_PROJECT_CHECKOUT}" ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE error
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 0)
    set(${out} "${output}" PARENT_SCOPE)
  else()
    unset(${out} PARENT_SCOPE)
    set(${out}_ERROR "${error}" PARENT_SCOPE)
  endif()
endfunction()

# Sets PACKAGE_HISTORY_SUFFIX (empty when the history cannot be read) and the facts above.
function(package_history)
  # SOURCE_DATE_EPOCH, when set, stands for the time of packaging (string(TIMESTAMP) reads it).
  string(TIMESTAMP now_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  string(TIMESTAMP now_stamp "%Y%m%d%H%M%S" UTC)
  string(TIMESTAMP now_year "%Y" UTC)
  set(PACKAGE_HISTORY_SUFFIX "" PARENT_SCOPE)
  set(PACKAGE_HISTORY_DATE "${now_date}" PARENT_SCOPE)
  set(PACKAGE_HISTORY_YEARS "${now_year}" PARENT_SCOPE)
  set(PACKAGE_HISTORY_NOTE "  * Built from a source tree whose git history was not read."
      PARENT_SCOPE)

  set(checkout "${CPACK_PROJECT_CHECKOUT}")
  find_program(package_git_program git)
  set(unordered "the packages carry their programs' versions alone, which do not change from one")
  string(APPEND unordered " build to the next: a later package does not replace an earlier one")
  if(NOT package_git_program)
    message(WARNING "No git program to read the history of ${checkout}: ${unordered}.")
    return()
  endif()
  # The tree must be part of the history git finds, not merely lie inside an unrelated
  # repository's folder (a source archive unpacked in a home folder kept in git).
  package_git(tracked ls-files --error-unmatch -- CMakeLists.txt)
  if(NOT DEFINED tracked)
    message(WARNING "${checkout} is not a checkout whose history git reads "
                    "(${tracked_ERROR}): ${unordered}.")
    return()
  endif()
  package_git(shallow rev-parse --is-shallow-repository)
  if(shallow STREQUAL "true")
    message(WARNING "${checkout} is a shallow clone, whose commit count is not that of the "
                    "project's history: ${unordered}. 'git fetch --unshallow' fetches the rest.")
    return()
  endif()
  package_git(count rev-list --count HEAD)
  package_git(hash rev-parse --short=7 HEAD)
  package_git(commit_date log -1 --format=%cD HEAD)
  package_git(last_year log -1 --format=%ad --date=format:%Y HEAD)
  package_git(first_years log --max-parents=0 --format=%ad --date=format:%Y HEAD)
  # Tracked files only: the build folder and other files git does not know are no change.
  # --no-optional-locks: reading the state must not take the checkout's index lock.
  package_git(changes --no-optional-locks status --porcelain --untracked-files=no -- .)
  foreach(fact IN ITEMS count hash commit_date last_year first_years changes)
    if(NOT DEFINED ${fact})
      message(WARNING "git cannot read the history of ${checkout} (${${fact}_ERROR}): "
                      "${unordered}.")
      return()
    endif()
  endforeach()

  string(REPLACE "\n" ";" first_years "${first_years}")
  list(SORT first_years COMPARE NATURAL)
  list(GET first_years 0 first_year)
  if(first_year STREQUAL last_year)
    set(PACKAGE_HISTORY_YEARS "${last_year}" PARENT_SCOPE)
  else()
    set(PACKAGE_HISTORY_YEARS "${first_year}-${last_year}" PARENT_SCOPE)
  endif()
  set(note "  * Built from commit ${hash}, commit ${count} of the project's history.")
  if(changes STREQUAL "")
    set(PACKAGE_HISTORY_SUFFIX "+git${count}.${hash}" PARENT_SCOPE)
    set(PACKAGE_HISTORY_DATE "${commit_date}" PARENT_SCOPE)
  else()
    set(PACKAGE_HISTORY_SUFFIX "+git${count}.${hash}.dirty${now_stamp}" PARENT_SCOPE)
    string(APPEND note "\n    The tree held changes not yet committed.")
  endif()
  set(PACKAGE_HISTORY_NOTE "${note}" PARENT_SCOPE)
endfunction()

package_history()
foreach(package_program IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER "${package_program}" package_program)
  string(APPEND "CPACK_PACKAGE_VERSION_${package_program}" "${PACKAGE_HISTORY_SUFFIX}")
endforeach()
string(APPEND CPACK_PACKAGE_VERSION "${PACKAGE_HISTORY_SUFFIX}")

# The DEB generator takes one version, CPACK_DEBIAN_PACKAGE_VERSION, for every package of a run,
# and names the component it is about to package in CPACK_DEB_PACKAGE_COMPONENT; each time it
# does, the version of that component's program (CPACK_PACKAGE_VERSION_<COMPONENT>) becomes the
# package's version.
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
