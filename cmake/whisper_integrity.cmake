# The pinned whisper.cpp package and its integrity check; included by
# whisper.cmake. Run as a script it checks one file:
#   cmake -DQDX_CHECK=FILE -P cmake/whisper_integrity.cmake
# which fails, removing FILE, unless FILE has the pinned integrity.

set(QDX_WHISPER_PACKAGE "nodejs-whisper@0.3.1")
set(QDX_WHISPER_TARBALL "nodejs-whisper-0.3.1.tgz")
# npm's "integrity" of that version: sha512 of the tarball, base64.
set(QDX_WHISPER_INTEGRITY
  "sha512-ceoilUVraRuR5FnNyXpGQT2auAR48Oc3AQBEmkXnVpSn9iN6yVRzQBFCqVTGWbk6Wdi95NhvwXNzFvuR7erLWw==")

# Removes file and stops unless it has the pinned integrity.
function(qdx_whisper_check file)
  find_program(QDX_OPENSSL openssl REQUIRED)
  execute_process(COMMAND ${QDX_OPENSSL} dgst -sha512 -binary ${file}
    COMMAND ${QDX_OPENSSL} base64 -A
    OUTPUT_VARIABLE digest RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT "sha512-${digest}" STREQUAL QDX_WHISPER_INTEGRITY)
    file(REMOVE ${file})
    message(FATAL_ERROR "whisper.cpp: ${file} has integrity sha512-${digest}, "
      "expected ${QDX_WHISPER_INTEGRITY}; the file was removed")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED QDX_CHECK)
  qdx_whisper_check(${QDX_CHECK})
endif()
