#pragma once

// The diagnostics report a user saves and sends to support: what the
// application is, how each synced folder stands with its status values and
// newest activity, the tails of the two log files and the newest crash
// reports. It holds no secrets: of a folder's vault only the text the folder
// status shows (location without keys), of the settings only their folder.
//
// Built in memory on a worker thread of the command pool; writes nothing and
// never creates a state database. The caller copies the settings under the
// settings mutex and releases it first; `report` then takes the runner
// table's mutex briefly per folder and opens (and closes) its own
// connection to each existing state database. The log files are read
// without the log's mutex, so a line being appended may be cut short.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/native/runners.h"
#include "app/native/settings.h"
#include "app/native/status.h"

namespace fernhold::app::diag {

// How much the report shows: lines of each log file, activity rows of each
// folder and crash reports, each the newest ones.
inline constexpr size_t kReportLogLines = 2000;
inline constexpr uint64_t kReportActivityRows = 300;
inline constexpr size_t kReportCrashes = 3;

// The report's text (UTF-8, every line ended by a line feed). Of `config` it
// reads only the folder list. Never fails: what cannot be read is left out.
std::string report(const Config& config, const Runners& runners, std::string_view version,
                   const status::Host& host = status::Host::system());

}  // namespace fernhold::app::diag
