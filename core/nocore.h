// Both programs hold database and account passwords in clear in memory: a core dump
// would write them to disk. Called first thing in main().
#pragma once

namespace zt {

// No core file, and no ptrace attach or /proc/PID/mem reading by other processes of
// the same user. False when the system refused either.
bool disableCoreDumps();

}  // namespace zt
