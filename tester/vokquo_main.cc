#include "tester/driver.h"

int main(int argc, char** argv) { return vok::run_tester(argc, argv); }
