# The kit: one multi-call program in bin/kit/, a link per DOS tool name, and
# the signature database beside them.
add_executable(vokkit_prog ${CMAKE_SOURCE_DIR}/kit/kit_main.cc)
target_link_libraries(vokkit_prog PRIVATE vokkit)
vok_quick_start(vokkit_prog)
set_target_properties(vokkit_prog PROPERTIES
  OUTPUT_NAME vokkit
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/kit)

set(VOK_KIT_NAMES ZIP.EXE UNZIP.EXE ARJ.EXE LHA.EXE PAK.EXE HYPER.EXE ARC.COM UNARC.COM
    GIFTEST.EXE TDCHECK.EXE SCAN.EXE 7Z.EXE UNRAR.EXE TAR.EXE UNCAB.EXE)
foreach(tool IN LISTS VOK_KIT_NAMES)
  add_custom_command(TARGET vokkit_prog POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink vokkit ${CMAKE_BINARY_DIR}/bin/kit/${tool}
    VERBATIM)
endforeach()
add_custom_command(TARGET vokkit_prog POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/kit/vok.ndb
          ${CMAKE_BINARY_DIR}/bin/kit/vok.ndb
  VERBATIM)
# zlib's CRC-32 checks the archive headers the scanner looks for, and its
# inflate reads the deflate streams of the upload's outside bytes.
find_package(ZLIB REQUIRED)
target_link_libraries(vokkit PUBLIC ZLIB::ZLIB)
# libclamav scans inside SCAN.EXE; the kit opens it at run time, by the
# soname of the header it was built with (Debian's libclamav-dev).
find_path(CLAMAV_INCLUDE clamav.h REQUIRED)
file(STRINGS ${CLAMAV_INCLUDE}/clamav-version.h clamav_version REGEX "define LIBCLAMAV_VERSION \"")
string(REGEX MATCH "\"([0-9]+)\\." clamav_major "${clamav_version}")
if(NOT CMAKE_MATCH_1)
  message(FATAL_ERROR "no libclamav version in ${CLAMAV_INCLUDE}/clamav-version.h")
endif()
set(VOK_LIBCLAMAV_MAJOR ${CMAKE_MATCH_1})
target_include_directories(vokkit SYSTEM PUBLIC ${CLAMAV_INCLUDE})
target_compile_definitions(vokkit PRIVATE VOK_LIBCLAMAV_SONAME="libclamav.so.${VOK_LIBCLAMAV_MAJOR}")
target_link_libraries(vokkit PUBLIC ${CMAKE_DL_LIBS})
