/*
 * Starts the daemon with the main edition's policy, which each worker runs with.
 */
#include "worker/edition.h"
#include "daemon/startup.h"

int main(int argc, char** argv) { return zorvcron_main(main_edition, argc, argv); }
