// The entry point: everything else is the run sequence in Vantrel.cpp.

#include "Vantrel.h"

int main(int argc, char** argv) { return vantrel::RunVantrel(argc, argv); }
