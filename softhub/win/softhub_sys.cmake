# softhub.sys: a WDM driver built straight with the cross compiler, outside
# CMake's usual link line (which brings the C runtime, user-mode import
# libraries and static-runtime options that a driver must not have).
set(ddk_include /usr/x86_64-w64-mingw32/include/ddk)
find_program(SOFTHUB_DLLTOOL x86_64-w64-mingw32-dlltool REQUIRED)

set(sys_dir ${CMAKE_CURRENT_BINARY_DIR}/sys)
set(sys_flags -std=c++20 -O2 -Wall -Wextra -Werror
    -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-stack-protector -mno-stack-arg-probe -fno-builtin
    # wdm.h defines these two itself; keep the compiler's intrinsics header
    # from defining them first.
    -D__INTRINSIC_DEFINED_InterlockedBitTestAndSet
    -D__INTRINSIC_DEFINED_InterlockedBitTestAndReset
    -isystem ${ddk_include} -I${PROJECT_SOURCE_DIR})
set(sys_sources core/softhub_core.cpp win/softhub_sys.cpp)

set(sys_objects)
foreach(src IN LISTS sys_sources)
  get_filename_component(stem ${src} NAME_WE)
  set(obj ${sys_dir}/${stem}.o)
  add_custom_command(OUTPUT ${obj}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${sys_dir}
    COMMAND ${CMAKE_CXX_COMPILER} ${sys_flags} -MD -MF ${obj}.d -c ${CMAKE_CURRENT_SOURCE_DIR}/${src} -o ${obj}
    DEPFILE ${obj}.d
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${src}
    COMMENT "softhub.sys: ${src}"
    VERBATIM)
  list(APPEND sys_objects ${obj})
endforeach()

set(sys_res ${sys_dir}/softhub_res.o)
add_custom_command(OUTPUT ${sys_res}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${sys_dir}
  COMMAND ${CMAKE_RC_COMPILER} -O coff -i ${CMAKE_CURRENT_SOURCE_DIR}/win/softhub.rc -o ${sys_res}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/win/softhub.rc
  VERBATIM)

set(sys_extra_lib ${sys_dir}/libntoskrnl_extra.a)
add_custom_command(OUTPUT ${sys_extra_lib}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${sys_dir}
  COMMAND ${SOFTHUB_DLLTOOL} -d ${CMAKE_CURRENT_SOURCE_DIR}/win/ntoskrnl_extra.def -l ${sys_extra_lib}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/win/ntoskrnl_extra.def
  VERBATIM)

set(SOFTHUB_SYS ${CMAKE_CURRENT_BINARY_DIR}/softhub.sys CACHE INTERNAL "path of the built softhub.sys")
add_custom_command(OUTPUT ${SOFTHUB_SYS}
  COMMAND ${CMAKE_CXX_COMPILER} -shared -nostdlib -Wl,--subsystem,native -Wl,--entry,DriverEntry
          -o ${SOFTHUB_SYS} ${sys_objects} ${sys_res} ${sys_extra_lib} -lntoskrnl
  DEPENDS ${sys_objects} ${sys_res} ${sys_extra_lib}
  COMMENT "softhub.sys"
  VERBATIM)
add_custom_target(softhub_sys ALL DEPENDS ${SOFTHUB_SYS})
