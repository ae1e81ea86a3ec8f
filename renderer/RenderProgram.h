#pragma once

namespace kvel {

// kvel-email-render INPUT OUTPUT: reads a card from INPUT and writes its PNG to OUTPUT,
// owner-only. Exit codes: 0 written, 2 not two arguments, 3 unreadable input, 4 not a
// JSON object, 5 the card was refused, 6 the output could not be written.
int renderProgramMain(int argc, char **argv);

} // namespace kvel
