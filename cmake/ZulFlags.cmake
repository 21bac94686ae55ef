# Compiler flags shared by the targets.

# Warnings for everything we write; errors with ZUL_WERROR (the presets set
# it: a plain configure with another compiler's version still builds).
set(ZUL_WARNINGS -Wall -Wextra)
if(ZUL_WERROR)
  list(APPEND ZUL_WARNINGS -Werror)
endif()
# The module and the Foundation are held to a little more.
set(ZUL_MODULE_WARNINGS ${ZUL_WARNINGS} -Wshadow -Wundef -Wcast-qual -Wnull-dereference)

# The module compiles freestanding on both builds: no exceptions, no RTTI, no
# red zone (interrupt handlers may run on the PEI stack), no thread-safe
# statics (there are no statics), no floating point.
set(ZUL_FREESTANDING_FLAGS
    -ffreestanding -fno-exceptions -fno-rtti -mno-red-zone -fno-threadsafe-statics
    -mgeneral-regs-only -fno-common)

# The firmware build adds what a module that runs in place from flash needs.
# ZUL_FIRMWARE_COMMON_FLAGS holds the flags every compiler takes (the PE32+
# image is built with clang whatever the preset's compiler is).
set(ZUL_FIRMWARE_COMMON_FLAGS
    ${ZUL_FREESTANDING_FLAGS} -fno-pie -fno-pic -fno-stack-protector
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-jump-tables -Oz
    -ffunction-sections -fdata-sections)
# The object builds, per architecture: x64 in the small code model (the
# module and its data within 2 GiB); IA32 with -m32 and the stack kept 4-byte
# aligned, as the PE32 image's target (i686-unknown-windows-msvc) keeps it, so
# that the object's frames, and the stack figures taken from them, are those
# of the image.
set(ZUL_FIRMWARE_ARCH_FLAGS_x64 -mcmodel=small)
set(ZUL_FIRMWARE_ARCH_FLAGS_ia32 -m32 $<IF:$<CXX_COMPILER_ID:GNU>,-mpreferred-stack-boundary=2,-mstack-alignment=4>)
set(ZUL_FIRMWARE_FLAGS ${ZUL_FIRMWARE_COMMON_FLAGS})
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Keep loops from turning into calls to memset/memcpy, which a module has no library for.
  list(APPEND ZUL_FIRMWARE_FLAGS -fno-tree-loop-distribute-patterns)
endif()

set(ZUL_SANITIZER_FLAGS)
if(ZUL_SANITIZE)
  set(ZUL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                          -fno-omit-frame-pointer)
endif()

# Host targets: warnings and sanitizers, and unwind tables in every object
# (clang leaves them out of freestanding code): the simulator ends a boot that
# runs past its ceiling by unwinding through the module's frames.
function(zul_host_target target)
  target_compile_options(${target} PRIVATE ${ZUL_WARNINGS} ${ZUL_SANITIZER_FLAGS} -funwind-tables)
  target_link_options(${target} PRIVATE ${ZUL_SANITIZER_FLAGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()
