#include "daemon/startup.h"
#include "daemon/worker.h"

int main(int argc, char** argv) { return zorvcron_main(edition::main, argc, argv); }
