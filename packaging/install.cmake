# cmake --install and cpack -G DEB. VOKQUO.EXE and VOKTERM.EXE hold their
# settings inside, so the installed ones are the copies a sysop takes to the
# board; the kit sits in kit/ beside them, for a drive mapped to
# /usr/lib/vokquo (K:\KIT\UNZIP.EXE).
set(VOK_PKG_DIR lib/vokquo)
install(PROGRAMS ${CMAKE_BINARY_DIR}/bin/VOKQUO.EXE ${CMAKE_BINARY_DIR}/bin/VOKTERM.EXE
        DESTINATION ${VOK_PKG_DIR})
install(PROGRAMS ${CMAKE_BINARY_DIR}/bin/vokcmd ${CMAKE_BINARY_DIR}/bin/vokpatch DESTINATION bin)
# The stand-ins are links to one program; file(INSTALL) keeps them links.
install(DIRECTORY ${CMAKE_BINARY_DIR}/bin/kit DESTINATION ${VOK_PKG_DIR} USE_SOURCE_PERMISSIONS)

# Installed programs are stripped as Debian's own are. VOKTERM.EXE records its
# size in its seal, so it is sealed again once stripped; the settings blocks
# are sections of their own, which strip keeps.
install(CODE "set(VOK_STRIP \"${CMAKE_STRIP}\")")
install(CODE [[
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  if(VOK_STRIP)
    foreach(f lib/vokquo/VOKQUO.EXE lib/vokquo/VOKTERM.EXE lib/vokquo/kit/vokkit bin/vokcmd bin/vokpatch)
      execute_process(COMMAND "${VOK_STRIP}" --remove-section=.comment --remove-section=.note
                              "${root}/${f}" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "strip ${f} failed")
      endif()
    endforeach()
  endif()
  execute_process(COMMAND "${root}/bin/vokpatch" --seal "${root}/lib/vokquo/VOKTERM.EXE"
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "sealing the installed VOKTERM.EXE failed")
  endif()
]])

# Manual pages go compressed, as Debian keeps them.
set(VOK_PAGES VOKQUO.EXE VOKTERM.EXE vokcmd vokpatch)
set(VOK_PAGES_GZ)
foreach(page IN LISTS VOK_PAGES)
  set(gz ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/doc/${page}.1 > ${gz}
    DEPENDS ${CMAKE_SOURCE_DIR}/doc/${page}.1)
  list(APPEND VOK_PAGES_GZ ${gz})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${VOK_PAGES_GZ})
install(FILES ${VOK_PAGES_GZ} DESTINATION share/man/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/vokquo)

# Who answers for the package: a build for another site sets its own
# (-DVOK_MAINTAINER="Name <address>"); the changelog names the same.
set(VOK_MAINTAINER "VOK Quorvex maintainers <maintainers@vokquo.example>"
    CACHE STRING "the package's Maintainer field")
set(CPACK_PACKAGE_VERSION 5.0)
set(CPACK_PACKAGE_CONTACT "${VOK_MAINTAINER}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.gz
  COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/doc/changelog > ${CMAKE_BINARY_DIR}/doc/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog)
add_custom_target(changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog.gz)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
        DESTINATION share/doc/vokquo)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vokhost.conf DESTINATION share/doc/vokquo/examples)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/recipes/enigma-sweep DESTINATION share/doc/vokquo/examples)

set(CPACK_PACKAGE_NAME vokquo)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "upload tester and batch assistant for bulletin board systems")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "VOKQUO.EXE tests each upload of a board: archive integrity, comment,
configured files, extraction, dates and a virus scan of everything inside.
VOKTERM.EXE tests a whole directory and sorts the files. Both see DOS
drives through a host map and call Debian's archivers and ClamAV through
the stand-ins of their kit.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
# The tools the kit calls, by their Debian packages, and libclamav, which the
# kit opens at run time; the libraries it links come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "zip, unzip, arj, lhasa, jlha-utils, nomarch, arc, unar, p7zip-full | 7zip, cabextract, bzip2, xz-utils, giflib-tools, libdsk-utils, clamav, libclamav${VOK_LIBCLAMAV_MAJOR}")
# A running clamd (VOK_CLAMD) scans faster than clamscan; it is optional.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "clamav-daemon")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_GENERATOR DEB)
include(CPack)
