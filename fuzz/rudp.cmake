# The RUDP receive path over whatever datagrams a peer may send.
kolu_add_fuzzer(fuzz_rudp_recv SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_rudp_recv.cpp LIBS kolu_rudp)
