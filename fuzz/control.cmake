# The control thread's handling of whatever frames a server may send.
kolu_add_fuzzer(fuzz_control SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_control.cpp LIBS kolu_modules)
