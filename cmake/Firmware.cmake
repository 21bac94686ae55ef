# The firmware build: the module's sources compiled freestanding for x86-64,
# partially linked with the hardware machine backend into one relocatable
# object, then checked: no writable data, no static constructors, no undefined
# symbols but the machine boundary. The check prints the footprint.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

add_library(zul_firmware_module OBJECT ${ZUL_MODULE_SOURCES})
add_library(zul_firmware_machine OBJECT ${PROJECT_SOURCE_DIR}/machine/hardware/HardwareMachine.cpp)
foreach(target zul_firmware_module zul_firmware_machine)
  target_compile_options(${target} PRIVATE ${ZUL_MODULE_WARNINGS} ${ZUL_FIRMWARE_FLAGS}
                         $<$<CXX_COMPILER_ID:GNU>:-fcallgraph-info=su>)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  # Plain machine code: the checks read the object's sections and symbols.
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF
                                             INTERPROCEDURAL_OPTIMIZATION OFF)
endforeach()

set(ZUL_FIRMWARE_OBJECT ${CMAKE_BINARY_DIR}/firmware/ZulTxtTcgPeim.o)
add_custom_command(
  OUTPUT ${ZUL_FIRMWARE_OBJECT} ${CMAKE_BINARY_DIR}/firmware/footprint.json
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/firmware_check.py
          --ld ${CMAKE_LINKER} --out ${ZUL_FIRMWARE_OBJECT}
          --compiler ${CMAKE_CXX_COMPILER_ID}
          --module "$<TARGET_OBJECTS:zul_firmware_module>"
          --machine "$<TARGET_OBJECTS:zul_firmware_machine>"
          --entry TxtTcgPeimEntryPoint --notify OnMasterBootModeInstalled
  DEPENDS zul_firmware_module zul_firmware_machine $<TARGET_OBJECTS:zul_firmware_module>
          $<TARGET_OBJECTS:zul_firmware_machine> ${PROJECT_SOURCE_DIR}/scripts/firmware_check.py
  COMMAND_EXPAND_LISTS
  COMMENT "Linking and checking the firmware object")
add_custom_target(firmware ALL DEPENDS ${ZUL_FIRMWARE_OBJECT})
