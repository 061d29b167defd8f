/*
 * Hands the command line to qdx::run; returning normally exits with 0.
 */
#include "app/lib.h"

int main(int argc, char** argv) { qdx::run(argc, argv); }
