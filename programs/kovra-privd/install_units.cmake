# Writes kovra-privd's units for the install prefix given at install time (cmake --install
# --prefix ...): CMAKE_INSTALL_PREFIX, UNIT_SOURCE (this folder), LIBEXEC (relative).
set(CMAKE_INSTALL_FULL_LIBEXECDIR "${CMAKE_INSTALL_PREFIX}/${LIBEXEC}")
foreach(unit kovra-privd.service kovra-privd.socket)
  configure_file("${UNIT_SOURCE}/${unit}.in" "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/${unit}" @ONLY)
endforeach()
message(STATUS "Installing: $ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/kovra-privd.{service,socket}")
