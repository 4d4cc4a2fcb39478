#include "shell/app.h"

#include "core/database.h"
#include "core/log.h"

namespace dosarin {

void App::startup(LifetimeContext context) {
    ctx = context;
    if (auto db = GetDB(); !db) logf("Warning: Failed to initialize database: {}", db.error().message);
    ensureSchemaUpdates();
    syncService.SetContext(ctx);
    syncService.StartAutoSync(ctx);
    notificationService.Start(ctx);
    if (auto enabled = autostart.Enable(); !enabled)
        logf("Warning: Failed to enable autostart on boot: {}", enabled.error().message);
    logLine("Dosarin started successfully");
}

void App::shutdown(LifetimeContext) {
    notificationService.Stop();
    CloseDB();
    logLine("Dosarin shutdown complete");
}

}  // namespace dosarin
