// quiescor: administers an HFS+ computer's freeze from scripts.
#include "Quiescor.h"

int main(int argc, char** argv) { return quiescor::processCommandLine(argc, argv); }
