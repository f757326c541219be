# Sourced by the scripts that build: cmake --build runs one job per
# processor, unless CMAKE_BUILD_PARALLEL_LEVEL says otherwise. The presets
# name no number: make -j without one is unbounded, and runs a small
# machine out of memory.
CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CMAKE_BUILD_PARALLEL_LEVEL
