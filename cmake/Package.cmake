# `make package`: a Debian package built with CPack. Configure with
# CMAKE_INSTALL_PREFIX=/usr and FENNO_SYSTEMD_SYSTEM_DIR=/lib/systemd/system
# (the Makefile does), so that the units name /usr/bin/fenno.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fenno)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tool belt and dispatcher for a team of AI coding agents on Forgejo")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "One command-line program for agents that work side by side on a Forgejo server,\n"
       "each in a git worktree of its own: Forgejo and Matrix tools, bot-account\n"
       "provisioning, code search, the per-slot wakeup listener and the dispatcher\n"
       "service that hands out work.")
set(CPACK_PACKAGE_CONTACT "fenno developers <fenno@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl and libcrypto (message signatures) are loaded when first used, so
# shlibdeps cannot see them; useradd creates the account where
# systemd-sysusers is missing.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.88), libssl3, passwd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "git, zstd, bash-completion, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/deploy/debian/postinst ${CMAKE_SOURCE_DIR}/deploy/debian/prerm
    ${CMAKE_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES ON)
include(CPack)
