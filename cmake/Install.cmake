# What `cmake --install` puts under the prefix, and the Debian package CPack
# makes of it (`cpack --preset release`, or the `package` target):
#   bin/zulsim, bin/fwvol (a launcher of the library below)
#   share/zultxttcgpeim/fwvol/fwvollib/     fwvol's library
#   share/zultxttcgpeim/firmware/           the shipped .efi and .ffs files (x64, IA32)
#   share/zultxttcgpeim/report.schema.json  the schema of zulsim's JSON report
#   share/man/man1/                         zulsim(1), zulsim-SUBCOMMAND(1), fwvol(1), ...
#   share/bash-completion/completions/      zulsim, fwvol
#   share/doc/zultxttcgpeim/README.md, docs/  the front page and the pages it links
# The man pages and completions are made from the tools' own --help when they
# are built (scripts/cli_docs.py; the pages by help2man), so they list what the
# tools take.
include(GNUInstallDirs)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(ZUL_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/zultxttcgpeim)

install(TARGETS zulsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# fwvol: the library, and a launcher that finds it from where it stands.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/fwvol/fwvollib DESTINATION ${ZUL_SHARE_DIR}/fwvol
        FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
file(RELATIVE_PATH ZUL_FWVOL_LIB_FROM_BIN /prefix/${CMAKE_INSTALL_BINDIR}
     /prefix/${ZUL_SHARE_DIR}/fwvol)
configure_file(${PROJECT_SOURCE_DIR}/cmake/fwvol-launcher.py.in
               ${CMAKE_BINARY_DIR}/install/fwvol @ONLY)
install(PROGRAMS ${CMAKE_BINARY_DIR}/install/fwvol DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${PROJECT_SOURCE_DIR}/tools/zulsim/report.schema.json DESTINATION ${ZUL_SHARE_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zultxttcgpeim)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zultxttcgpeim)

# The firmware files that ship (not the debug-tap build, which is for tests).
set(ZUL_SHIPPED_FIRMWARE)
if(ZUL_FIRMWARE)
  # The x64 files, and their IA32 twins for platforms whose PEI phase runs 32-bit.
  list(APPEND ZUL_SHIPPED_FIRMWARE ${ZUL_FIRMWARE_EFI} ${ZUL_FIRMWARE_FFS}
       ${ZUL_FIRMWARE_EFI_IA32} ${ZUL_FIRMWARE_FFS_IA32})
  install(FILES ${ZUL_SHIPPED_FIRMWARE} DESTINATION ${ZUL_SHARE_DIR}/firmware)
endif()

# Completions and man pages, from the tools' --help.
set(ZUL_DOCS_DIR ${CMAKE_BINARY_DIR}/install)
set(ZUL_CLI_DOCS ${PROJECT_SOURCE_DIR}/scripts/cli_docs.py)
set(ZUL_FWVOL ${PROJECT_SOURCE_DIR}/tools/fwvol/fwvol)
file(GLOB ZUL_FWVOL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/fwvol/fwvollib/*.py)
set(zul_docs_outputs ${ZUL_DOCS_DIR}/completions/zulsim ${ZUL_DOCS_DIR}/completions/fwvol)
set(zul_docs_commands
    COMMAND ${Python3_EXECUTABLE} ${ZUL_CLI_DOCS} completion --tool zulsim
            --exe $<TARGET_FILE:zulsim> -o ${ZUL_DOCS_DIR}/completions/zulsim
    COMMAND ${Python3_EXECUTABLE} ${ZUL_CLI_DOCS} completion --tool fwvol
            --exe ${ZUL_FWVOL} -o ${ZUL_DOCS_DIR}/completions/fwvol)
find_program(ZUL_HELP2MAN help2man)
if(ZUL_HELP2MAN)
  list(APPEND zul_docs_outputs ${ZUL_DOCS_DIR}/man1.stamp)
  list(APPEND zul_docs_commands
    COMMAND ${Python3_EXECUTABLE} ${ZUL_CLI_DOCS} man --tool zulsim --exe $<TARGET_FILE:zulsim>
            --version ${PROJECT_VERSION} --out-dir ${ZUL_DOCS_DIR}/man1
            --name "boot the ZulTxtTcgPeim PEI module on a simulated platform with a TPM"
    COMMAND ${Python3_EXECUTABLE} ${ZUL_CLI_DOCS} man --tool fwvol --exe ${ZUL_FWVOL}
            --version ${PROJECT_VERSION} --out-dir ${ZUL_DOCS_DIR}/man1
            --name "build firmware files and volumes, patch flash images, write UEFI variables"
    COMMAND ${CMAKE_COMMAND} -E touch ${ZUL_DOCS_DIR}/man1.stamp)
  install(DIRECTORY ${ZUL_DOCS_DIR}/man1 DESTINATION ${CMAKE_INSTALL_MANDIR})
else()
  message(WARNING "help2man not found: no man pages are made or installed "
                  "(bash scripts/install-deps.sh installs it)")
endif()
add_custom_command(
  OUTPUT ${zul_docs_outputs}
  ${zul_docs_commands}
  DEPENDS zulsim ${ZUL_CLI_DOCS} ${ZUL_FWVOL} ${ZUL_FWVOL_SOURCES}
  COMMENT "Man pages and bash completions from zulsim's and fwvol's --help")
add_custom_target(cli_docs ALL DEPENDS ${zul_docs_outputs})
install(FILES ${ZUL_DOCS_DIR}/completions/zulsim ${ZUL_DOCS_DIR}/completions/fwvol
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zultxttcgpeim)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zul Firmware")
set(CPACK_PACKAGE_CONTACT "Zul Firmware <dev@zul.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "TPM Startup PEI module for x86 firmware, with its simulator and volume tool")
set(CPACK_PACKAGE_DESCRIPTION
    "ZulTxtTcgPeim is a UEFI PI module for the PEI phase of x86 boots on platforms
with a TPM (1.2 or 2.0, FIFO or CRB): it makes sure the TPM has executed Startup
in the form the boot path needs and installs the Skip TPM Startup PPI.
This package ships the module (for x64 PEI a PE32+ image and firmware file,
for IA32 PEI a PE32 image and firmware file), zulsim,
which boots it on a simulated platform with a real TPM engine (libtpms) and
reports what the bus and the TPM saw, and fwvol, which builds firmware files
and volumes, patches flash images and writes UEFI variables.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# zulsim's libraries (libtpms0, libstdc++6, ...) come from dpkg-shlibdeps;
# fwvol needs Python 3 and its standard library only.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
# zulsim --engine swtpm runs Debian's swtpm.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "swtpm")
include(CPack)
