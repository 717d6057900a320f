// The offscreen dialog tests, unless another Qt platform is chosen.
#include "tests/support/qt_test_main.h"

int main(int argc, char** argv) { return testing_support::RunQtTests(argc, argv, "offscreen", false); }
