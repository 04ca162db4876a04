# The device tunnel's receiving thread over whatever byte stream a server
# may send on a data connection.
kolu_add_fuzzer(fuzz_tunnel_rx SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_tunnel_rx.cpp LIBS kolu_tunnel)
