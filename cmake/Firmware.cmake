# The firmware build. Two forms of the module, from the same sources:
# - ZulTxtTcgPeim.o: the module's sources compiled freestanding for x86-64 by
#   the preset's compiler, partially linked with the hardware machine backend
#   into one relocatable object, then checked: no writable data, no static
#   constructors, no undefined symbols but the machine boundary; with g++ the
#   worst-case stack depth from -fcallgraph-info=su;
# - ZulTxtTcgPeim.efi in ZulTxtTcgPeim.ffs: the PE32+ image a PEI Foundation
#   dispatches, in its firmware file (cmake/FirmwarePe.cmake), always built by
#   clang and lld-link.
# The last check prints the footprint of both and writes
# firmware/footprint.json.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# The checks and the volume tool's tests use Debian's python3-pefile, which
# imports under the system's interpreter (a python3 earlier on PATH may not
# have it).
find_program(ZUL_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
execute_process(COMMAND ${ZUL_SYSTEM_PYTHON} -c "import pefile" RESULT_VARIABLE zul_no_pefile
                OUTPUT_QUIET ERROR_QUIET)
if(zul_no_pefile)
  message(FATAL_ERROR "${ZUL_SYSTEM_PYTHON} cannot import pefile: bash scripts/install-deps.sh "
                      "installs python3-pefile")
endif()

add_library(zul_firmware_module OBJECT ${ZUL_MODULE_SOURCES})
add_library(zul_firmware_machine OBJECT ${PROJECT_SOURCE_DIR}/machine/hardware/HardwareMachine.cpp
                                        ${PROJECT_SOURCE_DIR}/machine/hardware/DebugTapNone.cpp)
foreach(target zul_firmware_module zul_firmware_machine)
  target_compile_options(${target} PRIVATE ${ZUL_MODULE_WARNINGS} ${ZUL_FIRMWARE_FLAGS}
                         $<$<CXX_COMPILER_ID:GNU>:-fcallgraph-info=su>)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  # Plain machine code: the checks read the object's sections and symbols.
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF
                                             INTERPROCEDURAL_OPTIMIZATION OFF)
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/FirmwarePe.cmake)

set(ZUL_FIRMWARE_OBJECT ${CMAKE_BINARY_DIR}/firmware/ZulTxtTcgPeim.o)
set(ZUL_FIRMWARE_FOOTPRINT ${CMAKE_BINARY_DIR}/firmware/footprint.json)
add_custom_command(
  OUTPUT ${ZUL_FIRMWARE_OBJECT} ${ZUL_FIRMWARE_FOOTPRINT}
  COMMAND ${ZUL_SYSTEM_PYTHON} ${PROJECT_SOURCE_DIR}/scripts/firmware_check.py object
          --ld ${CMAKE_LINKER} --out ${ZUL_FIRMWARE_OBJECT}
          --compiler ${CMAKE_CXX_COMPILER_ID}
          --module "$<TARGET_OBJECTS:zul_firmware_module>"
          --machine "$<TARGET_OBJECTS:zul_firmware_machine>"
          --entry TxtTcgPeimEntryPoint --notify OnMasterBootModeInstalled
          --pe ${ZUL_FIRMWARE_EFI} --ffs ${ZUL_FIRMWARE_FFS}
  DEPENDS zul_firmware_module zul_firmware_machine $<TARGET_OBJECTS:zul_firmware_module>
          $<TARGET_OBJECTS:zul_firmware_machine> ${PROJECT_SOURCE_DIR}/scripts/firmware_check.py
          ${ZUL_FIRMWARE_EFI} ${ZUL_FIRMWARE_FFS}
  COMMAND_EXPAND_LISTS
  COMMENT "Linking and checking the firmware object; footprint")
add_custom_target(firmware ALL DEPENDS ${ZUL_FIRMWARE_OBJECT} ${ZUL_FIRMWARE_TAP_FFS})

# Registers each NAME_test.py (Python unittest) of the calling directory as a
# CTest test, run by the system's interpreter, labelled after its directory
# under tests/ and LABEL. The tests read the firmware build's outputs through
# ZUL_BUILD_DIR.
function(zul_python_tests label)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.py)
  file(RELATIVE_PATH area ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(test ${tests})
    get_filename_component(stem ${test} NAME_WE)
    string(REPLACE "/" "." name "${area}.${stem}")
    add_test(NAME py.${name} COMMAND ${ZUL_SYSTEM_PYTHON} -B ${test})
    set_tests_properties(py.${name} PROPERTIES LABELS "${area};${label}" TIMEOUT 300
                         ENVIRONMENT "ZUL_BUILD_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()
