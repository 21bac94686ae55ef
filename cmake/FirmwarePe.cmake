# The module as a PE image in a firmware file, the form a PEI Foundation
# dispatches, for both processor architectures a PEI phase runs in: x64
# (PE32+) and IA32 (PE32). The module's sources and the hardware machine
# backend compiled by clang for x86_64-unknown-windows-msvc or
# i686-unknown-windows-msvc (whatever compiler the preset builds the rest
# with), linked by lld-link into an EFI boot service driver image, checked by
# the firmware check (a breach fails the build and removes the image), and put
# in a PEIM firmware file by the volume tool (tools/fwvol). Per architecture
# two variants, which differ only in the debug tap they link and in their
# names:
#   ZulTxtTcgPeim.efi/.ffs               x64, what ships (messages dropped);
#   ZulTxtTcgPeim.ia32.efi/.ffs          IA32, what ships;
#   ZulTxtTcgPeimDebugTap[.ia32].efi/.ffs  for tests only (messages to I/O
#                                          port 0x402).
# The architecture argument ARCH of the functions below is x64 or ia32.
find_program(ZUL_PE_CXX NAMES clang++-14 clang++ REQUIRED)
find_program(ZUL_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)

set(ZUL_PE_DIR ${CMAKE_BINARY_DIR}/firmware)
# Stack probes would call __chkstk, builtins would call memset/memcpy: the
# image links against nothing.
set(ZUL_PE_FLAGS -std=c++20 ${ZUL_MODULE_WARNINGS} ${ZUL_FIRMWARE_COMMON_FLAGS}
    -mno-stack-arg-probe -fno-builtin)
# 16-byte sections: the largest alignment any input section asks for (the
# check enforces it), and the finest alignment a firmware file can promise
# its data (the next one is 128). File alignment equals section alignment, so
# the file is laid out as the image is in memory and can run in place.
# /driver only keeps lld-link from warning about /align; /timestamp:0 makes the
# image reproducible.
set(ZUL_PE_ALIGNMENT 16)
set(ZUL_PE_LINK_FLAGS /nologo /nodefaultlib /subsystem:efi_boot_service_driver /driver
    /entry:TxtTcgPeimEntryPoint /align:${ZUL_PE_ALIGNMENT} /filealign:${ZUL_PE_ALIGNMENT}
    /opt:ref /timestamp:0)

# Per architecture: clang's target, lld-link's machine, the firmware check's
# name for it, and the suffix of the files' names (none for x64, whose names
# are the ones the module has always shipped under).
set(ZUL_PE_TARGET_x64 x86_64-unknown-windows-msvc)
set(ZUL_PE_TARGET_ia32 i686-unknown-windows-msvc)
set(ZUL_PE_MACHINE_x64 x64)
set(ZUL_PE_MACHINE_ia32 x86)
set(ZUL_PE_SUFFIX_x64 "")
set(ZUL_PE_SUFFIX_ia32 ".ia32")

# Compiles SOURCE for ARCH into a COFF object under firmware/pe/ARCH/ (named
# after its path in the tree, so equal file names cannot collide); the
# object's path goes to OUT_VAR.
function(zul_pe_object arch source out_var)
  if(NOT DEFINED ZUL_PE_TARGET_${arch})
    message(FATAL_ERROR "zul_pe_object: unknown architecture '${arch}' (x64 or ia32)")
  endif()
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
  set(object ${ZUL_PE_DIR}/pe/${arch}/${relative}.obj)
  get_filename_component(object_dir ${object} DIRECTORY)
  file(MAKE_DIRECTORY ${object_dir})
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${ZUL_PE_CXX} --target=${ZUL_PE_TARGET_${arch}} ${ZUL_PE_FLAGS}
            -I${PROJECT_SOURCE_DIR} -MD -MF ${object}.d -c ${source} -o ${object}
    DEPENDS ${source}
    DEPFILE ${object}.d
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "PE object (${arch}) ${relative}")
  set(${out_var} ${object} PARENT_SCOPE)
endfunction()

foreach(arch x64 ia32)
  set(zul_pe_common_objects_${arch})
  foreach(source ${ZUL_MODULE_SOURCES} ${ZUL_MACHINE_HARDWARE_SOURCES})
    zul_pe_object(${arch} ${source} object)
    list(APPEND zul_pe_common_objects_${arch} ${object})
  endforeach()
endforeach()

# The PEIM's dependency: the read-only variable PPI, which the module needs at
# entry (EFI_PEI_READ_ONLY_VARIABLE2_PPI).
set(ZUL_READ_ONLY_VARIABLE2_PPI_GUID 2AB86EF5-ECB5-4134-B556-3854CA1FE1B4)
set(ZUL_FWVOL ${PROJECT_SOURCE_DIR}/tools/fwvol/fwvol)

# Links DIR/NAME<suffix>.efi (and its map DIR/NAME<suffix>.map) for ARCH with
# entry point ENTRY from the objects that follow, and checks it; the image's
# path goes to OUT_VAR. The suffix is ".ia32" for IA32, none for x64.
function(zul_pe_link arch dir name entry out_var)
  set(stem ${name}${ZUL_PE_SUFFIX_${arch}})
  set(image ${dir}/${stem}.efi)
  set(map ${dir}/${stem}.map)
  list(TRANSFORM ZUL_PE_LINK_FLAGS REPLACE "^/entry:.*" "/entry:${entry}" OUTPUT_VARIABLE flags)
  add_custom_command(
    OUTPUT ${image} ${map}
    COMMAND ${ZUL_LLD_LINK} ${flags} /machine:${ZUL_PE_MACHINE_${arch}} /lldmap:${map}
            /out:${image} ${ARGN}
    COMMAND ${ZUL_SYSTEM_PYTHON} ${PROJECT_SOURCE_DIR}/scripts/firmware_check.py pe
            --image ${image} --map ${map} --entry ${entry} --arch ${arch}
    DEPENDS ${ARGN} ${ZUL_FIRMWARE_CHECK_SOURCES}
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "Linking and checking the PE image (${arch}) ${stem}.efi")
  set(${out_var} ${image} PARENT_SCOPE)
endfunction()

# Puts IMAGE in the PEIM firmware file DIR/<image's name>.ffs (so
# ZulTxtTcgPeim.ia32.efi goes into ZulTxtTcgPeim.ia32.ffs) named GUID, whose UI
# section says NAME and whose depex is DEPEX_PPI; the file's path goes to
# OUT_VAR.
function(zul_pe_firmware_file dir name image guid depex_ppi out_var)
  file(GLOB fwvol_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/fwvol/fwvollib/*.py)
  get_filename_component(stem ${image} NAME_WLE)
  add_custom_command(
    OUTPUT ${dir}/${stem}.ffs
    COMMAND ${Python3_EXECUTABLE} ${ZUL_FWVOL} ffs --pe ${image} --guid ${guid} --type peim
            --name ${name} --version ${PROJECT_VERSION}
            --depex-ppi ${depex_ppi} -o ${dir}/${stem}.ffs
    DEPENDS ${image} ${ZUL_FWVOL} ${fwvol_sources}
    VERBATIM
    COMMENT "Firmware file ${stem}.ffs")
  set(${out_var} ${dir}/${stem}.ffs PARENT_SCOPE)
endfunction()

# The module's image NAME<suffix>.efi for ARCH from the common objects and the
# debug tap TAP_SOURCE, in its firmware file NAME<suffix>.ffs named GUID.
function(zul_pe_image arch name guid tap_source)
  zul_pe_object(${arch} ${tap_source} tap_object)
  zul_pe_link(${arch} ${ZUL_PE_DIR} ${name} TxtTcgPeimEntryPoint image
              ${zul_pe_common_objects_${arch}} ${tap_object})
  zul_pe_firmware_file(${ZUL_PE_DIR} ${name} ${image} ${guid} ${ZUL_READ_ONLY_VARIABLE2_PPI_GUID}
                       ffs)
endfunction()

# The file GUIDs: the module's own, and another for the debug-tap build so
# that the two can never be taken for each other. The IA32 and x64 files of a
# build share their GUID: they are one module, a platform carries one of them
# (the one its PEI phase runs), and the machine of the PE32 section, which
# fwvol checks against the volume's, tells them apart.
set(ZUL_FIRMWARE_GUID 0D59AEB8-285C-47AD-9FFB-0DAD8BA70924)
set(ZUL_FIRMWARE_TAP_GUID 5CBEBF2D-7D72-4201-8C09-AC4F35FE9598)
set(ZUL_FIRMWARE_EFI ${ZUL_PE_DIR}/ZulTxtTcgPeim.efi)
set(ZUL_FIRMWARE_TAP_EFI ${ZUL_PE_DIR}/ZulTxtTcgPeimDebugTap.efi)
set(ZUL_FIRMWARE_FFS ${ZUL_PE_DIR}/ZulTxtTcgPeim.ffs)
set(ZUL_FIRMWARE_TAP_FFS ${ZUL_PE_DIR}/ZulTxtTcgPeimDebugTap.ffs)
set(ZUL_FIRMWARE_EFI_IA32 ${ZUL_PE_DIR}/ZulTxtTcgPeim.ia32.efi)
set(ZUL_FIRMWARE_TAP_EFI_IA32 ${ZUL_PE_DIR}/ZulTxtTcgPeimDebugTap.ia32.efi)
set(ZUL_FIRMWARE_FFS_IA32 ${ZUL_PE_DIR}/ZulTxtTcgPeim.ia32.ffs)
set(ZUL_FIRMWARE_TAP_FFS_IA32 ${ZUL_PE_DIR}/ZulTxtTcgPeimDebugTap.ia32.ffs)
foreach(arch x64 ia32)
  zul_pe_image(${arch} ZulTxtTcgPeim ${ZUL_FIRMWARE_GUID}
               ${ZUL_MACHINE_TAP_NONE_SOURCES})
  zul_pe_image(${arch} ZulTxtTcgPeimDebugTap ${ZUL_FIRMWARE_TAP_GUID}
               ${ZUL_MACHINE_TAP_DEBUG_PORT_SOURCES})
endforeach()
