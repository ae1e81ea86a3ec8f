/*
 * Entry point that hands the command line to kvel::runLauncher and exits with its result.
 */
#include "launcher/Launcher.h"

int main(int argc, char **argv)
{
    return kvel::runLauncher(argc, argv);
}
