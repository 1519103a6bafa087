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
# Wine's own script host cannot read a UTF-16 script: a stand-in, built with
# the Windows program, takes its place in the prefix, and Wine is told to
# load it rather than its own.
get_filename_component(_windows_build ${GATEWAY_WINDOWS_EXE} DIRECTORY)
set(_script_host ${_windows_build}/test-fixtures/cscript.exe)
# The suites whose behaviour is the same on Windows, and the Windows script
# runs. The setup page is left out: Wine's table of TCP connections names no
# process, so the page refuses every browser there.
set(WINDOWS_E2E_SUITES "Check.*:Cli.*:Control.*:Relay.*:Faults.*:Desktop.*:DesktopServerFlag.*:Postgres.*:WindowsScripts.*:WindowsService.*")
add_test(NAME Windows.StartWineserver COMMAND /bin/sh -c
  "\"$0\" \"$1\" --server && cp \"$2\" \"$1/drive_c/windows/system32/cscript.exe\"" ${_wine_run} ${_wine_prefix} ${_script_host})
add_test(NAME Windows.StopWineserver COMMAND ${_wine_run} ${_wine_prefix} --stop)
set_tests_properties(Windows.StartWineserver PROPERTIES FIXTURES_SETUP wine-e2e LABELS windows TIMEOUT 120)
set_tests_properties(Windows.StopWineserver PROPERTIES FIXTURES_CLEANUP wine-e2e LABELS windows TIMEOUT 60)
gtest_discover_tests(gateway_tests TEST_FILTER "${WINDOWS_E2E_SUITES}" TEST_PREFIX "Windows." DISCOVERY_TIMEOUT 60
                     TEST_LIST windows_e2e_tests
                     PROPERTIES TIMEOUT 300 LABELS windows FIXTURES_REQUIRED wine-e2e)
# Their environment names the program and the prefix. Set once the tests are
# listed (ctest reads this file after the lists): a list given to
# gtest_discover_tests would be split into separate properties.
set(_wine_env "CV_TEST_GATEWAY=${GATEWAY_WINDOWS_EXE}" "CV_TEST_WINEPREFIX=${_wine_prefix}" "WINEDLLOVERRIDES=cscript.exe=n")
# The service tests share the one service name in the prefix: one at a time.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/windows_e2e_env.cmake
  "foreach(t IN LISTS windows_e2e_tests)\n  set_tests_properties(\"\${t}\" PROPERTIES ENVIRONMENT \"${_wine_env}\")\n"
  "  if(t MATCHES \"^Windows\\\\.WindowsService\\\\.\")\n    set_tests_properties(\"\${t}\" PROPERTIES RESOURCE_LOCK wine-service)\n  endif()\n"
  "endforeach()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/windows_e2e_env.cmake)
