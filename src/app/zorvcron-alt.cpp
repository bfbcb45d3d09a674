#include "daemon/startup.h"
#include "daemon/worker.h"

// The second edition: same daemon, the edition's differences switched on.
int main(int argc, char** argv) { return zorvcron_main(edition::alt, argc, argv); }
