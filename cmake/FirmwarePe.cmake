# The module as a PE32+ image in a firmware file, the form a PEI Foundation
# dispatches: the module's sources and the hardware machine backend compiled
# by clang for x86_64-unknown-windows-msvc (whatever compiler the preset
# builds the rest with), linked by lld-link into an EFI boot service driver
# image, checked by the firmware check (a breach fails the build and removes
# the image), and put in a PEIM firmware file by the volume tool
# (tools/fwvol). Two variants, which differ only in the debug tap they link
# and in their names:
#   ZulTxtTcgPeim.efi/.ffs          what ships (messages dropped);
#   ZulTxtTcgPeimDebugTap.efi/.ffs  for tests only (messages to I/O port 0x402).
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

# Compiles SOURCE into a COFF object under firmware/pe/ (named after its path
# in the tree, so equal file names cannot collide); the object's path goes to
# OUT_VAR.
function(zul_pe_object source out_var)
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
  set(object ${ZUL_PE_DIR}/pe/${relative}.obj)
  get_filename_component(object_dir ${object} DIRECTORY)
  file(MAKE_DIRECTORY ${object_dir})
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${ZUL_PE_CXX} --target=x86_64-unknown-windows-msvc ${ZUL_PE_FLAGS}
            -I${PROJECT_SOURCE_DIR} -MD -MF ${object}.d -c ${source} -o ${object}
    DEPENDS ${source}
    DEPFILE ${object}.d
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "PE32+ object ${relative}")
  set(${out_var} ${object} PARENT_SCOPE)
endfunction()

set(zul_pe_common_objects)
foreach(source ${ZUL_MODULE_SOURCES} ${PROJECT_SOURCE_DIR}/machine/hardware/HardwareMachine.cpp)
  zul_pe_object(${source} object)
  list(APPEND zul_pe_common_objects ${object})
endforeach()

# The PEIM's dependency: the read-only variable PPI, which the module needs at
# entry (EFI_PEI_READ_ONLY_VARIABLE2_PPI).
set(ZUL_READ_ONLY_VARIABLE2_PPI_GUID 2AB86EF5-ECB5-4134-B556-3854CA1FE1B4)
set(ZUL_FWVOL ${PROJECT_SOURCE_DIR}/tools/fwvol/fwvol)

# Links DIR/NAME.efi (and its map DIR/NAME.map) with entry point ENTRY from
# the objects that follow, and checks it; the image's path goes to OUT_VAR.
function(zul_pe_link dir name entry out_var)
  set(image ${dir}/${name}.efi)
  set(map ${dir}/${name}.map)
  list(TRANSFORM ZUL_PE_LINK_FLAGS REPLACE "^/entry:.*" "/entry:${entry}" OUTPUT_VARIABLE flags)
  add_custom_command(
    OUTPUT ${image} ${map}
    COMMAND ${ZUL_LLD_LINK} ${flags} /lldmap:${map} /out:${image} ${ARGN}
    COMMAND ${ZUL_SYSTEM_PYTHON} ${PROJECT_SOURCE_DIR}/scripts/firmware_check.py pe
            --image ${image} --map ${map} --entry ${entry}
    DEPENDS ${ARGN} ${PROJECT_SOURCE_DIR}/scripts/firmware_check.py
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "Linking and checking the PE32+ image ${name}.efi")
  set(${out_var} ${image} PARENT_SCOPE)
endfunction()

# Puts IMAGE in the PEIM firmware file DIR/NAME.ffs named GUID, whose UI
# section says NAME and whose depex is DEPEX_PPI; the file's path goes to
# OUT_VAR.
function(zul_pe_firmware_file dir name image guid depex_ppi out_var)
  file(GLOB fwvol_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/fwvol/fwvollib/*.py)
  add_custom_command(
    OUTPUT ${dir}/${name}.ffs
    COMMAND ${Python3_EXECUTABLE} ${ZUL_FWVOL} ffs --pe ${image} --guid ${guid} --type peim
            --name ${name} --version ${PROJECT_VERSION}
            --depex-ppi ${depex_ppi} -o ${dir}/${name}.ffs
    DEPENDS ${image} ${ZUL_FWVOL} ${fwvol_sources}
    VERBATIM
    COMMENT "Firmware file ${name}.ffs")
  set(${out_var} ${dir}/${name}.ffs PARENT_SCOPE)
endfunction()

# The module's image NAME.efi from the common objects and the debug tap
# TAP_SOURCE, in its firmware file NAME.ffs named GUID.
function(zul_pe_image name guid tap_source)
  zul_pe_object(${tap_source} tap_object)
  zul_pe_link(${ZUL_PE_DIR} ${name} TxtTcgPeimEntryPoint image ${zul_pe_common_objects}
              ${tap_object})
  zul_pe_firmware_file(${ZUL_PE_DIR} ${name} ${image} ${guid} ${ZUL_READ_ONLY_VARIABLE2_PPI_GUID}
                       ffs)
endfunction()

# The file GUIDs: the module's own, and another for the debug-tap build so
# that the two can never be taken for each other.
set(ZUL_FIRMWARE_GUID 0D59AEB8-285C-47AD-9FFB-0DAD8BA70924)
set(ZUL_FIRMWARE_TAP_GUID 5CBEBF2D-7D72-4201-8C09-AC4F35FE9598)
set(ZUL_FIRMWARE_EFI ${ZUL_PE_DIR}/ZulTxtTcgPeim.efi)
set(ZUL_FIRMWARE_TAP_EFI ${ZUL_PE_DIR}/ZulTxtTcgPeimDebugTap.efi)
set(ZUL_FIRMWARE_FFS ${ZUL_PE_DIR}/ZulTxtTcgPeim.ffs)
set(ZUL_FIRMWARE_TAP_FFS ${ZUL_PE_DIR}/ZulTxtTcgPeimDebugTap.ffs)
zul_pe_image(ZulTxtTcgPeim ${ZUL_FIRMWARE_GUID}
             ${PROJECT_SOURCE_DIR}/machine/hardware/DebugTapNone.cpp)
zul_pe_image(ZulTxtTcgPeimDebugTap ${ZUL_FIRMWARE_TAP_GUID}
             ${PROJECT_SOURCE_DIR}/machine/hardware/DebugTapDebugPort.cpp)
