# vexa_gtest(<name> SOURCES...): a C++ unit test linked with GoogleTest.
find_package(GTest QUIET)
function(vexa_gtest name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
endfunction()

# Helpers shared by the build: one extension module per folder, pytest runs.

# vexa_module_from_dir(<dir>): <dir> is src/vexa/a/b/Name; the module is vexa.a.b.Name,
# built from every .cc file in the folder, staged at python/vexa/a/b/Name.<ext>.
function(vexa_module_from_dir dir)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${dir})
  string(REPLACE "/" "." modpath ${rel})
  string(REPLACE "/" "_" target ${rel})
  get_filename_component(modname ${dir} NAME)
  get_filename_component(pkgrel ${rel} DIRECTORY)
  # pure/: plain C++ (no Python) that the module uses and that test/ unit-tests.
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cc ${dir}/pure/*.cc)
  file(GLOB pure_srcs CONFIGURE_DEPENDS ${dir}/pure/*.cc)
  file(GLOB unit_tests CONFIGURE_DEPENDS ${dir}/test/*_test.cc)
  foreach(t ${unit_tests})
    get_filename_component(tname ${t} NAME_WE)
    vexa_gtest(${target}_${tname} ${t} ${pure_srcs})
    target_link_libraries(${target}_${tname} PRIVATE vexa_algebra)
    target_include_directories(${target}_${tname} PRIVATE ${dir} ${dir}/pure)
  endforeach()
  pybind11_add_module(${target} MODULE NO_EXTRAS ${srcs})
  target_link_libraries(${target} PRIVATE vexa_core)
  target_precompile_headers(${target} REUSE_FROM vexa_core)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${modname}
    LIBRARY_OUTPUT_DIRECTORY ${VEXA_STAGE}/${pkgrel}
    CXX_VISIBILITY_PRESET hidden)
  add_dependencies(${target} stage_host)
  set_property(GLOBAL APPEND PROPERTY VEXA_MODULES ${modpath})
endfunction()

# vexa_python_test(<test> ARGS...): a ctest entry running the interpreter on the staged tree.
function(vexa_python_test test)
  add_test(NAME ${test} COMMAND ${Python3_EXECUTABLE} ${ARGN} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  # ctest runs several suites at once, each with torch's OpenMP workers: spinning
  # workers of one process starve the others' (a quick benchmark took minutes under
  # load), so workers sleep when idle and each process keeps two.  OpenBLAS's own
  # workers keep spinning after a product, beside torch's that start the next
  # convolution (which then ran at a third of its speed): products run on the
  # calling thread alone.
  set(env "PYTHONPATH=${VEXA_STAGE};PYTHONDONTWRITEBYTECODE=1;VEXA_BUILD_DIR=${CMAKE_BINARY_DIR}"
          "OMP_WAIT_POLICY=PASSIVE;OMP_NUM_THREADS=2;OPENBLAS_NUM_THREADS=1")
  if(VEXA_SANITIZE)
    # The leak checker cannot follow the interpreter and torch's threads to
    # exit: leaks are checked in the C++ unit tests, memory errors everywhere.
    list(APPEND env "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0:allocator_may_return_null=1")
  endif()
  set_tests_properties(${test} PROPERTIES ENVIRONMENT "${env}")
endfunction()

# vexa_pytest(<name> <dir>): one ctest entry running pytest over a test folder.
function(vexa_pytest name dir)
  vexa_python_test(py_${name} -m pytest -q -p no:cacheprovider ${dir})
endfunction()

# vexa_bench(<script>): a ctest entry running a benchmark in its quick mode, so that a
# benchmark that breaks fails the suite; its goals are judged by full runs only.
function(vexa_bench script)
  get_filename_component(bname ${script} NAME_WE)
  vexa_python_test(${bname}_quick ${script} --quick)
endfunction()

