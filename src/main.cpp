/*
 * Starts the program by passing the command line to lumora::run.
 */
#include "app.h"

int main(int argc, char** argv) { lumora::run(argc, argv); }
