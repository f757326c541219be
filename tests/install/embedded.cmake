# cmake -P script: the consumer project (tests/consumer) with this
# repository added as a folder of its own (add_subdirectory), as a project
# embeds it. Its configuration fails if the repository configured any of its
# tests, benchmarks or manual pages; it builds its two programs alone, which
# link morvax::wrapper, and runs them on the simulated camera.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/run_helpers.cmake")

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
run(COMMAND "${CMAKE_COMMAND}" -S "${CONSUMER_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}"
            "-DMORVAX_SOURCE_DIR=${SOURCE_DIR}"
            "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
run(COMMAND "${CMAKE_COMMAND}" --build "${WORK_DIR}/build" --parallel 2
            --target consumer_c consumer_cxx)

file(WRITE "${WORK_DIR}/scenario.json" "{\"time_scale\": 0}\n")
set(ENV{MORVAX_SIM_SCENARIO} "${WORK_DIR}/scenario.json")
unset(ENV{LD_LIBRARY_PATH})
check_consumers("${WORK_DIR}/build" "add_subdirectory")
