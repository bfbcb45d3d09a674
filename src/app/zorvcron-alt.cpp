#include "worker/edition.h"
#include "daemon/startup.h"

// The second edition: same daemon, the differences of alt_edition switched on.
int main(int argc, char** argv) { return zorvcron_main(alt_edition, argc, argv); }
