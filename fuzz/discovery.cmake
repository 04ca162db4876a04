# The discovery scan's handling of whatever datagrams answer a broadcast.
kolu_add_fuzzer(fuzz_discovery SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_discovery.cpp LIBS kolu_modules)
