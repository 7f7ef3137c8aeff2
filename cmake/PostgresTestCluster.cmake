# A throwaway PostgreSQL cluster for the tests that open stores on the
# PostgreSQL backend: a CTest fixture that makes it (scripts/pg_test_cluster.py
# fresh) before the first such test and removes it after the last.
#
# Its directory is fixed per build tree, so that its URL is known here: the
# tests read it from VANTOREL_TEST_PG_URL. A cluster that a killed run left
# there is stopped and replaced by the next run's setup. Turn
# VANTOREL_TEST_POSTGRES off where PostgreSQL is not installed: the tests then
# get no URL and run on RocksDB alone.
option(VANTOREL_TEST_POSTGRES "Run the tests on a throwaway PostgreSQL cluster too" ON)

set(VANTOREL_TEST_PG_PROPERTIES "")
if(VANTOREL_TEST_POSTGRES)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  # Short and under /tmp: the server's socket path must stay within the
  # system's limit (107 bytes), and the server's user must reach it.
  string(MD5 _vantorel_build_hash "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${_vantorel_build_hash}" 0 12 _vantorel_build_hash)
  set(VANTOREL_TEST_PG_ROOT "/tmp/vt-pg-ctest-${_vantorel_build_hash}")
  set(VANTOREL_TEST_PG_URL
      "postgresql:///vantorel?host=${VANTOREL_TEST_PG_ROOT}&user=vantorel")
  set(_vantorel_pg_script "${PROJECT_SOURCE_DIR}/scripts/pg_test_cluster.py")
  add_test(NAME vantorel_pg_cluster_start
           COMMAND ${Python3_EXECUTABLE} ${_vantorel_pg_script} fresh
                   ${VANTOREL_TEST_PG_ROOT})
  add_test(NAME vantorel_pg_cluster_stop
           COMMAND ${Python3_EXECUTABLE} ${_vantorel_pg_script} stop
                   ${VANTOREL_TEST_PG_ROOT})
  set_tests_properties(vantorel_pg_cluster_start PROPERTIES
                       FIXTURES_SETUP vantorel_pg TIMEOUT 300)
  set_tests_properties(vantorel_pg_cluster_stop PROPERTIES
                       FIXTURES_CLEANUP vantorel_pg TIMEOUT 300)
  # What every test that opens stores passes to gtest_discover_tests.
  set(VANTOREL_TEST_PG_PROPERTIES
      FIXTURES_REQUIRED vantorel_pg
      ENVIRONMENT "VANTOREL_TEST_PG_URL=${VANTOREL_TEST_PG_URL}")
endif()
