# The `sim` program: a software USB server for tests, demos and labs. The
# devices' data ports are served by the RUDP accepting side.
add_executable(sim ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(sim PRIVATE sim_control sim_devices sim_rudp)
