# qdx_library(NAME DIR folder [INTERFACE] [DEPS lib...] [LIBS ...] [SOURCES ...]):
# the static library qdx_NAME of one folder. DEPS are the libraries of the
# folders it may use: its links are the allowed arrows, and
# tools/check-arrows.py fails the tests when a file includes a header across
# an arrow that is not there. The arrows go to arrows.txt in the build
# folder ("dir=dep,dep"), written at generate time: a library may name one
# that is declared further down.
set_property(GLOBAL PROPERTY QDX_ARROWS "")
function(qdx_library name)
  cmake_parse_arguments(L "INTERFACE" "DIR" "DEPS;LIBS;SOURCES" ${ARGN})
  if(L_INTERFACE)
    add_library(qdx_${name} INTERFACE)
    target_include_directories(qdx_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
    set(scope INTERFACE)
  else()
    if(NOT L_SOURCES)
      file(GLOB L_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${L_DIR}/*.cpp)
    endif()
    add_library(qdx_${name} STATIC ${L_SOURCES})
    set_target_properties(qdx_${name} PROPERTIES UNITY_BUILD ${QDX_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 0)
    target_include_directories(qdx_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
    set(scope PUBLIC)
  endif()
  set_property(TARGET qdx_${name} PROPERTY QDX_DIR ${L_DIR})
  set(dep_dirs "")
  foreach(d ${L_DEPS})
    target_link_libraries(qdx_${name} ${scope} qdx_${d})
    # Read when every library exists; a DEPS name that is no library fails
    # the generation.
    list(APPEND dep_dirs "$<TARGET_PROPERTY:qdx_${d},QDX_DIR>")
  endforeach()
  if(L_LIBS)
    target_link_libraries(qdx_${name} ${scope} ${L_LIBS})
  endif()
  list(JOIN dep_dirs "," dep_text)
  set_property(GLOBAL APPEND PROPERTY QDX_ARROWS "${L_DIR}=${dep_text}")
endfunction()

function(qdx_write_arrows)
  get_property(lines GLOBAL PROPERTY QDX_ARROWS)
  list(JOIN lines "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/arrows.txt CONTENT "${text}\n")
endfunction()
# After the last library of the top folder's file, wherever it is declared.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qdx_write_arrows)
