// Compiled with the GoogleTest headers made once for every test program to
// reuse (cmake/VqTesting.cmake); the program itself is never run.
