# The test hub core over whatever sequences of driver requests a user-mode
# caller may send, mixed with the host side's submissions and completions.
kolu_add_fuzzer(fuzz_softhub_core SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_softhub_core.cpp LIBS softhub_core)
