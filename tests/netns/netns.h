// A network namespace of the test process's own, loopback up, so that its
// servers take port 9999 beside those of other test processes run at once.
#pragma once

namespace vant {

// Enters a new network namespace (as root directly, as a normal user inside a
// user namespace holding only its own uid and gid) and brings loopback up.
// Where none can be made, it waits for the machine-wide lock on port 9999 and
// holds it for the life of the process and of what the process execs, so
// such processes take turns. True when the process has a namespace of its own.
// Call it before any thread starts.
bool enter_own_network();

}  // namespace vant
