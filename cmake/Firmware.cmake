# The firmware build. Two forms of the module, from the same sources, each for
# x64 and for IA32:
# - ZulTxtTcgPeim.o / ZulTxtTcgPeim.ia32.o: the module's sources compiled
#   freestanding (x86-64, or -m32) by the preset's compiler, partially linked
#   with the hardware machine backend into one relocatable object, then
#   checked: no writable data, no static constructors, no undefined symbols
#   but the machine boundary (so no compiler helper either); with g++ the
#   worst-case stack depth from -fcallgraph-info=su, held to its budget;
# - ZulTxtTcgPeim.efi / ZulTxtTcgPeim.ia32.efi in their .ffs files: the PE32+
#   and PE32 images a PEI Foundation dispatches (cmake/FirmwarePe.cmake),
#   always built by clang and lld-link.
# The last check of each architecture prints its footprint and writes
# firmware/footprint.json (x64) or firmware/footprint.ia32.json.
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

# The firmware check's command line and its rules (a change to either runs it again).
set(ZUL_FIRMWARE_CHECK_SOURCES ${PROJECT_SOURCE_DIR}/scripts/firmware_check.py
    ${PROJECT_SOURCE_DIR}/scripts/firmware_rules/common.py
    ${PROJECT_SOURCE_DIR}/scripts/firmware_rules/object_rules.py
    ${PROJECT_SOURCE_DIR}/scripts/firmware_rules/pe_rules.py)
include(${CMAKE_CURRENT_LIST_DIR}/FirmwarePe.cmake)

# The worst-case stack budgets the firmware check enforces, per architecture:
# bytes from the entry point and from the notify function, the module's own
# frames and return addresses. The PEI stack is the platform's, whatever mode
# its PEI runs in: IA32 is held to the same budgets as x64.
set(ZUL_STACK_BUDGETS_x64 TxtTcgPeimEntryPoint=3584 OnMasterBootModeInstalled=2560)
set(ZUL_STACK_BUDGETS_ia32 ${ZUL_STACK_BUDGETS_x64})

# One firmware object per architecture: the module's sources and the hardware
# machine backend, compiled freestanding by the preset's compiler, linked and
# checked, with the footprint of that architecture's PE image and firmware
# file. x64: ZulTxtTcgPeim.o, footprint.json (targets zul_firmware_module,
# zul_firmware_machine); IA32: ZulTxtTcgPeim.ia32.o, footprint.ia32.json
# (targets ..._ia32).
function(zul_firmware_object arch)
  set(suffix "")
  if(NOT arch STREQUAL "x64")
    set(suffix "_${arch}")
  endif()
  set(module zul_firmware_module${suffix})
  set(machine zul_firmware_machine${suffix})
  add_library(${module} OBJECT ${ZUL_MODULE_SOURCES})
  add_library(${machine} OBJECT ${ZUL_MACHINE_HARDWARE_SOURCES} ${ZUL_MACHINE_TAP_NONE_SOURCES})
  foreach(target ${module} ${machine})
    target_compile_options(${target} PRIVATE ${ZUL_MODULE_WARNINGS} ${ZUL_FIRMWARE_FLAGS}
                           ${ZUL_FIRMWARE_ARCH_FLAGS_${arch}}
                           $<$<CXX_COMPILER_ID:GNU>:-fcallgraph-info=su>)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    # Plain machine code: the checks read the object's sections and symbols.
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF
                                               INTERPROCEDURAL_OPTIMIZATION OFF)
  endforeach()
  set(stem ZulTxtTcgPeim${ZUL_PE_SUFFIX_${arch}})
  set(object ${CMAKE_BINARY_DIR}/firmware/${stem}.o)
  string(REPLACE "ZulTxtTcgPeim" "footprint" footprint ${stem})
  set(footprint ${CMAKE_BINARY_DIR}/firmware/${footprint}.json)
  # The budgets hold where the stack is measured: g++'s call graph.
  set(budgets)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    foreach(budget ${ZUL_STACK_BUDGETS_${arch}})
      list(APPEND budgets --stack-budget ${budget})
    endforeach()
  endif()
  if(arch STREQUAL "x64")
    set(efi ${ZUL_FIRMWARE_EFI})
    set(ffs ${ZUL_FIRMWARE_FFS})
  else()
    set(efi ${ZUL_FIRMWARE_EFI_IA32})
    set(ffs ${ZUL_FIRMWARE_FFS_IA32})
  endif()
  add_custom_command(
    OUTPUT ${object} ${footprint}
    COMMAND ${ZUL_SYSTEM_PYTHON} ${PROJECT_SOURCE_DIR}/scripts/firmware_check.py object
            --arch ${arch} --ld ${CMAKE_LINKER} --out ${object}
            --compiler ${CMAKE_CXX_COMPILER_ID}
            --module "$<TARGET_OBJECTS:${module}>"
            --machine "$<TARGET_OBJECTS:${machine}>"
            --entry TxtTcgPeimEntryPoint --notify OnMasterBootModeInstalled
            ${budgets}
            --pe ${efi} --ffs ${ffs}
    DEPENDS ${module} ${machine} $<TARGET_OBJECTS:${module}> $<TARGET_OBJECTS:${machine}>
            ${ZUL_FIRMWARE_CHECK_SOURCES} ${efi} ${ffs}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking and checking the firmware object (${arch}); footprint")
  set(ZUL_FIRMWARE_OBJECT_${arch} ${object} PARENT_SCOPE)
endfunction()

zul_firmware_object(x64)
zul_firmware_object(ia32)
add_custom_target(firmware ALL DEPENDS ${ZUL_FIRMWARE_OBJECT_x64} ${ZUL_FIRMWARE_OBJECT_ia32}
                                       ${ZUL_FIRMWARE_TAP_FFS} ${ZUL_FIRMWARE_TAP_FFS_IA32})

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
