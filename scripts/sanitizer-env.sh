# Sourced by the test and fuzz scripts: sanitizer settings for every process they start.
# Sanitizer reports exit with statuses of their own, so a report in a program that a
# test expects to fail with status 1 cannot pass for that failure.
supp="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/test/sanitizer"
export ASAN_OPTIONS="exitcode=86:allocator_may_return_null=1:detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="exitcode=87:halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"
export LSAN_OPTIONS="exitcode=88:suppressions=$supp/lsan.supp:print_suppressions=0"
