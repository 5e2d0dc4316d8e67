// Quenby's entry point: the back end's run, which never returns.
#include "lib/desktop/app.h"

int main(int argc, char** argv) { quenby::desktop::run(argc, argv); }
