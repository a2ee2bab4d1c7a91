# The unit simulator: its options, answers and log lines everywhere; the
# program itself on loopback (127.2.0.x) where a shell can start it.
qm462_test(sim_tests sim_test.cpp)
target_link_libraries(sim_tests PRIVATE qm462_sim_core)
if(NOT WIN32)
  target_compile_definitions(sim_tests PRIVATE QM462_SIM_EXE="$<TARGET_FILE:qm462-sim>")
  add_dependencies(sim_tests qm462-sim)
endif()
