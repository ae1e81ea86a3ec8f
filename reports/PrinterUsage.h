#pragma once

#include "core/Sqlite.h"

#include <QDate>
#include <QJsonObject>
#include <QList>

#include <memory>

namespace kvel {

class LocalCalendar;

// The stored readings of one printer in a window, oldest first, with the members the
// usage rules read as columns; bind the printer id, the window start and its end.
extern const char *const usageReadingsSql;

// The delta rules over the readings of one printer: pages per period, unit and measure
// from consecutive readings, with the coverage notes of every interval left out.
class PrinterUsage {
public:
    PrinterUsage(const QJsonObject &config, const QDate &from, bool byMonth, LocalCalendar &calendar);
    ~PrinterUsage();
    PrinterUsage(const PrinterUsage &) = delete;
    PrinterUsage &operator=(const PrinterUsage &) = delete;

    // The current row of a usageReadingsSql statement; read before the next step.
    void add(const Statement &reading);
    // The printer's usage rows in ascending order of period and unit.
    QList<QJsonObject> rows() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace kvel
