# The end-to-end tests again, against the Windows build's program under Wine:
# this test program drives corvellan-gateway.exe (built by
# scripts/build-windows.sh) as it drives the Linux one. They carry the label
# "windows" and run when that build is there: `ctest -L windows`.
set(GATEWAY_WINDOWS_EXE "${CMAKE_SOURCE_DIR}/build-windows/corvellan-gateway.exe" CACHE FILEPATH
    "The Windows program the tests labelled windows run under Wine")
# A prefix of their own, so that they may run beside the Windows build's unit
# tests, which keep a wineserver in theirs.
set(_wine_prefix ${CMAKE_BINARY_DIR}/wine-prefix)
set(_wine_run ${CMAKE_SOURCE_DIR}/cmake/wine64-run.sh)
# The suites whose behaviour is the same on Windows.
set(WINDOWS_E2E_SUITES "Windows*")
add_test(NAME Windows.StartWineserver COMMAND ${_wine_run} ${_wine_prefix} --server)
add_test(NAME Windows.StopWineserver COMMAND ${_wine_run} ${_wine_prefix} --stop)
set_tests_properties(Windows.StartWineserver PROPERTIES FIXTURES_SETUP wine-e2e LABELS windows TIMEOUT 120)
set_tests_properties(Windows.StopWineserver PROPERTIES FIXTURES_CLEANUP wine-e2e LABELS windows TIMEOUT 60)
gtest_discover_tests(gateway_tests TEST_FILTER "${WINDOWS_E2E_SUITES}" TEST_PREFIX "Windows." DISCOVERY_TIMEOUT 60
                     TEST_LIST windows_e2e_tests
                     PROPERTIES TIMEOUT 300 LABELS windows FIXTURES_REQUIRED wine-e2e
                     ENVIRONMENT "CV_TEST_GATEWAY=${GATEWAY_WINDOWS_EXE};CV_TEST_WINEPREFIX=${_wine_prefix}")
