# The hub driver requests, the device tunnel threads, the timed completion
# scheduler and its multimedia timer (one twin per platform).
target_sources(kolu_tunnel PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dev.cpp
  ${CMAKE_CURRENT_LIST_DIR}/urb_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ah.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mmtimer_${KOLU_PLATFORM}.cpp)
target_link_libraries(kolu_tunnel PUBLIC kolu_rudp)
target_include_directories(kolu_tunnel PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
if(WIN32)
  target_link_libraries(kolu_tunnel PUBLIC winmm)
endif()
