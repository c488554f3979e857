// Process entry of the program users run: nothing but the program itself,
// so no environment variable a test uses can move what it does.
#include "startup/program.h"

int main() { return startup::run_program(); }
