# The module as a PE32+ image, the form a PEI Foundation dispatches: the
# module's sources and the hardware machine backend compiled by clang for
# x86_64-unknown-windows-msvc (whatever compiler the preset builds the rest
# with) and linked by lld-link into an EFI boot service driver image. Two
# variants, which differ only in the debug tap they link:
#   ZulTxtTcgPeim.efi          the image that ships (messages dropped);
#   ZulTxtTcgPeimDebugTap.efi  for tests only (messages to I/O port 0x402).
# Each link is followed by the firmware check of the image (a breach fails the
# build and removes the image).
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

# Links the image NAME.efi (and its map NAME.map) from the common objects and
# the debug tap TAP_SOURCE, then checks it.
function(zul_pe_image name tap_source)
  zul_pe_object(${tap_source} tap_object)
  set(image ${ZUL_PE_DIR}/${name}.efi)
  set(map ${ZUL_PE_DIR}/${name}.map)
  add_custom_command(
    OUTPUT ${image} ${map}
    COMMAND ${ZUL_LLD_LINK} ${ZUL_PE_LINK_FLAGS} /lldmap:${map} /out:${image}
            ${zul_pe_common_objects} ${tap_object}
    COMMAND ${ZUL_SYSTEM_PYTHON} ${PROJECT_SOURCE_DIR}/scripts/firmware_check.py pe
            --image ${image} --map ${map} --entry TxtTcgPeimEntryPoint
    DEPENDS ${zul_pe_common_objects} ${tap_object}
            ${PROJECT_SOURCE_DIR}/scripts/firmware_check.py
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "Linking and checking the PE32+ image ${name}.efi")
endfunction()

set(ZUL_FIRMWARE_EFI ${ZUL_PE_DIR}/ZulTxtTcgPeim.efi)
set(ZUL_FIRMWARE_TAP_EFI ${ZUL_PE_DIR}/ZulTxtTcgPeimDebugTap.efi)
zul_pe_image(ZulTxtTcgPeim ${PROJECT_SOURCE_DIR}/machine/hardware/DebugTapNone.cpp)
zul_pe_image(ZulTxtTcgPeimDebugTap ${PROJECT_SOURCE_DIR}/machine/hardware/DebugTapDebugPort.cpp)
