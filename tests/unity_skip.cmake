# Test files compiled on their own rather than in a unity group (cmake/KovraUnity.cmake): their
# file-local names clash with another test file's. Paths from the source root. The encoder's
# helpers (its policy scope, sink, pictures) have namesakes in the codec folder's other tests.
list(APPEND KOVRA_UNITY_SKIP
  tests/parlane/codec/hevc_encoder_test.cpp
)
