# Environment for Qt tests under the sanitizers: the libraries below Qt keep
# some allocations until exit, which LeakSanitizer must not count as ours, and
# Qt is not instrumented for ThreadSanitizer (see the .supp files); the
# server tests start clients (fork and exec) from a process with threads.
set(window_test_sanitizer_env "")
if(TFTP_SANITIZE STREQUAL "address")
  set(window_test_sanitizer_env "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp")
elseif(TFTP_SANITIZE STREQUAL "thread")
  set(window_test_sanitizer_env "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp:die_after_fork=0")
endif()
