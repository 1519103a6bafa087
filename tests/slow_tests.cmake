# Read by ctest with the discovered tests (a name that a build does not
# have is passed over): the tests that mostly wait on a timer start first,
# so that none of them is left running alone at the end of a parallel run.
set_tests_properties(Faults.SilentControlConnectionLeavesTunnelsRunningUntilTheReadLimit PROPERTIES COST 65)
set_tests_properties(Control.ReadTimeoutAfterSixtySilentSeconds PROPERTIES COST 65)
set_tests_properties(Faults.ControlConnectionFaultsAreSurvived PROPERTIES COST 26)
