# The reliable-UDP transport (connecting side).
add_library(kolu_rudp STATIC
  ${CMAKE_CURRENT_LIST_DIR}/rudp_conn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rudp_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rudp_sock_${KOLU_PLATFORM}.cpp)
target_link_libraries(kolu_rudp PUBLIC kolu_os kolu_platform)
