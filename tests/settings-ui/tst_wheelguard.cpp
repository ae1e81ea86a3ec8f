// The mouse wheel over the fields of the settings window's scrolled pages.
#include "tests/settings-ui/WindowHarness.h"

#include <QAbstractScrollArea>
#include <QComboBox>
#include <QDateEdit>
#include <QScrollBar>
#include <QSpinBox>
#include <QtTest>

using namespace kvel;

namespace {

QVariant valueOf(const QWidget *field)
{
    if (const auto *box = qobject_cast<const QComboBox *>(field))
        return box->currentIndex();
    if (const auto *date = qobject_cast<const QDateTimeEdit *>(field))
        return date->dateTime();
    return qobject_cast<const QSpinBox *>(field)->value();
}

QScrollBar *pageScrollBar(const QWidget *field)
{
    for (QWidget *above = field->parentWidget(); above != nullptr; above = above->parentWidget())
        if (auto *area = qobject_cast<QAbstractScrollArea *>(above))
            return area->verticalScrollBar();
    return nullptr;
}

// One notch of the wheel, turned towards the user.
void turnWheel(QWidget *field)
{
    const QPointF inside(field->width() / 2.0, field->height() / 2.0);
    QWheelEvent wheel(inside, field->mapToGlobal(inside), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(field, &wheel);
}

} // namespace

class TestWheelGuard : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { qputenv("KVEL_COLOR_SCHEME", "light"); }

    void unpickedFieldsScrollThePage_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("field");
        QTest::addRow("spin box") << 5 << "pollInterval";
        QTest::addRow("combo box") << 5 << "smtpSecurity";
        QTest::addRow("date field") << 2 << "";
    }

    // Scrolling past a field the user did not pick leaves it as it was and scrolls
    // the page; once picked, the field takes the wheel.
    void unpickedFieldsScrollThePage()
    {
        QFETCH(int, page);
        QFETCH(QString, field);
        test::WindowHarness h;
        QVERIFY(h.open());
        h.window->resize(h.window->minimumSize());
        h.find<QPushButton>(QStringLiteral("nav%1").arg(page))->click();
        QWidget *target = field.isEmpty() ? h.find("reportsPage")->findChild<QDateEdit *>() : h.find(field);
        QVERIFY(target != nullptr);
        QScrollBar *scroll = pageScrollBar(target);
        QTRY_VERIFY(scroll->maximum() > 0);
        QVERIFY(!target->hasFocus());
        // Click and tab give it focus; a real wheel on its way past would not.
        QCOMPARE(target->focusPolicy(), Qt::StrongFocus);

        const QVariant before = valueOf(target);
        turnWheel(target);
        QCOMPARE(valueOf(target), before);
        QVERIFY(scroll->value() > 0);

        h.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(h.window.get()));
        target->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(target->hasFocus());
        turnWheel(target);
        QVERIFY(valueOf(target) != before);
    }
};

QTEST_MAIN(TestWheelGuard)
#include "tst_wheelguard.moc"
