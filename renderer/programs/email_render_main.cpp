/*
 * Program entry that passes its arguments unchanged to the card render program.
 */
#include "renderer/RenderProgram.h"

int main(int argc, char **argv)
{
    return kvel::renderProgramMain(argc, argv);
}
