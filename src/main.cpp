/*
 * Passes the command line to `run`, whose result becomes the exit status.
 */
#include "lib/app.hpp"

int main(int argc, char** argv) { return tovik::run(argc, argv); }
