# The typed-XML reader over whatever a server may send.
kolu_add_fuzzer(fuzz_xml SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_xml.cpp LIBS kolu_xml)
