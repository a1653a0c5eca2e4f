/*
 * Hands the arguments to runner_main and its result to report_error_exit.
 */
#include "runner/entry.hpp"

int main(int argc, char** argv) { qz::report_error_exit(qz::runner_main(argc, argv)); }
