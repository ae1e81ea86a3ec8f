/*
 * Registers the report job methods on ReportJobs. Each handler reads its parameters, calls the
 * matching job operation and unwraps the result, so a job's Error becomes the reply's error.
 */
#include "service/ReportMethods.h"

#include "reports/ReportJobs.h"
#include "service/RequestRules.h"

namespace kvel {
namespace {

QString jobIdOf(const QJsonObject &params)
{
    return params.value(QLatin1String("jobId")).toString();
}

} // namespace

void bindReportMethods(const LocalMethodRegistry &registry, ReportJobs &jobs)
{
    // jobs is captured by reference, so the ReportJobs object must outlive every registered
    // handler.
    registry.simple(QStringLiteral("reports.start"), [&jobs](const QJsonObject &params) {
        return unwrap(jobs.start(params.value(QLatin1String("kind")).toString(),
                                 params.value(QLatin1String("filters")).toObject()));
    });
    registry.simple(QStringLiteral("reports.state"),
                    [&jobs](const QJsonObject &params) { return unwrap(jobs.state(jobIdOf(params))); });
    registry.simple(QStringLiteral("reports.read"), [&jobs](const QJsonObject &params) {
        // limit defaults to 65536 and is bounded by it; offset defaults to 0 and is bounded by
        // maxJsonInteger.
        const qint64 limit = readBoundedInteger(params.value(QLatin1String("limit")), 65536, 65536);
        const qint64 offset = readBoundedInteger(params.value(QLatin1String("offset")), 0, maxJsonInteger);
        return unwrap(jobs.read(jobIdOf(params), offset, int(limit)));
    });
    registry.simple(QStringLiteral("reports.page"), [&jobs](const QJsonObject &params) {
        // The cursor is passed through as a string. A missing jobId or cursor becomes an empty
        // string, and ReportJobs receives it as such.
        return unwrap(jobs.page(jobIdOf(params), params.value(QLatin1String("cursor")).toString()));
    });
    registry.simple(QStringLiteral("reports.cancel"),
                    [&jobs](const QJsonObject &params) { return unwrap(jobs.cancel(jobIdOf(params))); });
}

} // namespace kvel
