# Signs what kovra-privd checks in an install (cmake --install, CPack's staging): SIGNING_KEY (PEM
# private key), SIGNER (scripts/sign-file); the install root is DESTDIR and CMAKE_INSTALL_PREFIX.
set(_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
foreach(_program bin/kovra-desktop bin/kovra-mictool)
  execute_process(COMMAND "${SIGNER}" "${SIGNING_KEY}" "${_root}/${_program}" RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "Cannot sign ${_root}/${_program} with ${SIGNING_KEY}")
  endif()
  file(CHMOD "${_root}/${_program}.sig" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
set(_bundle "${_root}/share/kovra-desktop/KovraMicPlugin.driver")
execute_process(COMMAND "${SIGNER}" "${SIGNING_KEY}" --bundle "${_bundle}" RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "Cannot sign ${_bundle} with ${SIGNING_KEY}")
endif()
file(CHMOD "${_bundle}/Contents/manifest" "${_bundle}/Contents/manifest.sig"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
message(STATUS "Signed: ${_root}/bin/kovra-desktop, kovra-mictool and the plug-in bundle")
