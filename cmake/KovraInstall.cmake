# kovra_install_targets(TARGETS <target>... <install(TARGETS) options>): install(TARGETS ...) that
# also makes the named targets part of `kovra-package-contents`, the one target scripts/package
# builds, so the package is built from exactly what the install rules put down.
add_custom_target(kovra-package-contents)
function(kovra_install_targets)
  list(POP_FRONT ARGV _first)
  if(NOT _first STREQUAL "TARGETS")
    message(FATAL_ERROR "kovra_install_targets: starts with TARGETS")
  endif()
  set(_targets "")
  foreach(_item IN LISTS ARGV)
    # The targets run up to install()'s first option (RUNTIME, LIBRARY, DESTINATION, ...).
    if(_item MATCHES "^[A-Z_]+$")
      break()
    endif()
    list(APPEND _targets ${_item})
  endforeach()
  install(TARGETS ${ARGV})
  add_dependencies(kovra-package-contents ${_targets})
endfunction()
