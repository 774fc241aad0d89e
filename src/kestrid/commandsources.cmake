# The agent's command layer, relative to this folder: the scout, the request
# view, one file pair per command family and what the families share. The
# agent (CMakeLists.txt here) and the fuzzer (fuzz/CMakeLists.txt) both build
# it from this list, so a new family is one line here.
set(KESTRID_COMMAND_SOURCES
  discovery.cpp discovery.h
  familycontext.h
  familyruns.cpp familyruns.h
  install.cpp install.h
  outputpieces.cpp outputpieces.h
  reboot.cpp reboot.h
  removal.cpp removal.h
  remoteservice.cpp remoteservice.h
  requestview.cpp requestview.h
  scout.cpp scout.h
  scoutruns.cpp
  scriptprocess.h
  scriptrunner.cpp scriptrunner.h
  stop.cpp stop.h
  targetdescription.cpp targetdescription.h)
