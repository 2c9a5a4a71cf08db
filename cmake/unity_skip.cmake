# Library files (kovra_library) compiled on their own rather than in a unity group
# (cmake/KovraUnity.cmake): their file-local names clash with a group mate's, or their system
# headers with another file's. Paths from the source root; a folder (ending in /) keeps all its
# files apart.
list(APPEND KOVRA_UNITY_SKIP
  src/platform/linux/logind_screen_locker.cpp
  src/platform/network_interfaces.cpp
  src/platform/x11/x11_capture_stream.cpp
  src/webrtc/sctp_association.cpp
  src/webrtc/signalled_streams.cpp
  tools/common/stamp_painter.cpp
)
