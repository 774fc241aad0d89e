# The scripts' time bounds (remote/timeouts.sh, their one home) as C++
# constants for the programs that show or keep the same bounds: the console
# and the discovery's compiled half. A change there reconfigures.
set(timeouts_file ${PROJECT_SOURCE_DIR}/remote/timeouts.sh)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${timeouts_file})
file(STRINGS ${timeouts_file} timeout_lines REGEX "^readonly [A-Z_]+=[0-9]+$")
foreach(name TRANSPORT_DEFAULT_CONNECT_TIMEOUT TRANSPORT_DEFAULT_COMMAND_TIMEOUT TRANSPORT_DEFAULT_LOCK_WAIT TRANSPORT_LOGIN_CONNECTS)
  set(${name} "")
  foreach(line IN LISTS timeout_lines)
    if(line MATCHES "^readonly ${name}=([0-9]+)$")
      set(${name} ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(${name} STREQUAL "")
    message(FATAL_ERROR "no \"readonly ${name}=NUMBER\" line in ${timeouts_file}")
  endif()
endforeach()
set(KESTRID_TIMEOUTS_DIR ${PROJECT_BINARY_DIR}/generated/remote)
configure_file(${PROJECT_SOURCE_DIR}/remote/timeouts.h.in ${KESTRID_TIMEOUTS_DIR}/timeouts.h @ONLY)
