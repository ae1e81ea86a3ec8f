#pragma once

#include "service/LocalMethods.h"

namespace kvel {

class BackupUpload;
class ConfigurationBackup;
class ReportJobs;

// "reports.start", "reports.state", "reports.read", "reports.page" and "reports.cancel".
void bindReportMethods(const LocalMethodRegistry &registry, ReportJobs &jobs);

// The backup methods and what they work on besides the service's own context.
struct BackupMethodContext {
    LocalMethodContext local;
    ReportJobs &jobs;
    ConfigurationBackup &backup;
    BackupUpload &upload;
};

// "backup.download", "backup.begin", "backup.chunk", "backup.preview", "backup.page",
// "backup.restore" and "backup.cancel".
void bindBackupMethods(const LocalMethodRegistry &registry, const BackupMethodContext &context);

} // namespace kvel
