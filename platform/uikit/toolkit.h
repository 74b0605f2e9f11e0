#pragma once

#include "platform/dispatch.h"
#include "platform/notifications.h"

namespace tarsek::platform::uikit {

// The dispatch runtime the toolkit runs on: its clock times animations and its main queue
// runs completions, delayed calls and event delivery. The process's shared runtime unless a
// test installed one of its own. The toolkit never reads another clock.
dispatch::Runtime& toolkitRuntime();
// The centre the toolkit posts its notifications to (orientation changes, the application's
// life cycle): the default centre unless a test installed one of its own.
NotificationCenter& toolkitNotificationCenter();
// Makes `runtime` and `center` the toolkit's (null: the shared ones again). For test set-up,
// on the main thread, while no animation runs; both must outlive their use.
void setToolkitRuntime(dispatch::Runtime* runtime, NotificationCenter* center = nullptr);

}  // namespace tarsek::platform::uikit
