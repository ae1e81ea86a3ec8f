/*
 * Program entry: passes argc and argv to collectorMain and returns its exit code.
 */
#include "service/CollectorMain.h"

int main(int argc, char **argv)
{
    return kvel::collectorMain(argc, argv);
}
