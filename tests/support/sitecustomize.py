# Python imports this module at start-up when tests/support is on
# PYTHONPATH, as it is for every Python test: in a sanitizer build it routes
# the reports of every program the test starts to a place the test checks.
import sanitizer_reports

sanitizer_reports.install()
