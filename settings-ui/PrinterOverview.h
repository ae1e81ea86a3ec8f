#pragma once

#include "base/Error.h"

#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace kvel {

// The inspector's Overview tab: name, model, address, last check, health, up to
// eight supply levels and the lifetime counters of one "printers.get" result.
// Re-renders itself once after the colour scheme changed.
class PrinterOverview : public QWidget {
    Q_OBJECT

public:
    explicit PrinterOverview(QWidget *parent = nullptr);
    ~PrinterOverview() override;

    // details: a "printers.get" result, {} for no printer; threshold: low-toner percent.
    void render(const Json &details, int threshold);
    // What an empty render shows in place of a printer's name and details.
    void setPlaceholder(const QString &title, const QString &hint);

protected:
    void changeEvent(QEvent *event) override;

private:
    void addSupplyRow(const QJsonObject &supply);

    QLabel *m_titleLabel = nullptr;
    QLabel *m_subtitleLabel = nullptr;
    QLabel *m_healthLabel = nullptr;
    QLabel *m_counterValues[3] = {};
    QWidget *m_suppliesPanel = nullptr;
    QWidget *m_countersPanel = nullptr;
    QVBoxLayout *m_suppliesLayout = nullptr;
    Json m_current;
    QString m_placeholderTitle = QStringLiteral("Select a printer");
    QString m_placeholderHint = QStringLiteral("View its health, supplies and lifetime counters.");
    int m_lowTonerPercent = 20;
    bool m_rerenderPending = false;
};

} // namespace kvel
