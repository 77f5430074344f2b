// The state directory's records of requests: where a request's record and
// lock are, loading and replacing a record, the lock that lets one run at a
// time work on a request, and the pruning of settled records. Links are
// never followed.
#pragma once

#include <string>

#include "log/Logger.h"
#include "run/RequestRecord.h"

namespace zkr {

// The state directory: $ZKR_KASB_STATE_DIR, else /var/lib/zkr_kasb/.
std::string RequestStateDir();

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
// old, and so does `keepBasePath`'s. What cannot be removed is logged.
void RequestStore_Prune(const std::string& keepBasePath, int retentionDays, Logger& log);

}  // namespace zkr
