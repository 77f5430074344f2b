// The state directory's records of requests: where a request's record and
// lock are, loading and replacing a record, the lock that lets one run at a
// time work on a request, and the pruning of settled records. Links are
// never followed.
#pragma once

#include <string>

#include "config/Config.h"
#include "log/Logger.h"
#include "run/RequestRecord.h"

namespace zkr {

// The state directory: $ZKR_KASB_STATE_DIR, else /var/lib/zkr_kasb/.
std::string RequestStateDir();

// The configured register as the records know it: the serial device by its
// real path (a link to it names the same register), or the Ethernet address.
std::string RequestStore_PortKey(const Config& config);

// The register's marker of a request in doubt: its run may have reached the
// register, and no resend has decided it yet. One file per register, so
// that a run finds it at one look, however many records there are.
//
// The request the marker of `port` names; "" when there is none. A marker
// that cannot be read is logged to `log` (when given), with why, and taken
// for none.
std::string RequestStore_UnsettledRequest(const std::string& port, Logger* log);
// Marks `port` as held by request `id`, durably (code 50 when that fails).
void RequestStore_MarkUnsettled(const std::string& port, const std::string& id);
// Removes `port`'s marker when it names `id`; a failure is logged to `log`.
void RequestStore_ClearUnsettled(const std::string& port, const std::string& id,
                                 Logger* log);

// The request's files without their suffix: the state directory and a
// name made from the port and the ID.
std::string RequestStore_BasePath(const std::string& port, const std::string& id);
std::string RequestStore_RecordPath(const std::string& basePath);

// Reads the request's record: false when there is none; raises for one that
// is a link, not a regular file, unreadable or damaged.
bool RequestStore_Load(const std::string& basePath, RequestRecord& record);

// How far a record written must survive a power cut.
enum Durability {
  // The record, or the one it replaced, whole: the directory is not synced.
  // For progress, whose loss only leaves a resend less sure of the outcome.
  Durability_WholeFile,
  Durability_Durable,  // this record
};

// Replaces the request's record (code 50 when that fails).
void RequestStore_Save(const std::string& basePath, const RequestRecord& record,
                       Durability durability = Durability_Durable);

// Locks the request, taken over only while the lock's name still names the
// file locked (a pruning run may remove it meanwhile). The descriptor that
// holds the lock, or -1 when another run holds it.
int RequestStore_TryLock(const std::string& basePath);

// Removes the settled records (with their locks) not written for
// `retentionDays` (RequestRetentionDays; 0 or less keeps them all), and the
// locks of calls that left no record; a record still unsettled stays however
// old, and so does `keepBasePath`'s. At most once a day (the stamp
// `prune.stamp` in the state directory), going through the directory one
// entry at a time. What cannot be removed is logged.
void RequestStore_Prune(const std::string& keepBasePath, int retentionDays, Logger& log);

}  // namespace zkr
