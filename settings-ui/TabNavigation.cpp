/*
 * Turns off Tab handling inside every item view and plain text box under root, so Tab moves focus
 * onward.
 */
#include "settings-ui/TabNavigation.h"

#include <QAbstractItemView>
#include <QPlainTextEdit>

namespace kvel {

void letTabLeave(QWidget *root)
{
    for (QAbstractItemView *view : root->findChildren<QAbstractItemView *>())
        view->setTabKeyNavigation(false);
    for (QPlainTextEdit *text : root->findChildren<QPlainTextEdit *>())
        text->setTabChangesFocus(true);
}

} // namespace kvel
