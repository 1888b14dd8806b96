"""pytest loads this file from the project root, the rootdir of every suite here, and so puts the
root on the import path: the suites import the shared `testkit` package from it."""
