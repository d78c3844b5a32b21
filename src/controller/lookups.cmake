# The zone and room lookups: pure functions over documents, shared by the
# planner and the front ends, so they build without the link.
add_library(klimora_lookups STATIC ${CMAKE_CURRENT_LIST_DIR}/zone_lookup.cc)
target_include_directories(klimora_lookups PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(klimora_lookups PUBLIC klimora_json klimora_common)
klimora_test(zone_lookup_test ${CMAKE_CURRENT_LIST_DIR}/zone_lookup_test.cc LIBS klimora_lookups)
