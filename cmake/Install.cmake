# Install rules (`make install`, and the package): the binary; man pages and
# completion scripts made from the command tree at build time; the systemd
# units; example configuration.
include(GNUInstallDirs)

# Relative paths are under the prefix; the package puts the system unit in
# /lib/systemd/system. Never the multiarch lib directory.
set(FENNO_SYSTEMD_SYSTEM_DIR "lib/systemd/system" CACHE STRING "where the system unit goes")
set(FENNO_SYSTEMD_USER_DIR "lib/systemd/user" CACHE STRING "where the user unit goes")
option(FENNO_DOCS "Generate man pages and completion files at build time" ON)

if(FENNO_DOCS)
  set(FENNO_DOC_DIR ${CMAKE_BINARY_DIR}/doc)
  add_custom_command(
    OUTPUT ${FENNO_DOC_DIR}/stamp
    COMMAND ${CMAKE_COMMAND} -DFENNO=$<TARGET_FILE:fenno> -DOUT=${FENNO_DOC_DIR}
            -P ${CMAKE_SOURCE_DIR}/cmake/GenerateDocs.cmake
    DEPENDS fenno ${CMAKE_SOURCE_DIR}/cmake/GenerateDocs.cmake
    COMMENT "Generating man pages and completion files" VERBATIM)
  add_custom_target(fenno_docs ALL DEPENDS ${FENNO_DOC_DIR}/stamp)

  install(DIRECTORY ${FENNO_DOC_DIR}/man1 DESTINATION ${CMAKE_INSTALL_MANDIR})
  install(FILES ${FENNO_DOC_DIR}/completions/fenno DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  install(FILES ${FENNO_DOC_DIR}/completions/_fenno DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  install(FILES ${FENNO_DOC_DIR}/completions/fenno.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
endif()

install(TARGETS fenno RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(FENNO_UNIT_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
configure_file(deploy/systemd/fenno-dispatcher.service.in ${CMAKE_BINARY_DIR}/systemd/fenno-dispatcher.service @ONLY)
configure_file(deploy/systemd/fenno-wakeup@.service.in ${CMAKE_BINARY_DIR}/systemd/fenno-wakeup@.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/systemd/fenno-dispatcher.service DESTINATION ${FENNO_SYSTEMD_SYSTEM_DIR})
install(FILES ${CMAKE_BINARY_DIR}/systemd/fenno-wakeup@.service DESTINATION ${FENNO_SYSTEMD_USER_DIR})
install(FILES deploy/systemd/fenno.sysusers DESTINATION lib/sysusers.d RENAME fenno.conf)
install(FILES deploy/dispatcher.env deploy/config.yml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The units pass `systemd-analyze verify`; the manifests render.
if(FENNO_TESTS AND FENNO_DOCS)
  add_test(NAME deploy_files COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-deploy.sh ${CMAKE_BINARY_DIR})
endif()
