#pragma once

#include <QString>

namespace kvel {

// For what is stored (ReadableText.h is for what is shown).
// Text a printer sent (its description, names, supply and alert texts) as the
// collector keeps it: every C0 control (tab, line feed and carriage return
// included) and DEL becomes a space. Discovery, detection and polling use this one
// rule, so the same printer text reads alike whichever of them stored it, and the
// words on either side of a control stay apart.
QString printerText(QString text);

} // namespace kvel
