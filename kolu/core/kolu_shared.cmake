# How the library's modules are linked.
#
# kolu_core, kolu_control, kolu_discovery and kolu_tunnel call one another
# (requests into the channel and discovery, reports back into the registry,
# the driver and the device threads), so none of them links another:
#  - kolu_modules (INTERFACE) links them as one group that the linker
#    rescans, for programs that take the modules statically (tests, fuzz);
#  - kolu (SHARED: kolu.dll with its import library, libkolu.so) takes each
#    of them whole, so that every export of include/kolu.h is in it whether
#    or not something inside refers to it.
# kolu_tunnel is added after this file, so both are completed once the
# whole tree has been read.
add_library(kolu_modules INTERFACE)
add_library(kolu SHARED ${CMAKE_CURRENT_LIST_DIR}/dll_entry.cpp)
target_compile_definitions(kolu PRIVATE KOLU_BUILD)
target_include_directories(kolu INTERFACE ${PROJECT_SOURCE_DIR}/include)
if(WIN32)
  set_target_properties(kolu PROPERTIES PREFIX "" IMPORT_PREFIX "")
endif()

function(kolu_link_modules)
  set(mods "")
  foreach(m kolu_core kolu_control kolu_discovery kolu_tunnel)
    if(TARGET ${m})
      list(APPEND mods ${m})
    endif()
  endforeach()
  string(REPLACE ";" "," mods_csv "${mods}")
  target_link_libraries(kolu_modules INTERFACE "$<LINK_GROUP:RESCAN,${mods_csv}>")
  target_link_libraries(kolu PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${mods_csv}>")
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL kolu_link_modules)
