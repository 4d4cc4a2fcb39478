// Reminders (placeholder until the reminders land).
#pragma once

namespace dosarin {

class ReminderService {};

}  // namespace dosarin
